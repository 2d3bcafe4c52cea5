#pragma once
// Runs a synchronous function on another executor (the blocking pool) for a
// coroutine: one hand-off there and one back to the coroutine's own executor. A
// co_spawn of a body that never suspends would add a third, a post before it
// completes.
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorlan_mcp::common {

// The result of `f()`, called on `executor`; an exception from `f` is rethrown in the
// caller. The result type must be default-constructible and movable.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> call_on(boost::asio::any_io_executor executor, F f) {
  namespace asio = boost::asio;
  using Result = std::invoke_result_t<F&>;
  auto initiation = [](auto handler, asio::any_io_executor target, F function) {
    auto home = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
    asio::post(std::move(target), [handler = std::move(handler), home = std::move(home),
                                   function = std::move(function)]() mutable {
      std::exception_ptr failure;
      std::optional<Result> result;
      try {
        result.emplace(function());
      } catch (...) {
        failure = std::current_exception();
      }
      asio::dispatch(home, [handler = std::move(handler), failure, result = std::move(result)]() mutable {
        std::move(handler)(failure, result ? std::move(*result) : Result{});
      });
    });
  };
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, Result)>(
      std::move(initiation), asio::use_awaitable, std::move(executor), std::move(f));
}

}  // namespace quorlan_mcp::common
