#pragma once
// The asynchronous runtime: event loops for all I/O, each an io_context run by one
// thread of its own (by default one per core), and the blocking pool for synchronous
// work (SQLite, files), an io_context run by its threads. An exception that leaves a
// handler (an allocation that failed where nothing caught it) is logged and the
// thread runs its context again: it ends that handler's work, never the process.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "common/error.hpp"
#include "common/loop_set.hpp"

namespace quorlan_mcp::app {

namespace asio = boost::asio;

// An execution context whose pending work can be destroyed (its services shut down)
// before the context itself goes.
template <class Context>
class ClosableContext : public Context {
 public:
  using Context::Context;
  using asio::execution_context::shutdown;
};

// Starts a thread that runs `body`; throws when it cannot (a seam for tests).
using StartThread = std::function<std::jthread(std::function<void()> body)>;

class Runtime {
 public:
  // Starts the worker threads (by default one event loop per core and the default
  // blocking pool); the error carries the system's reason. When not all of them can
  // start, those that did are stopped and joined first.
  static common::Result<std::unique_ptr<Runtime>> create();
  static common::Result<std::unique_ptr<Runtime>> create(unsigned loops, unsigned blocking_threads,
                                                         const StartThread& start = {});

  Runtime(unsigned loops, unsigned blocking_threads, const StartThread& start = {});
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The first loop, where block_on runs its task.
  asio::io_context& io() { return *loops_.front(); }
  asio::any_io_executor executor() { return loops_.front()->get_executor(); }
  asio::any_io_executor blocking() { return blocking_.get_executor(); }
  const std::shared_ptr<common::LoopSet>& loops() const { return loop_set_; }

  // Runs `task` on the first loop and blocks the calling thread until it has
  // completed. An exception that escapes the task is rethrown here.
  common::Status block_on(asio::awaitable<common::Status> task);

 private:
  using WorkGuard = asio::executor_work_guard<asio::io_context::executor_type>;

  using Loop = ClosableContext<asio::io_context>;

  // Stops the loops, joins their threads, then the pool's.
  void stop_threads();

  std::vector<std::unique_ptr<Loop>> loops_;
  std::vector<WorkGuard> work_;
  std::shared_ptr<common::LoopSet> loop_set_;
  // Run by threads of ours, so that a pool that cannot start them all can still be
  // stopped; its guard keeps it running while idle.
  ClosableContext<asio::io_context> blocking_;
  std::optional<WorkGuard> blocking_work_;
  std::vector<std::jthread> loop_threads_;
  std::vector<std::jthread> pool_threads_;
};

// A failure that stops the process at once with its message, outside the
// "Error: " report (the runtime or logging cannot be set up, the tracker client
// cannot be built).
struct FatalError {
  std::string message;
};

}  // namespace quorlan_mcp::app
