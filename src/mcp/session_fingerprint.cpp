/*
 * Turns a session id into a short log name: its SHA-256 digest through libsodium, of which the
 * first six bytes become twelve lower-case hex digits, high nibble first.
 */
#include "mcp/session_fingerprint.hpp"

#include <sodium.h>

#include <array>

namespace quorlan_mcp::mcp {

std::string session_fingerprint(std::string_view session_id) {
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(session_id.data()), session_id.size());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < 6; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0x0F];
  }
  return out;
}

}  // namespace quorlan_mcp::mcp
