#pragma once
// What a session keeps of its client's first initialize request: the protocol version
// it asked for and the name, version and title of its clientInfo, each bounded. The
// rest of the request (capabilities, any other clientInfo member) is not kept: a
// client may send any amount there, and a session lives long.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/json/value.hpp"

namespace quorlan_mcp::mcp {

// The most bytes kept of each text; a longer one is cut at a UTF-8 character boundary.
inline constexpr std::size_t kPeerTextBytes = 256;

struct PeerInfo {
  // As requested; none when absent, not a string, or longer than kPeerTextBytes
  // (no version that long is spoken, so none is kept to match against).
  std::optional<std::string> protocol_version;
  std::optional<std::string> client_name;
  std::optional<std::string> client_version;
  std::optional<std::string> client_title;
};

// Reads the parts kept from initialize's params, copying no more than the bounded texts.
PeerInfo read_peer_info(const json::Value& params);

// `text` cut to at most `bytes` bytes, never inside a UTF-8 sequence.
std::string_view cut_at_utf8_boundary(std::string_view text, std::size_t bytes);

}  // namespace quorlan_mcp::mcp
