/*
 * Standard base64 built on a 256-entry reverse table made at compile time from the alphabet, a
 * plain encoder, and one strict decode routine that validates and, when given an output string,
 * also appends the decoded bytes. base64_decoded_size runs decode without output to get the byte
 * count. base64_decode runs it once to validate and size, reserves that many bytes, then runs it
 * again on the same text to fill the string. Error texts give the offending byte as an unsigned
 * number and its offset.
 */
#include "tools/attachment_base64.hpp"

#include <array>
#include <cstdint>

namespace quorlan_mcp::tools::attachments {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kInvalid = 0xFF;
constexpr char kPad = '=';

// Every entry starts as kInvalid, then each alphabet character maps to its index 0..63; '=' stays
// invalid, so decode handles padding on its own.
constexpr std::array<std::uint8_t, 256> make_table() {
  std::array<std::uint8_t, 256> table{};
  for (auto& entry : table) entry = kInvalid;
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
  return table;
}

constexpr std::array<std::uint8_t, 256> kTable = make_table();

std::uint8_t value_of(char c) { return kTable[static_cast<unsigned char>(c)]; }
unsigned byte_of(char c) { return static_cast<unsigned char>(c); }

std::unexpected<std::string> invalid_symbol(std::size_t offset, char c) {
  return std::unexpected("Invalid symbol " + std::to_string(byte_of(c)) + ", offset " + std::to_string(offset) + ".");
}

// Validates `text` and, when `out` is given, appends the decoded bytes to it.
// Every group of four but the last is decoded as it stands; the last group (the
// trailing one to three symbols, or the final four) carries the padding rules.
std::expected<std::size_t, std::string> decode(std::string_view text, std::string* out) {
  const std::size_t n = text.size();
  if (n == 0) return 0;
  const std::size_t rem = n % 4;

  // A lone trailing symbol that is no symbol at all (typically a line break) is
  // reported as such rather than as a length problem further in.
  if (rem == 1 && text.back() != kPad && value_of(text.back()) == kInvalid) return invalid_symbol(n - 1, text.back());

  // The last group is held back because only it may carry padding: with n=8 the body is 4, with
  // n=10 it is 8 and two symbols trail, with n=4 it is 0.
  const std::size_t body = rem == 0 ? n - 4 : n - rem;
  for (std::size_t i = 0; i < body; i += 4) {
    std::uint32_t group = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const std::uint8_t v = value_of(text[i + k]);
      if (v == kInvalid) return invalid_symbol(i + k, text[i + k]);
      group = (group << 6) | v;
    }
    if (out) {
      out->push_back(static_cast<char>(group >> 16));
      out->push_back(static_cast<char>(group >> 8));
      out->push_back(static_cast<char>(group));
    }
  }

  std::size_t symbols = 0, pads = 0, first_pad = 0;
  std::uint32_t bits = 0;
  char last_symbol = 0;
  for (std::size_t i = body; i < n; ++i) {
    const char c = text[i];
    const std::size_t in_group = i - body;
    if (c == kPad) {
      // A pad in the first or second position of the last group is refused, since one byte needs
      // at least two symbols.
      if (in_group < 2) return invalid_symbol(i, c);
      if (pads == 0) first_pad = i;
      ++pads;
      continue;
    }
    // A symbol after any padding is reported at the offset of the first pad.
    if (pads > 0) return invalid_symbol(first_pad, kPad);
    const std::uint8_t v = value_of(c);
    if (v == kInvalid) return invalid_symbol(i, c);
    last_symbol = c;
    bits = (bits << 6) | v;
    ++symbols;
  }
  // One symbol cannot make a byte: for "AAAAB" the body is 4, one symbol trails, and the text
  // reads "Invalid input length: 5".
  if (symbols < 2) return std::unexpected("Invalid input length: " + std::to_string(body + symbols));
  // Unpadded input is refused: "QQ" gives 2 and "QQ=" gives 3, neither a multiple of four.
  if ((symbols + pads) % 4 != 0) return std::unexpected(std::string("Invalid padding"));

  // Two symbols give 12 bits, one byte and 4 unused bits; three give 18 bits, two bytes and 2
  // unused; four give 24 bits, three bytes and none.
  const std::size_t tail_bytes = symbols * 6 / 8;
  const std::size_t unused_bits = symbols * 6 - tail_bytes * 8;
  // Only the canonical form passes: the low bits that make no byte must be zero, and with no
  // unused bits the mask is zero.
  if ((bits & ((1u << unused_bits) - 1)) != 0)
    return std::unexpected("Invalid last symbol " + std::to_string(byte_of(last_symbol)) + ", offset " +
                           std::to_string(body + symbols - 1) + ".");
  if (out) {
    bits >>= unused_bits;
    // Tail bytes are pushed highest first, k running from tail_bytes - 1 down to 0.
    for (std::size_t k = tail_bytes; k-- > 0;) out->push_back(static_cast<char>(bits >> (8 * k)));
  }
  // Three bytes per body group plus the tail: "AAAAAA==" has body 4 and a one-byte tail, giving 4.
  return body / 4 * 3 + tail_bytes;
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  // Exact output size: 4 bytes reserve (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t group = (byte_of(bytes[i]) << 16) | (byte_of(bytes[i + 1]) << 8) | byte_of(bytes[i + 2]);
    out += kAlphabet[(group >> 18) & 63];
    out += kAlphabet[(group >> 12) & 63];
    out += kAlphabet[(group >> 6) & 63];
    out += kAlphabet[group & 63];
  }
  const std::size_t left = bytes.size() - i;
  // One leftover byte yields two symbols and "==", two leftover bytes yield three symbols and "=".
  if (left > 0) {
    std::uint32_t group = byte_of(bytes[i]) << 16;
    if (left == 2) group |= byte_of(bytes[i + 1]) << 8;
    out += kAlphabet[(group >> 18) & 63];
    out += kAlphabet[(group >> 12) & 63];
    out += left == 2 ? kAlphabet[(group >> 6) & 63] : kPad;
    out += kPad;
  }
  return out;
}

std::expected<std::size_t, std::string> base64_decoded_size(std::string_view text) { return decode(text, nullptr); }

std::expected<std::string, std::string> base64_decode(std::string_view text) {
  auto size = decode(text, nullptr);
  if (!size) return std::unexpected(std::move(size.error()));
  std::string out;
  out.reserve(*size);
  // The result is ignored because the first pass already accepted this same text.
  decode(text, &out);
  return out;
}

}  // namespace quorlan_mcp::tools::attachments
