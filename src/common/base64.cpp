/*
 * Encodes and decodes base64 with look-up tables built at compile time: a symbol-to-value table
 * for each alphabet for decoding, and a table of symbol pairs for encoding. One routine, decode,
 * both validates the text and, when given a string, appends the decoded bytes. The public decoders
 * run it once without output to check the text and learn its size, then again to fill a buffer
 * reserved to that size or, for pieces, over successive slices. Encoding grows the output once, to
 * the exact length base64_encoded_size gives, and writes the symbols in place.
 */
#include "common/base64.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "common/overwrite.hpp"

namespace quorlan_mcp::common {

namespace {

constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::uint8_t kInvalid = 0xFF;
constexpr char kPad = '=';

using Table = std::array<std::uint8_t, 256>;

// Every byte outside the alphabet maps to kInvalid, so one look-up both checks a symbol and gives
// its six-bit value; with kStandard, 'A' maps to 0 and '/' to 63.
constexpr Table make_table(std::string_view alphabet) {
  Table table{};
  for (auto& entry : table) entry = kInvalid;
  for (std::size_t i = 0; i < alphabet.size(); ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  return table;
}

constexpr Table kStandardTable = make_table(kStandard);
constexpr Table kUrlTable = make_table(kUrl);

// The two symbols of every 12 bits, so that three bytes take two look-ups.
using Pairs = std::array<std::array<char, 2>, 4096>;

constexpr Pairs make_pairs(std::string_view alphabet) {
  Pairs pairs{};
  // Entry i holds the symbol of its high six bits, then the symbol of its low six bits; entry 65
  // is alphabet[1] twice.
  for (std::size_t i = 0; i < pairs.size(); ++i) pairs[i] = {alphabet[i >> 6], alphabet[i & 63]};
  return pairs;
}

constexpr Pairs kStandardPairs = make_pairs(kStandard);
constexpr Pairs kUrlPairs = make_pairs(kUrl);


std::unexpected<Base64Error> invalid(Base64Error::Kind kind, std::size_t offset, char c) {
  return std::unexpected(Base64Error{.kind = kind, .offset = offset, .byte = static_cast<unsigned char>(c)});
}

// Validates `text` and, when `out` is given, appends the decoded bytes to it.
// Every group of four but the last is decoded as it stands; the last group (the
// trailing one to three symbols, or the final four) carries the padding rules.
std::expected<std::size_t, Base64Error> decode(std::string_view text, Base64Form form, std::string* out) {
  using Kind = Base64Error::Kind;
  // Only the standard form is padded, so the form picks both the table and whether "=" may appear.
  const bool padded = form == Base64Form::standard;
  const Table& table = padded ? kStandardTable : kUrlTable;
  const auto value_of = [&table](char c) { return table[static_cast<unsigned char>(c)]; };

  const std::size_t n = text.size();
  if (n == 0) return 0;
  const std::size_t rem = n % 4;

  // A lone trailing symbol that is no symbol at all (typically a line break) is
  // reported as such rather than as a length problem further in.
  if (rem == 1 && text.back() != kPad && value_of(text.back()) == kInvalid)
    return invalid(Kind::invalid_symbol, n - 1, text.back());

  // Without padding a text of whole groups has no last group to check apart.
  const std::size_t body = rem != 0 ? n - rem : padded ? n - 4 : n;
  // body stops before the trailing partial group; padded text of whole groups also leaves its
  // final four, where "=" may stand, to the tail loop. With n = 10, rem is 2 and body is 8; padded
  // with n = 8, body is 4; URL form with n = 8, body is 8.
  for (std::size_t i = 0; i < body; i += 4) {
    std::uint32_t group = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const std::uint8_t v = value_of(text[i + k]);
      if (v == kInvalid) return invalid(Kind::invalid_symbol, i + k, text[i + k]);
      group = (group << 6) | v;
    }
    if (out) {
      out->push_back(static_cast<char>(group >> 16));
      out->push_back(static_cast<char>(group >> 8));
      out->push_back(static_cast<char>(group));
    }
  }
  // Only unpadded text of whole groups ends here, with no tail to check; n = 8 gives 6 bytes.
  if (body == n) return n / 4 * 3;

  std::size_t symbols = 0, pads = 0, first_pad = 0;
  std::uint32_t bits = 0;
  char last_symbol = 0;
  for (std::size_t i = body; i < n; ++i) {
    const char c = text[i];
    const std::size_t in_group = i - body;
    // "=" may stand only in the third or fourth place of the last group, so "A=" is refused at the
    // offset of its "=".
    if (padded && c == kPad) {
      if (in_group < 2) return invalid(Kind::invalid_symbol, i, c);
      if (pads == 0) first_pad = i;
      ++pads;
      continue;
    }
    // A symbol after padding is refused, and the error names the first "=", not the symbol.
    if (pads > 0) return invalid(Kind::invalid_symbol, first_pad, kPad);
    const std::uint8_t v = value_of(c);
    if (v == kInvalid) return invalid(Kind::invalid_symbol, i, c);
    last_symbol = c;
    bits = (bits << 6) | v;
    ++symbols;
  }
  // One symbol holds only six bits, too few for a byte; for padded "QUJDQ", body is 4 and the
  // offset is 5.
  if (symbols < 2) return std::unexpected(Base64Error{.kind = Kind::invalid_length, .offset = body + symbols, .byte = 0});
  // Symbols and pads must fill the group: "QQ=" has 3 characters and is refused, while "QQ==" is
  // accepted. In the URL form pads stay 0, so this check never applies.
  if (padded && (symbols + pads) % 4 != 0)
    return std::unexpected(Base64Error{.kind = Kind::invalid_padding, .offset = 0, .byte = 0});

  // Two symbols carry 12 bits, which is 1 byte with 4 bits unused; three carry 18 bits, which is 2
  // bytes with 2 unused; four carry 3 bytes with none unused.
  const std::size_t tail_bytes = symbols * 6 / 8;
  const std::size_t unused_bits = symbols * 6 - tail_bytes * 8;
  // Requiring the unused low bits to be zero keeps one text for each byte string; the error names
  // the last symbol, which holds those bits.
  if ((bits & ((1u << unused_bits) - 1)) != 0) return invalid(Kind::invalid_last_symbol, body + symbols - 1, last_symbol);
  if (out) {
    bits >>= unused_bits;
    // After the unused bits are shifted out, bytes are appended from the highest down.
    for (std::size_t k = tail_bytes; k-- > 0;) out->push_back(static_cast<char>(bits >> (8 * k)));
  }
  return body / 4 * 3 + tail_bytes;
}

// Appends the text of `size` bytes to `out`, written in place after growing it once.
void encode_to(std::string& out, const unsigned char* bytes, std::size_t size, Base64Form form) {
  const bool padded = form == Base64Form::standard;
  const char* alphabet = padded ? kStandard.data() : kUrl.data();
  const Pairs& pairs = padded ? kStandardPairs : kUrlPairs;
  // 5 bytes give whole = 3 and left = 2.
  const std::size_t whole = size / 3 * 3;
  const std::size_t left = size - whole;
  const std::size_t length = base64_encoded_size(size, form);
  const std::size_t start = out.size();
  overwrite_with(out, start + length, [&](char* text, std::size_t) {
    char* at = text + start;
    for (std::size_t i = 0; i < whole; i += 3) {
      // Three bytes are packed into 24 bits, most significant first; each 12-bit half yields its
      // two symbols from one pair look-up.
      const std::uint32_t group = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
      std::memcpy(at, pairs[group >> 12].data(), 2);
      std::memcpy(at + 2, pairs[group & 4095].data(), 2);
      at += 4;
    }
    if (left > 0) {
      // Missing bytes count as zero. One byte left yields two symbols, two bytes yield three, and
      // the padded form adds "=" up to four.
      std::uint32_t group = std::uint32_t{bytes[whole]} << 16;
      if (left == 2) group |= std::uint32_t{bytes[whole + 1]} << 8;
      *at++ = alphabet[(group >> 18) & 63];
      *at++ = alphabet[(group >> 12) & 63];
      if (left == 2) *at++ = alphabet[(group >> 6) & 63];
      if (padded)
        for (std::size_t k = left; k < 3; ++k) *at++ = kPad;
    }
  });
}

}  // namespace

std::size_t base64_encoded_size(std::size_t bytes, Base64Form form) {
  // For 5 bytes: standard gives (7 / 3) * 4 = 8; URL gives 4 + (2 + 1) = 7.
  if (form == Base64Form::standard) return (bytes + 2) / 3 * 4;
  return bytes / 3 * 4 + (bytes % 3 == 0 ? 0 : bytes % 3 + 1);
}

void base64_append(std::string& out, std::string_view bytes, Base64Form form) {
  encode_to(out, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), form);
}

std::string base64_encode(std::string_view bytes, Base64Form form) {
  std::string out;
  base64_append(out, bytes, form);
  return out;
}

std::string base64_encode(std::span<const unsigned char> bytes, Base64Form form) {
  std::string out;
  encode_to(out, bytes.data(), bytes.size(), form);
  return out;
}

std::expected<std::size_t, Base64Error> base64_decoded_size(std::string_view text, Base64Form form) {
  return decode(text, form, nullptr);
}

std::expected<std::string, Base64Error> base64_decode(std::string_view text, Base64Form form) {
  // The first pass refuses a bad text before anything is allocated and gives the exact size to
  // reserve, so the second pass cannot fail.
  auto size = decode(text, form, nullptr);
  if (!size) return std::unexpected(size.error());
  std::string out;
  out.reserve(*size);
  decode(text, form, &out);
  return out;
}

std::expected<std::size_t, Base64Error> base64_decode_pieces(std::string_view text, Base64Form form,
                                                             std::size_t piece_bytes, const Base64Sink& sink) {
  auto size = decode(text, form, nullptr);
  if (!size) return size;
  // Whole groups of the text decode to whole pieces; the text's last group, and its
  // padding rules, fall in the last piece.
  const std::size_t piece_text = std::max<std::size_t>(piece_bytes / 3, 1) * 4;
  std::string piece;
  piece.reserve(piece_text / 4 * 3);
  while (!text.empty()) {
    // Every slice except the last is a multiple of four characters: piece_bytes 3000 gives
    // 4000-character slices of 3000 bytes each, and a piece_bytes below 3 still gives slices of 4.
    const std::size_t take = text.size() > piece_text ? piece_text : text.size();
    piece.clear();
    // The result is not checked, as the whole text passed the first decode; a slice of whole
    // padded groups decodes its last four as a tail with no "=".
    decode(text.substr(0, take), form, &piece);
    text.remove_prefix(take);
    if (!sink(piece)) break;
  }
  // The full decoded size is returned even when the sink stopped early.
  return size;
}

}  // namespace quorlan_mcp::common
