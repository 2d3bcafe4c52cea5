#include "main/runtime.hpp"

#include <algorithm>
#include <exception>
#include <future>
#include <system_error>

#include <boost/asio/co_spawn.hpp>

#include "common/log.hpp"
#include "common/thread_counts.hpp"

namespace quorlan_mcp::app {

common::Result<std::unique_ptr<Runtime>> Runtime::create() {
  return create(common::io_thread_count(), common::blocking_thread_count());
}

common::Result<std::unique_ptr<Runtime>> Runtime::create(unsigned io_threads, unsigned blocking_threads,
                                                         const StartThread& start) {
  try {
    return std::make_unique<Runtime>(io_threads, blocking_threads, start);
  } catch (const std::exception& e) {
    return common::fail(e.what());
  }
}

namespace {

template <class Loop>
std::vector<asio::io_context::executor_type> executors_of(const std::vector<std::unique_ptr<Loop>>& loops) {
  std::vector<asio::io_context::executor_type> executors;
  for (const auto& loop : loops) executors.push_back(loop->get_executor());
  return executors;
}

template <class Loop>
std::vector<std::unique_ptr<Loop>> make_loops(unsigned count) {
  std::vector<std::unique_ptr<Loop>> loops;
  // One thread runs each loop.
  for (unsigned i = 0; i < std::max(1u, count); ++i) loops.push_back(std::make_unique<Loop>(1));
  return loops;
}

void log_escaped(const char* error) noexcept {
  try {
    QN_ERROR("quorlan_mcp", "a handler failed; its thread goes on", {"error", error});
  } catch (...) {  // no memory for the line
  }
}

// Runs `context` until it stops. A handler that throws leaves run(), which may be
// called again at once.
void keep_running(asio::io_context& context) {
  for (;;) {
    try {
      context.run();
      return;
    } catch (const std::exception& e) {
      log_escaped(e.what());
    } catch (...) {
      log_escaped("unknown exception");
    }
  }
}

std::jthread start_thread(const StartThread& start, std::function<void()> body) {
  if (start) return start(std::move(body));
  return std::jthread(std::move(body));
}

}  // namespace

Runtime::Runtime(unsigned loops, unsigned blocking_threads, const StartThread& start)
    : loops_(make_loops<Loop>(loops)),
      loop_set_(std::make_shared<common::LoopSet>(executors_of(loops_))),
      blocking_(static_cast<int>(std::max(1u, blocking_threads))),
      blocking_work_(asio::make_work_guard(blocking_)) {
  for (auto& loop : loops_) work_.push_back(asio::make_work_guard(*loop));
  try {
    loop_threads_.reserve(loops_.size());
    pool_threads_.reserve(blocking_threads);
    for (auto& loop : loops_) loop_threads_.push_back(start_thread(start, [context = loop.get()] { keep_running(*context); }));
    for (unsigned i = 0; i < blocking_threads; ++i)
      pool_threads_.push_back(start_thread(start, [pool = &blocking_] { keep_running(*pool); }));
  } catch (...) {
    // The threads that started would run, and their joins wait, for ever.
    stop_threads();
    throw;
  }
}

void Runtime::stop_threads() {
  work_.clear();
  for (auto& loop : loops_) loop->stop();
  loop_threads_.clear();  // joins
  blocking_work_.reset();
  blocking_.stop();
  pool_threads_.clear();
}

Runtime::~Runtime() {
  stop_threads();
  // Work still queued holds executors of the other contexts (a pool step holds the
  // loop it returns to, a coroutine on one loop may wait in a channel of another):
  // it is destroyed while every context is still there, the pool's first, since its
  // steps may still post to a loop.
  blocking_.shutdown();
  for (auto& loop : loops_) loop->shutdown();
  // The first loop, which holds the top of the work, goes last.
  while (!loops_.empty()) loops_.pop_back();
}

common::Status Runtime::block_on(asio::awaitable<common::Status> task) {
  std::promise<common::Status> done;
  auto result = done.get_future();
  asio::co_spawn(*loops_.front(), std::move(task), [&done](std::exception_ptr error, common::Status status) {
    if (error)
      done.set_exception(error);
    else
      done.set_value(std::move(status));
  });
  return result.get();
}

}  // namespace quorlan_mcp::app
