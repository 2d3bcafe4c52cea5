/*
 * Checks UTF-8 strictly, quotes text for error messages, and reads environment variables that must
 * be UTF-8, checking the base URL as absolute. The validator and the quoter both use
 * utf8_sequence, so they agree on what counts as a valid sequence.
 */
#include "main/env.hpp"

#include <cstdio>
#include <cstdlib>

#include "common/url.hpp"

namespace quorlan_mcp::app {
namespace {

// Length of the UTF-8 sequence starting at s[i], or 0 when it is not one.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  std::size_t len;
  std::uint32_t cp;
  if (c < 0x80) return 1;
  // Lead bytes 0xC0, 0xC1 and those above 0xF4 fall to the final else and are refused, as are
  // stray continuation bytes.
  if (c >= 0xC2 && c <= 0xDF) { len = 2; cp = c & 0x1F; }
  else if (c >= 0xE0 && c <= 0xEF) { len = 3; cp = c & 0x0F; }
  else if (c >= 0xF0 && c <= 0xF4) { len = 4; cp = c & 0x07; }
  else return 0;
  // A sequence cut off by the end of the string counts as invalid.
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Rejects overlong forms and surrogates: E0 80 80 decodes to 0, below 0x800, and ED A0 80
  // decodes to 0xD800, so both give 0.
  if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return len;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t len = utf8_sequence(text, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t len = utf8_sequence(text, i);
    const auto c = static_cast<unsigned char>(text[i]);
    char buf[16];
    // An invalid byte is shown alone, 0xFF as \xFF, and decoding resumes at the next byte.
    if (len == 0) {
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
      ++i;
      continue;
    }
    if (len == 1) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default:
          if (c < 0x20 || c == 0x7F) {
            std::snprintf(buf, sizeof buf, "\\u{%x}", c);
            out += buf;
          } else {
            out += static_cast<char>(c);
          }
      }
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  out += '"';
  return out;
}

common::Result<std::string> env_var(const char* name) {
  const char* value = std::getenv(name);
  // Unset and not-UTF-8 give different errors, and only the second quotes the value.
  if (value == nullptr) return common::fail("environment variable not found");
  std::string text(value);
  if (!is_valid_utf8(text)) return common::fail("environment variable was not valid unicode: " + debug_quoted(text));
  return text;
}

common::Result<std::string> read_base_url() {
  auto base_url = env_var("QUORLAN_BASE_URL");
  if (!base_url) return std::unexpected(std::move(base_url.error()).context("QUORLAN_BASE_URL environment variable is required"));
  if (auto valid = url::check_absolute(*base_url); !valid)
    return std::unexpected(std::move(valid.error()).context("QUORLAN_BASE_URL is not a valid URL: " + *base_url));
  return base_url;
}

}  // namespace quorlan_mcp::app
