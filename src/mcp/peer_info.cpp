/*
 * Reads initialize's params into PeerInfo. string_member finds a member holding a string, and
 * bounded_text copies it cut at a UTF-8 boundary. clientInfo's name, version and title are read
 * that way, while the protocol version is kept only whole.
 */
#include "mcp/peer_info.hpp"

namespace quorlan_mcp::mcp {
namespace {

const std::string* string_member(const json::Value& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return nullptr;
  return found->get_ptr<const std::string*>();
}

std::optional<std::string> bounded_text(const json::Value& object, const char* key) {
  const std::string* text = string_member(object, key);
  if (text == nullptr) return std::nullopt;
  return std::string(cut_at_utf8_boundary(*text, kPeerTextBytes));
}

}  // namespace

std::string_view cut_at_utf8_boundary(std::string_view text, std::size_t bytes) {
  if (text.size() <= bytes) return text;
  std::size_t end = bytes;
  // Back over continuation bytes to the start of the sequence that would be split.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

PeerInfo read_peer_info(const json::Value& params) {
  PeerInfo info;
  // A version longer than kPeerTextBytes is left out rather than cut.
  if (const std::string* version = string_member(params, "protocolVersion"); version && version->size() <= kPeerTextBytes)
    info.protocol_version = *version;
  if (params.is_object()) {
    if (auto client = params.find("clientInfo"); client != params.end()) {
      info.client_name = bounded_text(*client, "name");
      info.client_version = bounded_text(*client, "version");
      info.client_title = bounded_text(*client, "title");
    }
  }
  return info;
}

}  // namespace quorlan_mcp::mcp
