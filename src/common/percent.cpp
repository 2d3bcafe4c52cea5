/*
 * Percent and form encoding over raw bytes, both ways. A single byte loop serves all three
 * encoders; it is given a predicate for the bytes it keeps and a flag for writing a space as "+".
 * A single decoding loop serves both decoders, with a flag for reading "+" as a space. form_pairs
 * splits on "&" and "=" before decoding each side, so an escaped "%26" or "%3D" stays inside its
 * name or value.
 */
#include "common/percent.hpp"

namespace quorlan_mcp::percent {
namespace {

bool is_alnum(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Bytes for which `keep` holds are copied; a space becomes "+" when `plus_for_space`;
// every other byte is escaped.
template <typename Keep>
std::string encode(std::string_view text, Keep keep, bool plus_for_space) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (keep(c))
      out += ch;
    else if (plus_for_space && c == ' ')
      out += '+';
    else
      append_escape(out, c);
  }
  return out;
}

bool unreserved(unsigned char c) { return is_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool form_kept(unsigned char c) { return is_alnum(c) || c == '*' || c == '-' || c == '.' || c == '_'; }

std::string decode_bytes(std::string_view text, bool plus_as_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // An escape is decoded only when two bytes follow the "%" and both are hexadecimal. Otherwise,
    // as with "%4" at the end or "%zz", the last branch copies the "%", so decoding never fails;
    // for example "a%41" gives "aA".
    if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      // The two digits give one byte from 0 to 255, e.g. "%7E" is 7*16+14 = 126. The loop's ++i
      // then steps past the second digit.
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else if (plus_as_space && c == '+') {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

void append_escape(std::string& out, unsigned char byte) {
  // The high nibble picks the first digit and the low nibble the second, so byte 0xE9 is written
  // as "%E9".
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[byte >> 4];
  out += kHex[byte & 0x0F];
}

std::string encode_unreserved(std::string_view text) { return encode(text, unreserved, false); }
std::string form_encode(std::string_view text) { return encode(text, form_kept, true); }
std::string form_encode_unreserved(std::string_view text) { return encode(text, unreserved, true); }

std::string decode(std::string_view text) { return decode_bytes(text, false); }
std::string form_decode(std::string_view text) { return decode_bytes(text, true); }

std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!text.empty()) {
    const std::size_t amp = text.find('&');
    const std::string_view piece = text.substr(0, amp);
    // When no "&" is left, the rest of the text is used up, so the loop ends after this piece.
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    // Skips the empty pieces that "&&" and a leading or trailing "&" leave behind.
    if (piece.empty()) continue;
    // Only the first "=" splits a piece, so "a=b=c" gives the name "a" and the value "b=c".
    const std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos)
      pairs.emplace_back(form_decode(piece), std::string());
    else
      pairs.emplace_back(form_decode(piece.substr(0, eq)), form_decode(piece.substr(eq + 1)));
  }
  return pairs;
}

}  // namespace quorlan_mcp::percent
