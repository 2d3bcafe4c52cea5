/*
 * Provides the store's secret helpers on libsodium and the kernel random source: SHA-256 hex
 * digests, random URL-safe tokens, and the sealing of secrets with XChaCha20-Poly1305. A sealed
 * secret is the random nonce followed by the ciphertext and its tag, so open_secret needs only the
 * key and those bytes.
 */
#include "db/secrets.hpp"

#include <sodium.h>
#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace quorlan_mcp::db {
namespace {

using common::Result;

// libsodium picks its implementations once; safe from any thread.
bool sodium_ready() {
  // C++ initialises the static once, even with concurrent callers; a failed sodium_init stays
  // failed for the process, and seal_secret and open_secret then refuse every call.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Fills `out` from the kernel's random source, reporting a failure instead of aborting.
common::Status fill_random(std::span<std::uint8_t> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    // getrandom may return fewer bytes than asked, so the loop resumes after the bytes already
    // filled; EINTR retries, and any other error is reported with errno's text.
    const ssize_t n = getrandom(out.data() + filled, out.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return common::fail(std::string("random source failed: ") + std::strerror(errno));
    }
    filled += static_cast<std::size_t>(n);
  }
  return {};
}

// The cipher's one fixed error text; it carries no detail.
constexpr const char* kCipherError = "aead::Error";

}  // namespace

std::int64_t now_unix() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // floor rounds toward the past, so a time before the epoch still yields the second it falls in.
  return std::chrono::floor<std::chrono::seconds>(since_epoch).count();
}

std::string hash_token(std::string_view token) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(token.data()), token.size());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * sizeof digest);
  // Each byte becomes two lowercase hex digits, high nibble first, so the result is always 64
  // characters long.
  for (unsigned char b : digest) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0f]);
  }
  return out;
}

Result<std::string> random_token() {
  // 32 random bytes encode to 43 URL-safe base64 characters without padding (the buffer also holds
  // the terminating NUL); the raw bytes are wiped once encoded.
  std::uint8_t raw[32];
  if (auto filled = fill_random(raw); !filled) return std::unexpected(filled.error());
  char encoded[sodium_base64_ENCODED_LEN(sizeof raw, sodium_base64_VARIANT_URLSAFE_NO_PADDING)];
  sodium_bin2base64(encoded, sizeof encoded, raw, sizeof raw, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  sodium_memzero(raw, sizeof raw);
  return std::string(encoded);
}

Result<SealedSecret> seal_secret(SecretKey key, std::span<const std::uint8_t> plaintext) {
  if (!sodium_ready()) return common::fail(std::string("AEAD encryption failed: ") + kCipherError);
  if (plaintext.size() > crypto_aead_xchacha20poly1305_ietf_MESSAGEBYTES_MAX)
    return common::fail(std::string("AEAD encryption failed: ") + kCipherError);
  // Layout: the nonce, then a ciphertext as long as the plaintext, then the tag. The nonce written
  // first is the one passed to encrypt.
  SealedSecret out(kSealNonceBytes + plaintext.size() + kSealTagBytes);
  if (auto filled = fill_random(std::span(out.data(), kSealNonceBytes)); !filled)
    return std::unexpected(filled.error());
  unsigned long long written = 0;
  // No additional data is bound, so a sealed value depends only on the key and its nonce, not on
  // where it is stored.
  const int rc = crypto_aead_xchacha20poly1305_ietf_encrypt(
      out.data() + kSealNonceBytes, &written, plaintext.data(), plaintext.size(), nullptr, 0,
      nullptr, out.data(), key.data());
  if (rc != 0) return common::fail(std::string("AEAD encryption failed: ") + kCipherError);
  return out;
}

Result<SealedSecret> seal_secret(SecretKey key, std::string_view plaintext) {
  return seal_secret(key, std::span(reinterpret_cast<const std::uint8_t*>(plaintext.data()),
                                    plaintext.size()));
}

Result<Bytes> open_secret(SecretKey key, std::span<const std::uint8_t> sealed) {
  const std::string kDecryptError = std::string("AEAD decryption failed: ") + kCipherError;
  // A value shorter than the nonce is reported with its length; one that holds a nonce but is too
  // short for the tag gets the same fixed error as a bad tag.
  if (sealed.size() < kSealNonceBytes)
    return common::fail("ciphertext too short: " + std::to_string(sealed.size()) + " bytes");
  const std::size_t body = sealed.size() - kSealNonceBytes;
  if (body < kSealTagBytes || !sodium_ready()) return common::fail(kDecryptError);
  Bytes plain(body - kSealTagBytes);
  unsigned long long written = 0;
  const int rc = crypto_aead_xchacha20poly1305_ietf_decrypt(
      plain.data(), &written, nullptr, sealed.data() + kSealNonceBytes, body, nullptr, 0,
      sealed.data(), key.data());
  if (rc != 0) {
    // On a failed tag check the output buffer is wiped before it is dropped.
    sodium_memzero(plain.data(), plain.size());
    return common::fail(kDecryptError);
  }
  return plain;
}

}  // namespace quorlan_mcp::db
