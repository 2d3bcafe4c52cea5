#pragma once
#include <string>
#include <string_view>

namespace quorlan_mcp::common {

// Removes leading and trailing Unicode White_Space (U+0009-U+000D, U+0020, U+0085,
// U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000) from UTF-8.
std::string_view trim_unicode_whitespace(std::string_view text);

// The text in double quotes with quote, backslash and control characters escaped
// (\n, \r, \t, \0, others as \u{1b}) and bytes that are not UTF-8 as \xNN.
std::string debug_quoted(std::string_view text);

// The text unquoted, with every character that could break or restyle a line shown
// as a visible escape: \n, \r, \t, \0; other C0 controls, DEL, C1 controls and the
// line and paragraph separators U+2028, U+2029 as \u{1b}; bytes that are not UTF-8
// as \xNN. Everything else, quotes and backslashes too, stays as it is.
std::string escape_controls(std::string_view text);

// ASCII letters in lower case; every other byte as it is.
constexpr char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
std::string ascii_lowered(std::string_view text);

// Equal but for the case of ASCII letters.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b);

// True when nothing but Unicode White_Space is left after trimming.
inline bool is_blank(std::string_view text) { return trim_unicode_whitespace(text).empty(); }

}  // namespace quorlan_mcp::common
