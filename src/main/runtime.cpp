#include "main/runtime.hpp"

#include <exception>
#include <future>
#include <system_error>

#include <boost/asio/co_spawn.hpp>

#include "common/thread_counts.hpp"

namespace quorlan_mcp::app {

common::Result<std::unique_ptr<Runtime>> Runtime::create() {
  return create(common::io_thread_count(), common::blocking_thread_count());
}

common::Result<std::unique_ptr<Runtime>> Runtime::create(unsigned io_threads, unsigned blocking_threads) {
  try {
    return std::make_unique<Runtime>(io_threads, blocking_threads);
  } catch (const std::exception& e) {
    return common::fail(e.what());
  }
}

Runtime::Runtime(unsigned io_threads, unsigned blocking_threads)
    : work_(asio::make_work_guard(io_)), blocking_(blocking_threads) {
  for (unsigned i = 0; i < io_threads; ++i) threads_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() {
  work_.reset();
  io_.stop();
  threads_.clear();  // joins
  blocking_.stop();
  blocking_.join();
}

common::Status Runtime::block_on(asio::awaitable<common::Status> task) {
  std::promise<common::Status> done;
  auto result = done.get_future();
  asio::co_spawn(io_, std::move(task), [&done](std::exception_ptr error, common::Status status) {
    if (error)
      done.set_exception(error);
    else
      done.set_value(std::move(status));
  });
  return result.get();
}

}  // namespace quorlan_mcp::app
