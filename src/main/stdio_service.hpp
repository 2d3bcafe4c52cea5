#pragma once
// The stdio road: one tracker account from the environment, one Client, one
// Server, served as newline-delimited JSON-RPC on standard input and output until
// the input ends or SIGINT/SIGTERM arrives. Tool calls do their file work on the
// runtime's blocking pool.
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "common/error.hpp"
#include "main/runtime.hpp"

namespace quorlan_mcp::mcp {
class Session;
}

namespace quorlan_mcp::app {

boost::asio::awaitable<common::Status> run_stdio(Runtime& runtime);

// Serves `session` until its input ends (success) or `stop` completes (logged, then
// success). A failure of serving is logged and is the error, whatever `stop` does.
boost::asio::awaitable<common::Status> serve_until_stopped(std::shared_ptr<mcp::Session> session,
                                                           boost::asio::awaitable<void> stop);

}  // namespace quorlan_mcp::app
