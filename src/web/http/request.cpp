/*
 * Decodes query and form text into name/value pairs and derives the peer address from the
 * "address:port" text of the request.
 */
#include "web/http/request.hpp"

#include "common/percent.hpp"
#include "common/utf8.hpp"

namespace quorlan_mcp::web::http {

FormPairs parse_urlencoded(std::string_view text) {
  FormPairs pairs = percent::form_pairs(text);
  for (auto& [name, value] : pairs) {
    // Decoded bytes may form invalid UTF-8; each name and value is made valid text here.
    name = common::utf8_lossy(name);
    value = common::utf8_lossy(value);
  }
  return pairs;
}

// The query is parsed again on every call; query_value calls it too, so each lookup decodes the
// whole query.
FormPairs Request::query_pairs() const { return query ? parse_urlencoded(*query) : FormPairs{}; }

std::optional<std::string> Request::query_value(std::string_view name) const {
  for (auto& [n, v] : query_pairs())
    if (n == name) return v;
  return std::nullopt;
}

std::string_view Request::peer_address() const {
  const std::string_view peer = remote;
  // The last colon is the one before the port, so an IPv6 peer such as "::1:5000" keeps its inner
  // colons and gives "::1".
  const std::size_t colon = peer.rfind(':');
  return colon == std::string_view::npos ? peer : peer.substr(0, colon);
}

}  // namespace quorlan_mcp::web::http
