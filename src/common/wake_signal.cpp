#include "common/wake_signal.hpp"

#include <utility>

#include <boost/asio/deferred.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorlan_mcp::common {

namespace asio = boost::asio;

namespace {

using LoopExecutor = asio::io_context::executor_type;
using TrackedLoopExecutor =
    decltype(asio::prefer(std::declval<LoopExecutor>(), asio::execution::outstanding_work.tracked));

// The I/O context under `executor` (directly or through a strand), if any.
asio::io_context* io_context_of(const asio::any_io_executor& executor) {
  if (const auto* loop = executor.target<LoopExecutor>()) return &loop->context();
  if (const auto* loop = executor.target<TrackedLoopExecutor>()) return &loop->context();
  if (const auto* strand = executor.target<asio::strand<LoopExecutor>>()) return &strand->get_inner_executor().context();
  if (const auto* strand = executor.target<asio::strand<asio::any_io_executor>>())
    return io_context_of(strand->get_inner_executor());
  return nullptr;
}

}  // namespace

WakeSignal::WakeSignal(const asio::any_io_executor& executor)
    : context_(io_context_of(executor)), channel_(executor, 1) {}

void WakeSignal::notify() {
  pending_.store(true);
  if (context_ && context_->stopped()) return;
  // The channel only rouses the waiter: a wake-up it refuses (one is buffered
  // already) is not lost, the flag keeps it.
  channel_.try_send(boost::system::error_code{});
}

asio::awaitable<bool> WakeSignal::wait_until(std::chrono::steady_clock::time_point until) {
  asio::steady_timer timer(co_await asio::this_coro::executor, until);
  while (true) {
    if (pending_.exchange(false)) co_return true;
    // Two plain operations, whichever ends first; a rousing from a wake-up already
    // used up only leads back here.
    auto [order, woken, expired] =
        co_await asio::experimental::make_parallel_group(channel_.async_receive(asio::deferred),
                                                         timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (order[0] == 0 && !woken) continue;
    // A receive ended by cancellation leaves this Boost's buffered channel refusing
    // try_send until the next receive starts, so a rousing in between would be lost;
    // reset gives the buffer back.
    channel_.reset();
    co_return pending_.exchange(false);
  }
}

asio::awaitable<void> WakeSignal::wait() {
  while (true) {
    const bool woken = co_await wait_until(std::chrono::steady_clock::time_point::max());
    if (woken) co_return;
  }
}

}  // namespace quorlan_mcp::common
