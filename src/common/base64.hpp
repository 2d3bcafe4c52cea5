#pragma once
// Base64 both ways (RFC 4648) in two forms: the standard alphabet (A-Z a-z 0-9 + /)
// with "=" padding, and the URL-safe alphabet (- and _ for + and /) without padding.
// The decoder is strict: it accepts only the canonical text of some bytes.
#include <cstddef>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace quorlan_mcp::common {

enum class Base64Form {
  standard,  // "+/" with "=" padding to a multiple of four characters
  url,       // "-_" without padding
};

// Why a text is not canonical base64, with where it was found.
struct Base64Error {
  enum class Kind {
    invalid_symbol,       // a byte outside the alphabet, or a misplaced "="
    invalid_length,       // a final group of a single symbol
    invalid_padding,      // "=" padding missing or in excess
    invalid_last_symbol,  // the last symbol's unused bits are not zero
  };
  Kind kind = Kind::invalid_symbol;
  // invalid_symbol, invalid_last_symbol: the symbol's zero-based offset;
  // invalid_length: the number of characters before any padding.
  std::size_t offset = 0;
  unsigned char byte = 0;  // invalid_symbol, invalid_last_symbol: the symbol itself

  bool operator==(const Base64Error&) const = default;
};

// No line breaks.
std::string base64_encode(std::string_view bytes, Base64Form form = Base64Form::standard);
std::string base64_encode(std::span<const unsigned char> bytes, Base64Form form = Base64Form::standard);
// The length of the text of `bytes` bytes.
std::size_t base64_encoded_size(std::size_t bytes, Base64Form form = Base64Form::standard);
// Appends the text of `bytes` to `out`, growing it once by the text's exact length.
void base64_append(std::string& out, std::string_view bytes, Base64Form form = Base64Form::standard);

// Checks `text` without decoding it and yields the number of bytes it decodes to.
// Rules, in the order they are applied: a text whose length leaves one character
// over and ends in a byte outside the alphabet is refused for that byte; then the
// groups of four are read in order (any byte outside the alphabet is refused, and so
// is "=" anywhere but in the last two places of the last group, or before a symbol,
// where the first "=" is named); a last group of one symbol is refused for its
// length, padding that does not complete the last group for the padding, and unused
// bits that are not zero for the last symbol. White space is not skipped; the empty
// text is valid and decodes to nothing.
std::expected<std::size_t, Base64Error> base64_decoded_size(std::string_view text,
                                                            Base64Form form = Base64Form::standard);

// The bytes of `text`, refused as base64_decoded_size refuses it.
std::expected<std::string, Base64Error> base64_decode(std::string_view text, Base64Form form = Base64Form::standard);

// The bytes of `text` handed to `sink` in order, in pieces of at most `piece_bytes`
// (a multiple of 3, at least 3) from one buffer of that size, never held whole. The
// text is checked first, as base64_decoded_size checks it: a refused text hands over
// nothing. A sink that returns false stops the decoding. The decoded size.
using Base64Sink = std::function<bool(std::string_view bytes)>;
std::expected<std::size_t, Base64Error> base64_decode_pieces(std::string_view text, Base64Form form,
                                                             std::size_t piece_bytes, const Base64Sink& sink);

}  // namespace quorlan_mcp::common
