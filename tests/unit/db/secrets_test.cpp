/*
 * Exercises the hashing, random-token, clock and secret-sealing helpers. The hash tests compare
 * token digests and SHA-384 output against fixed lowercase hex digests. The sealing tests seal and
 * open with 32-byte keys, and they also build and read values directly through libsodium's
 * XChaCha20-Poly1305 calls so the stored layout is pinned by code outside the helpers. The refusal
 * test fixes the exact error text open_secret gives for each kind of bad input.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <sodium.h>

#include <array>
#include <ctime>
#include <set>
#include <string>

#include "db/secrets.hpp"
#include "db/sha384.hpp"

namespace quorlan_mcp::db {
namespace {

// Renders bytes as lowercase hex, high nibble first, two characters per byte: 0xa5 becomes "a5",
// and an empty span gives an empty string.
std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0f]);
  }
  return out;
}

// Builds a 32-byte key with every byte set to fill, so key_of(1) and key_of(2) differ in every
// byte.
std::array<std::uint8_t, 32> key_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> key;
  key.fill(fill);
  return key;
}

// Copies opened bytes into a string so they compare directly with the plaintext.
std::string text_of(const Bytes& bytes) { return {bytes.begin(), bytes.end()}; }

TEST(HashToken, MatchesSha256Vectors) {
  struct Case {
    std::string input;
    std::string digest;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  // hash_token's result is compared straight against lowercase hex, so it yields hex text rather
  // than raw digest bytes.
  for (const auto& c : cases) EXPECT_EQ(hash_token(c.input), c.digest) << c.input;
}

TEST(HashToken, TakesTheInputUnchanged) {
  // No normalisation is done: a change of case or a trailing space gives a different digest.
  EXPECT_NE(hash_token("Token"), hash_token("token"));
  EXPECT_NE(hash_token("token "), hash_token("token"));
}

TEST(Sha384, MatchesFipsVectors) {
  struct Case {
    std::string input;
    std::string digest;
  };
  const Case cases[] = {
      {"", "38b060a751ac96384cd9327eb1b1e36a21fdb71114be07434c0cc7bf63f6e1da274edebfe76f65fbd51ad2f14898b95b"},
      {"abc", "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrs"
       "mnopqrstnopqrstu",
       "09330c33f71147e83d192fc782cd1b4753111b173b3b05d22fa08086e3b0f712fcc7c71a557e2db966c3e9fa91746039"},
  };
  // sha384 returns raw bytes, so they are hex-encoded before comparison.
  for (const auto& c : cases) EXPECT_EQ(hex(sha384(c.input)), c.digest) << c.input;
}

TEST(RandomToken, IsUnpaddedBase64UrlOf32Bytes) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto token = random_token();
    ASSERT_TRUE(token) << token.error().full_text();
    // 32 bytes in unpadded base64 take 43 characters: ten 3-byte groups give 40 characters, and
    // the last 2 bytes give 3 more with no '=' padding.
    ASSERT_EQ(token->size(), 43u);
    // Only the URL-safe alphabet may appear, with '-' and '_' in place of '+' and '/'.
    EXPECT_EQ(token->find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos)
        << *token;
    seen.insert(*token);
  }
  // Any repeat among the 50 draws would shrink the set below 50.
  EXPECT_EQ(seen.size(), 50u);
}

TEST(NowUnix, IsWallClockSeconds) {
  // Floors to whole seconds so the reading is in the same unit as now_unix.
  const auto seconds = [] {
    return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  };
  const std::int64_t before = seconds();
  const std::int64_t now = now_unix();
  const std::int64_t after = seconds();
  EXPECT_GE(now, before);
  // Reading the clock before and after brackets now_unix, even if a second boundary passes between
  // the reads.
  EXPECT_LE(now, after);
}

TEST(Sealing, OpensWhatWasSealed) {
  const auto key = key_of(7);
  // Covers an empty plaintext, a short one and a 1000-byte one.
  for (std::string plain : {std::string(), std::string("ostrum-access-token"), std::string(1000, 'x')}) {
    auto first = seal_secret(key, plain);
    auto second = seal_secret(key, plain);
    ASSERT_TRUE(first && second);
    // Overhead is 24 nonce bytes plus a 16-byte tag, so the 19-character token seals to 59 bytes
    // and the empty string to 40.
    EXPECT_EQ(first->size(), plain.size() + 40);
    // Two seals of the same text differ, yet both must open to that text.
    EXPECT_NE(*first, *second) << "each seal draws a fresh nonce";
    auto opened = open_secret(key, *first);
    ASSERT_TRUE(opened) << opened.error().full_text();
    EXPECT_EQ(text_of(*opened), plain);
    EXPECT_EQ(text_of(*open_secret(key, *second)), plain);
  }
}

// The layout is nonce, ciphertext, tag of XChaCha20-Poly1305 with empty associated
// data, so values sealed elsewhere with the same key open here and the other way round.
TEST(Sealing, UsesNonceCiphertextTagLayout) {
  // libsodium must initialise before the direct calls below; a negative result means it failed.
  ASSERT_GE(sodium_init(), 0);
  const auto key = key_of(42);
  const std::string plain = "refresh-token-text";
  std::array<std::uint8_t, 24> nonce;
  // A fixed nonce is enough here; the test only needs its bytes to sit at the front of the value.
  for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<std::uint8_t>(i * 11);
  // Room for the nonce, then ciphertext the length of the plaintext, then the 16-byte tag.
  Bytes foreign(24 + plain.size() + 16);
  std::copy(nonce.begin(), nonce.end(), foreign.begin());
  unsigned long long len = 0;
  // Encrypts into the space after the nonce, with no associated data and no secret nonce, so
  // ciphertext and tag follow the nonce as open_secret expects.
  crypto_aead_xchacha20poly1305_ietf_encrypt(foreign.data() + 24, &len,
                                             reinterpret_cast<const unsigned char*>(plain.data()),
                                             plain.size(), nullptr, 0, nullptr, nonce.data(), key.data());
  auto opened = open_secret(key, foreign);
  ASSERT_TRUE(opened) << opened.error().full_text();
  EXPECT_EQ(text_of(*opened), plain);

  auto sealed = seal_secret(key, plain);
  ASSERT_TRUE(sealed);
  // Sized to the plaintext, since decryption writes exactly that many bytes.
  std::string out(plain.size(), '\0');
  // Reads the nonce from the first 24 bytes and decrypts the rest; a zero result means the tag
  // verified.
  ASSERT_EQ(crypto_aead_xchacha20poly1305_ietf_decrypt(
                reinterpret_cast<unsigned char*>(out.data()), &len, nullptr, sealed->data() + 24,
                sealed->size() - 24, nullptr, 0, sealed->data(), key.data()),
            0);
  EXPECT_EQ(out, plain);
}

TEST(Sealing, RefusesDamagedShortOrForeignValues) {
  const auto key = key_of(1);
  // "secret" is 6 bytes, so the sealed value is 46 bytes long.
  const Bytes sealed = *seal_secret(key, std::string_view("secret"));
  // Every input that gets past the length check fails with this same text, whatever was wrong with
  // it.
  const std::string kAead = "AEAD decryption failed: aead::Error";
  // Returns a copy of the sealed value with the lowest bit of one byte inverted.
  auto flipped = [&](std::size_t at) {
    Bytes copy = sealed;
    copy[at] ^= 0x01;
    return copy;
  };
  struct Case {
    std::string name;
    Bytes value;
    std::string error;
    std::array<std::uint8_t, 32> key;
  };
  // Values under 24 bytes fail the length check and report their size. Values of 24 to 39 bytes
  // pass it but cannot hold a whole tag, so decryption fails. The flips hit the nonce (offset 0),
  // the first ciphertext byte (offset 24) and the last tag byte.
  const Case cases[] = {
      {"empty", Bytes(), "ciphertext too short: 0 bytes", key},
      {"23 bytes", Bytes(23, 0), "ciphertext too short: 23 bytes", key},
      {"24 bytes", Bytes(24, 0), kAead, key},
      {"39 bytes", Bytes(39, 0), kAead, key},
      {"first 39 bytes of a real value", Bytes(sealed.begin(), sealed.begin() + 39), kAead, key},
      {"flipped nonce", flipped(0), kAead, key},
      {"flipped ciphertext", flipped(24), kAead, key},
      {"flipped tag", flipped(sealed.size() - 1), kAead, key},
      {"other key", sealed, kAead, key_of(2)},
  };
  for (const auto& c : cases) {
    auto opened = open_secret(c.key, c.value);
    ASSERT_FALSE(opened) << c.name;
    EXPECT_EQ(opened.error().full_text(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace quorlan_mcp::db
