#pragma once
// The connection of one MCP session over streamable HTTP. Each POST hands its
// message in; the answer to a request goes out on the event stream opened for that
// request, and any other message of ours on the session's standalone GET stream.
#include <expected>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "mcp/connection.hpp"
#include "mcp/streamable_http_stream.hpp"

namespace quorlan_mcp::mcp {

class StreamableHttpConnection final : public Connection {
 public:
  StreamableHttpConnection(const asio::any_io_executor& executor, StreamTiming timing);
  ~StreamableHttpConnection() override;

  // Transport side (any thread).

  // Why a message was not handed to the session.
  enum class Refusal {
    closed,  // the session no longer takes input
    full,    // its inbox is full; it is alive and may take the message later
  };

  // Hands a request to the session and returns the stream that will carry its answer.
  std::expected<std::shared_ptr<EventStream>, Refusal> submit_request(const json::Value& id, Incoming incoming);
  // Hands a notification or a response to the session.
  std::expected<void, Refusal> submit(Incoming incoming);
  // Ends the stream that waits for the answer to `id` (the client cancelled it, so
  // no answer will come).
  void end_request_stream(const json::Value& id);
  // Opens the session's standalone stream; an earlier one ends.
  std::shared_ptr<EventStream> open_standalone_stream();
  // The session sees the end of its input and the standalone stream ends; answers
  // to requests in flight still go out.
  void close_input();
  // True while a request waits for its answer.
  bool answering() const;

  // Session side.
  asio::awaitable<std::optional<Incoming>> read() override;
  asio::awaitable<common::Status> write(const json::Value& message) override;
  // Never waits: the message is queued on its event stream.
  std::optional<common::Status> write_now(const json::Value& message) override;
  void close() override;
  // True while the stream of request `id` is open and its client still reads it.
  bool wants_answer(const json::Value& id) const override;
  // Told when the client of a request's stream leaves before its answer.
  void on_abandoned(std::function<void(const json::Value& id)> listener) override;

 private:
  struct Impl;
  struct Listener;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorlan_mcp::mcp
