#pragma once
// MCP over standard input and output: one JSON message per line. Nothing but
// messages is ever written to the output.
#include <cstddef>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "mcp/connection.hpp"

namespace quorlan_mcp::mcp {

class StdioConnection final : public Connection {
 public:
  // Reads `in_fd` and writes `out_fd` (standard input and output by default). The
  // descriptors stay open; the connection works on duplicates of them, which only
  // `executor` touches: run its reads and writes there. close() may come from anywhere.
  // `before_buffer` is called with a size before each buffer of the input is made;
  // tests throw std::bad_alloc from it to stand for an allocation that fails.
  explicit StdioConnection(const asio::any_io_executor& executor, int in_fd = 0, int out_fd = 1,
                           std::function<void(std::size_t bytes)> before_buffer = {});
  ~StdioConnection() override;

  asio::awaitable<std::optional<Incoming>> read() override;
  asio::awaitable<common::Status> write(const json::Value& message) override;
  // One message per line: nothing before the text, a line feed after it.
  std::optional<Framing> framing() const override;
  asio::awaitable<common::Status> write_framed(std::string framed, common::MemoryBudget::Reservation room) override;
  // The line written piece by piece as its pieces are made on `work`.
  asio::awaitable<common::Status> write_spooled(std::shared_ptr<SpooledAnswer> answer, asio::any_io_executor work,
                                                common::MemoryBudget::Reservation room) override;
  void close() override;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;  // shared with a close still on its way to the owner
};

}  // namespace quorlan_mcp::mcp
