/*
 * Joins an Error's chain of messages into one line, with ": " between each message and the next.
 */
#include "common/error.hpp"

namespace quorlan_mcp::common {

namespace {

std::string joined(std::vector<std::string>::const_iterator first, std::vector<std::string>::const_iterator last) {
  std::string out;
  for (auto part = first; part != last; ++part) {
    if (part != first) out += ": ";
    out += *part;
  }
  return out;
}

}  // namespace

std::string Error::full_text() const { return joined(chain_.begin(), chain_.end()); }

// The constructors give the chain at least one message, so skipping the first is in range; with
// only a top message the result is empty.
std::string Error::causes_text() const { return joined(chain_.begin() + 1, chain_.end()); }

}  // namespace quorlan_mcp::common
