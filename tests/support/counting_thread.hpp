#pragma once
// An executor run by a thread of its own, which counts the functions it ran: where a
// test hands work that must leave the calling loop, and checks that it went there.
#include <cstddef>
#include <optional>
#include <thread>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace quorlan_test {

class CountingThread {
 public:
  CountingThread() : thread_([this] { ran_ = loop_.run(); }) {}
  ~CountingThread() { finish(); }
  CountingThread(const CountingThread&) = delete;
  CountingThread& operator=(const CountingThread&) = delete;

  boost::asio::any_io_executor executor() { return loop_.get_executor(); }

  // Lets the thread end once its queue is empty; how many functions it ran.
  std::size_t finish() {
    work_.reset();
    if (thread_.joinable()) thread_.join();
    return ran_;
  }

 private:
  boost::asio::io_context loop_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{
      boost::asio::make_work_guard(loop_)};
  std::size_t ran_ = 0;
  std::thread thread_;
};

}  // namespace quorlan_test
