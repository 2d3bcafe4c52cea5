#pragma once
// An in-process connection for tests: the test pushes message texts in and
// collects the messages the session writes out.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "mcp/connection.hpp"

namespace quorlan_mcp::mcp {

class InMemoryConnection final : public Connection {
 public:
  explicit InMemoryConnection(const asio::any_io_executor& executor);
  ~InMemoryConnection() override;

  // Peer side (callable from any thread).
  void push(std::string text, std::shared_ptr<const AuthInfo> auth = nullptr);
  void push(Incoming incoming);
  void close_input();
  // Waits until at least `count` messages have been written, or the timeout ran
  // out; returns every message written so far.
  std::vector<json::Value> wait_written(std::size_t count,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(5));
  std::vector<json::Value> written() const;

  // Session side.
  asio::awaitable<std::optional<Incoming>> read() override;
  asio::awaitable<common::Status> write(const json::Value& message) override;
  // Large answers come framed too, with nothing around their text; each is kept as the
  // message it reads as.
  std::optional<Framing> framing() const override { return Framing{}; }
  asio::awaitable<common::Status> write_framed(std::string framed, common::MemoryBudget::Reservation room) override;
  void close() override;

 private:
  struct Queue;
  std::unique_ptr<Queue> queue_;
  mutable std::mutex mutex_;
  std::condition_variable written_cv_;
  std::vector<json::Value> written_;
  bool closed_ = false;
};

}  // namespace quorlan_mcp::mcp
