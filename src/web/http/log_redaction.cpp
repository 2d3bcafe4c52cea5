/*
 * Builds a log-safe copy of a request target by walking the query piece by piece between "&"
 * separators and keeping each name while replacing its value.
 */
#include "web/http/log_redaction.hpp"

namespace quorlan_mcp::web::http {

std::string redact_query_values(std::string_view target) {
  const std::size_t question = target.find('?');
  if (question == std::string_view::npos) return std::string(target);
  std::string out(target.substr(0, question + 1));
  std::string_view rest = target.substr(question + 1);
  for (bool first = true;; first = false) {
    const std::size_t amp = rest.find('&');
    const std::string_view piece = rest.substr(0, amp);
    // Empty pieces are kept, so separators survive: "?a=1&&b" gives "?a=[redacted]&&b".
    if (!first) out += '&';
    const std::size_t equals = piece.find('=');
    // A piece with no "=" or an empty value is copied unchanged; "=x" has an empty name and
    // becomes "=[redacted]".
    if (equals == std::string_view::npos || equals + 1 == piece.size()) {
      out += piece;
    } else {
      out += piece.substr(0, equals + 1);
      out += kRedacted;
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return out;
}

}  // namespace quorlan_mcp::web::http
