#pragma once
// The process: logging, the transport choice, then the stdio road or the HTTP
// service; the outcome becomes the exit status.
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/error.hpp"
#include "main/runtime.hpp"

namespace quorlan_mcp::app {

// Logging first, then the transport, then the chosen road to its end.
boost::asio::awaitable<common::Status> async_main(Runtime& runtime, std::vector<std::string> args);

// The whole process behind `main`: the exit status (0, 1 after an "Error: "
// report, non-zero after a fatal error). Work still pending when the road ended is
// abandoned, not waited for.
[[noreturn]] void run_process(int argc, char** argv);

}  // namespace quorlan_mcp::app
