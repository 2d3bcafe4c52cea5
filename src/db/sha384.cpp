#include "db/sha384.hpp"

#include <sodium.h>

#include <cstring>

namespace quorlan_mcp::db {

// SHA-384 is SHA-512 started from other initial values and cut to 48 bytes, so
// libsodium's SHA-512 rounds serve with their state seeded here.
Sha384Digest sha384(std::string_view data) {
  static constexpr std::uint64_t kInitial[8] = {
      0xcbbb9d5dc1059ed8ULL, 0x629a292a367cd507ULL, 0x9159015a3070dd17ULL, 0x152fecd8f70e5939ULL,
      0x67332667ffc00b31ULL, 0x8eb44a8768581511ULL, 0xdb0c2e0d64f98fa7ULL, 0x47b5481dbefa4fa4ULL,
  };
  crypto_hash_sha512_state state;
  crypto_hash_sha512_init(&state);
  static_assert(sizeof state.state == sizeof kInitial);
  std::memcpy(state.state, kInitial, sizeof kInitial);
  crypto_hash_sha512_update(&state, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  unsigned char full[crypto_hash_sha512_BYTES];
  crypto_hash_sha512_final(&state, full);
  Sha384Digest digest;
  std::memcpy(digest.data(), full, digest.size());
  return digest;
}

}  // namespace quorlan_mcp::db
