/*
 * Picks the transport from the command line, then QN_MCP_TRANSPORT, and falls back to stdio. parse
 * trims Unicode white space from both ends, lower-cases ASCII letters and matches "stdio" or
 * "http". The trailing trim reuses the leading test on short tails of the text.
 */
#include "main/transport.hpp"

#include <array>
#include <cstdlib>

#include "common/utf8.hpp"
#include "common/env.hpp"

namespace quorlan_mcp::app {

using common::is_valid_utf8;
namespace {

constexpr std::string_view kOption = "--transport";
constexpr std::string_view kOptionWithValue = "--transport=";

// Byte length of a white-space character at the start of `text`, or 0.
std::size_t leading_space(std::string_view text) {
  // Non-ASCII white space, each character encoded in two or three UTF-8 bytes, spread over this
  // array and kMore.
  static constexpr std::array<std::string_view, 17> kMultiByte = {
      "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005",
      "\u2006", "\u2007", "\u2008", "\u2009", "\u200A", "\u2028", "\u2029", "\u202F"};
  static constexpr std::array<std::string_view, 2> kMore = {"\u205F", "\u3000"};
  if (text.empty()) return 0;
  const char c = text.front();
  // ASCII tab, line feed, vertical tab, form feed, carriage return and space.
  if ((c >= '\t' && c <= '\r') || c == ' ') return 1;
  for (auto ws : kMultiByte)
    if (text.starts_with(ws)) return ws.size();
  for (auto ws : kMore)
    if (text.starts_with(ws)) return ws.size();
  return 0;
}

std::size_t trailing_space(std::string_view text) {
  // Tries tails of one to three bytes, the longest encoding in the lists, and accepts a tail only
  // when it is exactly one whole white-space character.
  for (std::size_t len = 1; len <= 3 && len <= text.size(); ++len) {
    const std::string_view tail = text.substr(text.size() - len);
    if (leading_space(tail) == len) return len;
  }
  return 0;
}

std::string_view trim(std::string_view text) {
  while (std::size_t n = leading_space(text)) text.remove_prefix(n);
  while (std::size_t n = trailing_space(text)) text.remove_suffix(n);
  return text;
}

}  // namespace

common::Result<Transport> Transport::parse(std::string_view text) {
  std::string value(trim(text));
  for (char& c : value)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (value == "stdio") return Transport{Stdio};
  if (value == "http") return Transport{Http};
  return common::fail("unknown transport " + value + "; expected `stdio` or `http`");
}

common::Result<Transport> choose_transport(std::span<const std::string> args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // The first matching argument wins, and a bare --transport takes the next argument as its
    // value.
    if (arg == kOption) {
      if (i + 1 == args.size()) return common::fail("`--transport` requires a value (`stdio` or `http`)");
      return Transport::parse(args[i + 1]);
    }
    // An argument that is not UTF-8 is never taken for the option.
    if (arg.size() >= kOptionWithValue.size() && arg.starts_with(kOptionWithValue) && is_valid_utf8(arg))
      return Transport::parse(std::string_view(arg).substr(kOptionWithValue.size()));
  }
  // This check comes before env_var because env_var fails the same way for unset and for not
  // UTF-8: unset means stdio, while a value that is not UTF-8 is an error.
  if (std::getenv("QN_MCP_TRANSPORT") == nullptr) return Transport{Transport::Stdio};
  auto value = common::env_var("QN_MCP_TRANSPORT");
  if (!value) return std::unexpected(std::move(value.error()).context("reading QN_MCP_TRANSPORT"));
  return Transport::parse(*value);
}

}  // namespace quorlan_mcp::app
