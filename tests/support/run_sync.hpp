#pragma once
// Runs a Task to its end on an event loop of its own, on the calling thread: the
// way tests call asynchronous code. An exception from the task is rethrown here.
#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "common/task.hpp"

namespace quorlan_test {

template <class T>
T run_sync(quorlan_mcp::common::Task<T> task) {
  boost::asio::io_context loop;
  std::exception_ptr failure;
  std::optional<T> result;
  boost::asio::co_spawn(loop, std::move(task), [&](std::exception_ptr e, T value) {
    failure = e;
    if (!e) result.emplace(std::move(value));
  });
  loop.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

inline void run_sync(quorlan_mcp::common::Task<void> task) {
  boost::asio::io_context loop;
  std::exception_ptr failure;
  boost::asio::co_spawn(loop, std::move(task), [&](std::exception_ptr e) { failure = e; });
  loop.run();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace quorlan_test
