#include "common/error.hpp"

namespace quorlan_mcp::common {

std::string Error::full_text() const {
  std::string out;
  for (const auto& part : chain_) {
    if (!out.empty()) out += ": ";
    out += part;
  }
  return out;
}

}  // namespace quorlan_mcp::common
