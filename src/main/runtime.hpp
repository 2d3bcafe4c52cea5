#pragma once
// The asynchronous runtime: one io_context run by a thread per core for all I/O,
// and the blocking pool for synchronous work (tracker calls, SQLite, files).
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "common/error.hpp"

namespace quorlan_mcp::app {

namespace asio = boost::asio;

class Runtime {
 public:
  // Starts the worker threads (by default one I/O thread per core and the default
  // blocking pool); the error carries the system's reason.
  static common::Result<std::unique_ptr<Runtime>> create();
  static common::Result<std::unique_ptr<Runtime>> create(unsigned io_threads, unsigned blocking_threads);

  Runtime(unsigned io_threads, unsigned blocking_threads);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }
  asio::any_io_executor blocking() { return blocking_.get_executor(); }

  // Runs `task` on the worker threads and blocks the calling thread until it has
  // completed. An exception that escapes the task is rethrown here.
  common::Status block_on(asio::awaitable<common::Status> task);

 private:
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  asio::thread_pool blocking_;
  std::vector<std::jthread> threads_;
};

// A failure that stops the process at once with its message, outside the
// "Error: " report (the runtime or logging cannot be set up, the tracker client
// cannot be built).
struct FatalError {
  std::string message;
};

}  // namespace quorlan_mcp::app
