#pragma once
// Runs a synchronous function on a WorkLane for a coroutine, which resumes on its own
// executor with the result; nothing when the lane refused the job (its queue was
// full) or dropped it. An exception from the function is rethrown in the caller.
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/work_lane.hpp"

namespace quorlan_mcp::common {

template <class F>
boost::asio::awaitable<std::optional<std::invoke_result_t<F&>>> call_on_lane(WorkLane& lane, F f) {
  namespace asio = boost::asio;
  using Value = std::invoke_result_t<F&>;
  using Outcome = std::optional<Value>;
  auto initiation = [&lane](auto handler, F function) {
    auto home = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
    using Handler = decltype(handler);
    using Home = decltype(home);
    struct Pending {
      Handler handler;
      Home home;
      F function;
    };
    auto pending = std::make_shared<Pending>(Pending{std::move(handler), std::move(home), std::move(function)});
    // Exactly one of the job's run and dropped resumes the caller, or the refusal below.
    auto resume = [](const std::shared_ptr<Pending>& p, std::exception_ptr failure, Outcome outcome) {
      auto target = p->home;
      asio::dispatch(target, [p, failure, outcome = std::move(outcome)]() mutable {
        std::move(p->handler)(failure, std::move(outcome));
      });
    };
    WorkLane::Job job;
    job.run = [pending, resume] {
      std::exception_ptr failure;
      Outcome outcome;
      try {
        outcome.emplace(pending->function());
      } catch (...) {
        failure = std::current_exception();
      }
      resume(pending, failure, std::move(outcome));
    };
    job.dropped = [pending, resume] { resume(pending, nullptr, std::nullopt); };
    if (!lane.try_submit(std::move(job))) {
      auto target = pending->home;
      asio::post(target, [pending] { std::move(pending->handler)(nullptr, Outcome{}); });
    }
  };
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, Outcome)>(
      std::move(initiation), asio::use_awaitable, std::move(f));
}

}  // namespace quorlan_mcp::common
