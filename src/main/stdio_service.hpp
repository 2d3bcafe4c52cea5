#pragma once
// The stdio road: one tracker account from the environment, one Client, one
// Server, served as newline-delimited JSON-RPC on standard input and output until
// the input ends or SIGINT/SIGTERM arrives. Tool calls do their file work on the
// runtime's blocking pool.
#include <boost/asio/awaitable.hpp>

#include "common/error.hpp"
#include "main/runtime.hpp"

namespace quorlan_mcp::app {

boost::asio::awaitable<common::Status> run_stdio(Runtime& runtime);

}  // namespace quorlan_mcp::app
