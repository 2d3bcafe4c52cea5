/*
 * Keeps a non-empty set of io_context executors: next() deals them out in rotation from one atomic
 * counter, current() finds the calling thread's loop, and without_strand() unwraps a strand to its
 * inner executor.
 */
#include "common/loop_set.hpp"

#include <stdexcept>

#include <boost/asio/strand.hpp>

namespace quorlan_mcp::common {

boost::asio::any_io_executor without_strand(const boost::asio::any_io_executor& executor) {
  namespace asio = boost::asio;
  if (const auto* strand = executor.target<asio::strand<asio::any_io_executor>>())
    return strand->get_inner_executor();
  if (const auto* strand = executor.target<asio::strand<asio::io_context::executor_type>>())
    return strand->get_inner_executor();
  return executor;
}

LoopSet::LoopSet(std::vector<boost::asio::io_context::executor_type> loops) : loops_(std::move(loops)) {
  if (loops_.empty()) throw std::invalid_argument("a loop set needs at least one loop");
}

boost::asio::any_io_executor LoopSet::next() {
  // Relaxed order suffices because only the counter's own increments matter; with 3 loops, counts
  // 0, 1, 2, 3 give loops 0, 1, 2, 0.
  return loops_[next_.fetch_add(1, std::memory_order_relaxed) % loops_.size()];
}

boost::asio::any_io_executor LoopSet::current() const {
  for (const auto& loop : loops_)
    if (loop.running_in_this_thread()) return loop;
  return {};
}

}  // namespace quorlan_mcp::common
