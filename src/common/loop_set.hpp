#pragma once
// The event loops of the service, each an io_context run by exactly one thread. New
// connections are dealt out round-robin; work that belongs to a loop finds it with
// current(). Safe to share between threads.
#include <atomic>
#include <cstddef>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>

namespace quorlan_mcp::common {

// The executor under `executor` when it is a strand (the loop's own), else `executor`.
boost::asio::any_io_executor without_strand(const boost::asio::any_io_executor& executor);

class LoopSet {
 public:
  explicit LoopSet(std::vector<boost::asio::io_context::executor_type> loops);

  std::size_t size() const { return loops_.size(); }
  boost::asio::any_io_executor at(std::size_t index) const { return loops_.at(index); }
  // The loop after the one handed out last.
  boost::asio::any_io_executor next();
  // The loop the calling thread runs; empty on a thread that runs none of them.
  boost::asio::any_io_executor current() const;

 private:
  std::vector<boost::asio::io_context::executor_type> loops_;
  std::atomic<std::size_t> next_{0};
};

}  // namespace quorlan_mcp::common
