#include "common/keyed_hash.hpp"

#include <array>
#include <cstdlib>
#include <cstring>

#include <sodium.h>

namespace quorlan_mcp::common {
namespace {

using Key = std::array<unsigned char, crypto_shorthash_KEYBYTES>;

Key draw_key() {
  // sodium_init() is safe from any thread and once done does nothing. It fails only
  // short of a random source, where randombytes_buf would abort by itself.
  if (sodium_init() < 0) std::abort();
  Key key{};
  randombytes_buf(key.data(), key.size());
  return key;
}

const Key& process_key() {
  static const Key key = draw_key();
  return key;
}

}  // namespace

std::uint64_t keyed_hash(std::string_view bytes) noexcept {
  std::array<unsigned char, crypto_shorthash_BYTES> out{};
  crypto_shorthash(out.data(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                   process_key().data());
  std::uint64_t hash = 0;
  static_assert(sizeof hash == crypto_shorthash_BYTES);
  std::memcpy(&hash, out.data(), sizeof hash);
  return hash;
}

}  // namespace quorlan_mcp::common
