#pragma once
// Unwraps a result in a test; an error throws with the whole error chain, which fails
// the test with it.
#include <stdexcept>
#include <utility>

#include "common/error.hpp"

namespace quorlan_test {

template <class T>
T must(quorlan_mcp::common::Result<T> result) {
  if (!result) throw std::runtime_error(result.error().full_text());
  return std::move(*result);
}
inline void must(quorlan_mcp::common::Status status) {
  if (!status) throw std::runtime_error(status.error().full_text());
}

}  // namespace quorlan_test
