/*
 * UTF-8 text helpers that work on bytes with no Unicode library. A small local decoder turns bytes
 * into code points for trimming white space and for escaping controls. utf8_sequence_length
 * decides how many bytes each quoting function copies or escapes as one character. Invalid bytes
 * are never dropped: trimming counts them as non-space, and both quoting functions write them as
 * \xNN.
 */
#include "common/text.hpp"

#include <cstdio>

#include "common/utf8.hpp"

namespace quorlan_mcp::common {
namespace {

bool is_white_space(unsigned cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// Decodes the code point starting at `i` (length in `len`); invalid bytes count as
// one non-space unit.
unsigned decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  len = 1;
  if (b0 < 0x80) return b0;
  // The lead byte gives the length: four bytes from 0xF0 up, three from 0xE0, two from 0xC0. A
  // continuation byte (0x80-0xBF) as the lead gives 0.
  std::size_t n = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
  // A stray continuation byte, or a sequence cut off by the end, decodes as U+FFFD with len 1, and
  // is_white_space does not list U+FFFD.
  if (n == 0 || i + n > s.size()) return 0xFFFD;
  // Masks off the length marker. For E3 80 80, n is 3 and 0x7F >> 3 = 0x0F keeps 3; the two
  // continuation bytes then make 3<<12 = U+3000.
  unsigned cp = b0 & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0xFFFD;
    cp = (cp << 6) | (b & 0x3F);
  }
  len = n;
  return cp;
}

// Characters that escape_controls shows as escapes.
bool needs_escape(unsigned cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029;
}

// Start of the code point that ends just before `end`.
std::size_t start_before(std::string_view s, std::size_t end) {
  // Steps back over at most three continuation bytes, the most that a four-byte character has.
  std::size_t i = end - 1;
  while (i > 0 && end - i < 4 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return i;
}

}  // namespace

std::string_view trim_unicode_whitespace(std::string_view text) {
  // Leading white space goes forward one decoded character at a time, so a leading U+3000 removes
  // three bytes.
  std::size_t begin = 0, end = text.size(), len = 0;
  while (begin < end && is_white_space(decode_at(text, begin, len))) begin += len;
  while (end > begin) {
    const std::size_t start = start_before(text, end);
    // A trailing character is trimmed only if it lies at or after begin, decodes as white space
    // and ends exactly at end. An invalid or cut-off sequence fails the last test and stops the
    // trim.
    if (start < begin || !is_white_space(decode_at(text, start, len)) || start + len != end) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  char buf[16];
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t len = utf8_sequence_length(text, i);
    const auto c = static_cast<unsigned char>(text[i]);
    // A length of 0 marks a byte that starts no valid sequence. It is written on its own and the
    // scan goes on at the next byte.
    if (len == 0) {
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
      ++i;
      continue;
    }
    // Multibyte characters are copied as they are; only single bytes are escaped here.
    if (len > 1) {
      out.append(text.substr(i, len));
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\0') {
      out += "\\0";
    } else if (c < 0x20 || c == 0x7F) {
      std::snprintf(buf, sizeof buf, "\\u{%x}", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
    i += len;
  }
  out += '"';
  return out;
}

std::string escape_controls(std::string_view text) {
  // Fast path: measures the leading run of printable ASCII (0x20-0x7E). When that run is the whole
  // text, a copy is returned with no decoding.
  std::size_t clean = 0;
  while (clean < text.size()) {
    const auto c = static_cast<unsigned char>(text[clean]);
    if (c < 0x20 || c >= 0x7F) break;
    ++clean;
  }
  if (clean == text.size()) return std::string(text);  // printable ASCII: nothing to do

  // The clean prefix is copied once, and decoding starts where it ended.
  std::string out(text.substr(0, clean));
  char buf[16];
  for (std::size_t i = clean; i < text.size();) {
    const std::size_t len = utf8_sequence_length(text, i);
    if (len == 0) {
      std::snprintf(buf, sizeof buf, "\\x%02X", static_cast<unsigned char>(text[i]));
      out += buf;
      ++i;
      continue;
    }
    std::size_t decoded_len = 0;
    // decode_at supplies the code point for the escape test, while the number of bytes copied
    // comes from utf8_sequence_length.
    const unsigned code_point = decode_at(text, i, decoded_len);
    const std::string_view seq = text.substr(i, len);
    i += len;
    if (!needs_escape(code_point)) {
      out += seq;
    } else if (code_point == '\n') {
      out += "\\n";
    } else if (code_point == '\r') {
      out += "\\r";
    } else if (code_point == '\t') {
      out += "\\t";
    } else if (code_point == 0) {
      out += "\\0";
    } else {
      std::snprintf(buf, sizeof buf, "\\u{%x}", code_point);
      out += buf;
    }
  }
  return out;
}

std::string ascii_lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  // Only ASCII letters fold and folding keeps each byte, so texts of different lengths cannot
  // match.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

}  // namespace quorlan_mcp::common
