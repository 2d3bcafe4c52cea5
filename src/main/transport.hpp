#pragma once
// The transport chosen at start: the first `--transport` option, else
// QN_MCP_TRANSPORT, else stdio.
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace quorlan_mcp::app {

struct Transport {
  enum Kind { Stdio, Http };
  Kind kind = Stdio;

  // Trims white space, lower-cases ASCII letters, then "stdio" or "http".
  static common::Result<Transport> parse(std::string_view text);

  friend bool operator==(const Transport&, const Transport&) = default;
};

// `args` are the command-line arguments after the program name.
common::Result<Transport> choose_transport(std::span<const std::string> args);

}  // namespace quorlan_mcp::app
