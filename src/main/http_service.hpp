#pragma once
// The HTTP road: the multi-user service configured from the environment, served
// until SIGINT or SIGTERM.
#include <boost/asio/awaitable.hpp>

#include "common/error.hpp"
#include "main/runtime.hpp"

namespace quorlan_mcp::app {

boost::asio::awaitable<common::Status> run_http(Runtime& runtime);

}  // namespace quorlan_mcp::app
