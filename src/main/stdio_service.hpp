#pragma once
// The stdio road: one tracker account from the environment, one Client, one
// Server, served as newline-delimited JSON-RPC on standard input and output until
// the input ends or SIGINT/SIGTERM arrives.
#include <boost/asio/awaitable.hpp>

#include "common/error.hpp"

namespace quorlan_mcp::app {

boost::asio::awaitable<common::Status> run_stdio();

}  // namespace quorlan_mcp::app
