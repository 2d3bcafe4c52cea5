#pragma once
// Percent-encoding and application/x-www-form-urlencoded text, both ways. Every
// function works on bytes: UTF-8 text is encoded byte by byte, and decoding gives
// back bytes without checking that they are UTF-8.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorlan_mcp::percent {

// Appends "%" and the byte as two upper-case hexadecimal digits.
void append_escape(std::string& out, unsigned char byte);

// Every byte outside the unreserved set of RFC 3986 (A-Z a-z 0-9 - . _ ~) as %XX.
std::string encode_unreserved(std::string_view text);

// Two form encodings that differ on purpose in two characters:
// - form_encode is the WHATWG application/x-www-form-urlencoded serializer: it keeps
//   A-Z a-z 0-9 * - . _ and writes "~" as %7E;
// - form_encode_unreserved keeps the RFC 3986 unreserved set A-Z a-z 0-9 - . _ ~ and
//   writes "*" as %2A (the encoding of the Ostrum OAuth requests).
// Both write a space as "+" and every other byte as %XX.
std::string form_encode(std::string_view text);
std::string form_encode_unreserved(std::string_view text);

// %XX escapes decoded; a "%" without two hexadecimal digits after it stays as it is.
std::string decode(std::string_view text);

// As decode, and "+" read as a space.
std::string form_decode(std::string_view text);

// A form-urlencoded text split at "&" and "=", each side form-decoded, in order with
// repeats kept. Empty pieces are skipped; a piece without "=" is a name with an empty
// value.
std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view text);

}  // namespace quorlan_mcp::percent
