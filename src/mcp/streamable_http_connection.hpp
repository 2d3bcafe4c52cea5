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

  // Hands a request to the session and returns the stream that will carry its answer,
  // read on `reader_loop`. The request takes the stream's Reply with it: the stream
  // waits until the answer goes, the request ends without one, or its client leaves.
  std::expected<std::shared_ptr<EventStream>, Refusal> submit_request(const json::Value& id, Incoming incoming,
                                                                     const asio::any_io_executor& reader_loop);
  // Hands a notification or a response to the session.
  std::expected<void, Refusal> submit(Incoming incoming);
  // Ends the stream that waits for the answer to `id` (the client cancelled it, so
  // no answer will come).
  void end_request_stream(const json::Value& id);
  // Opens the session's standalone stream, read on `reader_loop`; an earlier one ends.
  std::shared_ptr<EventStream> open_standalone_stream(const asio::any_io_executor& reader_loop);
  // The session sees the end of its input and the standalone stream ends; answers
  // to requests in flight still go out.
  void close_input();
  // True while a request's stream waits for its answer with its client there.
  bool answering() const;

  // Session side.
  asio::awaitable<std::optional<Incoming>> read() override;
  // Answers go through their requests' replies; other messages go out on the
  // standalone stream.
  asio::awaitable<common::Status> write(const json::Value& message) override;
  // Never waits: the message is queued on the standalone stream.
  std::optional<common::Status> write_now(const json::Value& message) override;
  void close() override;
  // Told when the client of a request's stream leaves before its answer.
  void on_abandoned(std::function<void(const json::Value& id)> listener) override;

 private:
  struct Impl;
  struct Streams;
  class RequestReply;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorlan_mcp::mcp
