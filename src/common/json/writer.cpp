/*
 * Turns a Value tree into JSON text, either compact or indented two spaces per level, and measures
 * the compact form without building it. Every string goes through append_quoted, which asks
 * next_escape (SSE2 sixteen bytes at a time, else eight-byte words) for the next byte needing an
 * escape and copies the runs between such bytes whole. quoted_size walks the same positions with
 * the same kEscapeLength table, so a measured string and a written one agree. Floats take
 * format_float's shortest round-trip form, and non-finite ones become null. count_compact mirrors
 * write_compact byte for byte, while count_until gives only a cheap lower bound.
 */
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/json/value.hpp"

namespace quorlan_mcp::json {

std::string ReadError::to_string() const {
  if (line == 0) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::string ReadError::to_string_with_path() const {
  return path.empty() ? to_string() : path + ": " + to_string();
}

std::string format_float(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  std::string out;
  // The sign is taken off first, so negative zero keeps it: -0.0 gives "-0.0".
  if (std::signbit(value)) {
    out += '-';
    value = -value;
  }
  if (value == 0.0) return out + "0.0";

  // Shortest round-trip digits and the decimal exponent of the first digit.
  char buf[64];
  // Scientific form gives the shortest digits that read back to the same double, e.g. 1234.5
  // becomes "1.2345e+03".
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const auto e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos))
    if (c != '.') digits += c;
  int exp10 = 0;
  // from_chars does not accept a leading '+', so it is skipped; a '-' is read as part of the
  // exponent.
  std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp10);

  const int length = static_cast<int>(digits.size());
  // For 1234.5 the digits are "12345" and exp10 is 3, so k = 3 - 4 = -1 and kk = 4.
  const int k = exp10 - (length - 1);  // exponent of the last digit
  const int kk = length + k;           // position of the decimal point
  // Whole numbers of up to 16 digits are written out with ".0": 1e5 has digits "1", k 5 and kk 6,
  // giving "100000.0".
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

namespace {

// What each byte becomes inside a string literal: 0 as is, else the length of its
// escape (the two-byte forms, or \u00xx).
constexpr std::array<std::uint8_t, 256> kEscapeLength = [] {
  std::array<std::uint8_t, 256> table{};
  for (std::size_t c = 0; c < 0x20; ++c) table[c] = 6;
  for (const char c : {'"', '\\', '\b', '\t', '\n', '\f', '\r'}) table[static_cast<unsigned char>(c)] = 2;
  return table;
}();

#if defined(__SSE2__)
// The offset of the first byte from `at` on that needs an escape, or the text's size.
// Sixteen bytes are looked at at once: below 0x20, a quote or a backslash.
std::size_t next_escape(std::string_view text, std::size_t at) {
  const __m128i last_control = _mm_set1_epi8(0x1f);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  for (; at + 16 <= text.size(); at += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + at));
    // max_epu8 leaves a byte equal to 0x1f only when it was at most 0x1f, which gives an unsigned
    // below-0x20 test that SSE2 has no direct compare for.
    const __m128i control = _mm_cmpeq_epi8(_mm_max_epu8(bytes, last_control), last_control);
    const __m128i special =
        _mm_or_si128(control, _mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)));
    // movemask sets one bit per matching byte in order, so the trailing-zero count is the offset
    // of the first match in the block.
    if (const int found = _mm_movemask_epi8(special); found != 0) return at + static_cast<std::size_t>(__builtin_ctz(found));
  }
  for (; at < text.size(); ++at)
    if (kEscapeLength[static_cast<unsigned char>(text[at])] != 0) return at;
  return at;
}
#else
constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

// Whether any of the eight bytes of `word` needs an escape: below 0x20, a quote or a
// backslash (exact, for all eight at once).
bool any_escape(std::uint64_t word) {
  const std::uint64_t quote = word ^ (kOnes * '"');
  const std::uint64_t backslash = word ^ (kOnes * '\\');
  // The subtraction borrows into a byte's top bit when the byte is below 0x20; the & ~word drops
  // bytes from 0x80 up, whose top bit was already set.
  const std::uint64_t below = (word - kOnes * 0x20) & ~word;
  // XOR turns a quote or backslash byte into zero, and the same borrow test then finds the zero
  // byte.
  const std::uint64_t quotes = (quote - kOnes) & ~quote;
  const std::uint64_t backslashes = (backslash - kOnes) & ~backslash;
  return ((below | quotes | backslashes) & kHighs) != 0;
}

// The offset of the first byte from `at` on that needs an escape, or the text's size.
// Eight bytes are looked at at once while none of them does.
std::size_t next_escape(std::string_view text, std::size_t at) {
  while (at + 8 <= text.size()) {
    std::uint64_t word;
    // memcpy reads the eight bytes at any alignment without breaking aliasing rules.
    std::memcpy(&word, text.data() + at, 8);
    // On a hit, the word is left to the byte loop below, which finds the exact offset.
    if (any_escape(word)) break;
    at += 8;
  }
  for (; at < text.size(); ++at)
    if (kEscapeLength[static_cast<unsigned char>(text[at])] != 0) return at;
  return at;
}
#endif

std::size_t quoted_size(std::string_view text) {
  std::size_t size = text.size() + 2;
  for (std::size_t at = next_escape(text, 0); at < text.size(); at = next_escape(text, at + 1))
    size += kEscapeLength[static_cast<unsigned char>(text[at])] - 1u;
  return size;
}

}  // namespace

void append_quoted(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  // run marks the start of the stretch not yet copied; each escape flushes the stretch before it
  // in one append.
  std::size_t run = 0;
  for (std::size_t i = next_escape(text, 0); i < text.size(); i = next_escape(text, i + 1)) {
    const auto c = static_cast<unsigned char>(text[i]);
    out.append(text.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xf];
    }
  }
  out.append(text.data() + run, text.size() - run);
  out += '"';
}

namespace {

void write_scalar(std::string& out, const Value& value) {
  switch (value.type()) {
    case Value::value_t::null: out += "null"; break;
    case Value::value_t::boolean: out += value.get<bool>() ? "true" : "false"; break;
    case Value::value_t::number_unsigned: out += std::to_string(value.get<std::uint64_t>()); break;
    case Value::value_t::number_integer: out += std::to_string(value.get<std::int64_t>()); break;
    case Value::value_t::number_float: {
      const double d = value.get<double>();
      // NaN and infinities have no JSON form, so they are written as null rather than
      // format_float's "NaN" or "inf".
      out += std::isfinite(d) ? format_float(d) : "null";
      break;
    }
    case Value::value_t::string: append_quoted(out, value.get_ref<const std::string&>()); break;
    case Value::value_t::binary:
      // Binary values are written as strings only when is_shared_text accepts them; any other
      // binary becomes null.
      if (is_shared_text(value)) {
        append_quoted(out, value.get_binary().view());
        break;
      }
      out += "null";
      break;
    default: out += "null"; break;
  }
}

void write_compact(std::string& out, const Value& value) {
  if (value.is_object()) {
    out += '{';
    bool first = true;
    for (const auto& [key, member] : value.items()) {
      // Entries are separated by a bare comma with no spaces, and count_compact relies on exactly
      // this layout.
      if (!first) out += ',';
      first = false;
      append_quoted(out, key);
      out += ':';
      write_compact(out, member);
    }
    out += '}';
  } else if (value.is_array()) {
    out += '[';
    bool first = true;
    for (const auto& element : value) {
      if (!first) out += ',';
      first = false;
      write_compact(out, element);
    }
    out += ']';
  } else {
    write_scalar(out, value);
  }
}

void write_pretty(std::string& out, const Value& value, std::size_t depth) {
  const bool object = value.is_object();
  if (!object && !value.is_array()) return write_scalar(out, value);
  // Empty containers stay on one line as {} or [], with no inner line break.
  if (value.empty()) {
    out += object ? "{}" : "[]";
    return;
  }
  out += object ? '{' : '[';
  bool first = true;
  // Puts the first entry on a new line and each later one after a comma, indented two spaces
  // deeper than the container.
  auto open_line = [&] {
    out += first ? "\n" : ",\n";
    first = false;
    out.append((depth + 1) * 2, ' ');
  };
  if (object) {
    for (const auto& [key, member] : value.items()) {
      open_line();
      append_quoted(out, key);
      out += ": ";
      write_pretty(out, member, depth + 1);
    }
  } else {
    for (const auto& element : value) {
      open_line();
      write_pretty(out, element, depth + 1);
    }
  }
  // The closing bracket goes on its own line at the container's indent, so {"a":[1]} becomes five
  // lines indented 0, 2, 4, 2 and 0.
  out += '\n';
  out.append(depth * 2, ' ');
  out += object ? '}' : ']';
}

// The length of a scalar's form: exact for strings and literals, written out for numbers.
std::size_t scalar_size(const Value& value) {
  switch (value.type()) {
    case Value::value_t::null: return 4;
    case Value::value_t::boolean: return value.get<bool>() ? 4 : 5;
    case Value::value_t::string: return quoted_size(value.get_ref<const std::string&>());
    case Value::value_t::binary: return is_shared_text(value) ? quoted_size(value.get_binary().view()) : 4;
    case Value::value_t::number_unsigned:
    case Value::value_t::number_integer:
    // Numbers are measured by formatting them with write_scalar, so the length matches what is
    // written, including null for a non-finite float.
    case Value::value_t::number_float: {
      std::string text;
      write_scalar(text, value);
      return text.size();
    }
    default: return 4;
  }
}

std::size_t count_compact(const Value& value) {
  if (value.is_object()) {
    // Two brackets plus one comma between each pair of entries; each member adds its quoted key
    // and a colon. {"a":1,"b":[]} gives 3 + 5 + 6 = 14.
    std::size_t size = 2 + (value.empty() ? 0 : value.size() - 1);
    for (const auto& [key, member] : value.items()) size += quoted_size(key) + 1 + count_compact(member);
    return size;
  }
  if (value.is_array()) {
    std::size_t size = 2 + (value.empty() ? 0 : value.size() - 1);
    for (const auto& element : value) size += count_compact(element);
    return size;
  }
  return scalar_size(value);
}

// Adds a lower bound of the compact form's length to `seen`, stopping once it passes
// `limit`: every value takes a byte at least, a string its own bytes.
void count_until(const Value& value, std::size_t limit, std::size_t& seen) {
  // Text counts only its own bytes, which its quotes and escapes can only add to.
  if (const auto text = text_of(value)) {
    seen += text->size();
    return;
  }
  // Every other value takes at least one byte: a literal, a digit or an opening bracket.
  ++seen;
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      // Checked before each entry, so a large container stops early once the bound is passed.
      if (seen > limit) return;
      seen += key.size();
      count_until(member, limit, seen);
    }
  } else if (value.is_array()) {
    for (const auto& element : value) {
      if (seen > limit) return;
      count_until(element, limit, seen);
    }
  }
}

}  // namespace

void append_compact(std::string& out, const Value& value) { write_compact(out, value); }

std::size_t compact_size(const Value& value) { return count_compact(value); }

bool compact_size_over(const Value& value, std::size_t bytes) {
  std::size_t seen = 0;
  count_until(value, bytes, seen);
  // seen is a lower bound, so true proves the compact form is longer than bytes, while false only
  // says the bound did not pass it.
  return seen > bytes;
}

std::string to_compact(const Value& value) {
  std::string out;
  write_compact(out, value);
  return out;
}

std::string to_pretty(const Value& value) {
  std::string out;
  write_pretty(out, value, 0);
  return out;
}

}  // namespace quorlan_mcp::json
