#pragma once
// The service's clock, the hashes of the tokens it issues, random tokens, and the
// sealing of stored third-party tokens under the master key.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace quorlan_mcp::db {

using Bytes = std::vector<std::uint8_t>;

// Nonce (24 bytes), ciphertext (n bytes), Poly1305 tag (16 bytes): n + 40 bytes.
using SealedSecret = Bytes;

// A 32-byte XChaCha20-Poly1305 key (std::array<std::uint8_t, 32> converts to it).
using SecretKey = std::span<const std::uint8_t, 32>;

inline constexpr std::size_t kSealNonceBytes = 24;
inline constexpr std::size_t kSealTagBytes = 16;

// Whole seconds since the unix epoch, wall clock, fraction dropped.
std::int64_t now_unix();

// SHA-256 of the text's bytes as 64 lower-case hexadecimal characters.
std::string hash_token(std::string_view token);

// 32 bytes from the kernel's random source as unpadded base64url (43 characters).
// A failing random source is an error value.
common::Result<std::string> random_token();

// Encrypts under a fresh random nonce; returns nonce, ciphertext and tag.
common::Result<SealedSecret> seal_secret(SecretKey key, std::span<const std::uint8_t> plaintext);
common::Result<SealedSecret> seal_secret(SecretKey key, std::string_view plaintext);

// Verifies and decrypts a sealed value. Errors: "ciphertext too short: {} bytes",
// "AEAD decryption failed: {}".
common::Result<Bytes> open_secret(SecretKey key, std::span<const std::uint8_t> sealed);

}  // namespace quorlan_mcp::db
