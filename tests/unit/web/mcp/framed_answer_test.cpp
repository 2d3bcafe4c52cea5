// An answer written by the session in its event stream's framing is moved into the
// stream whole, with the stream's opening in front while that still waits, and the
// stream carries the same bytes as for an answer sent as a value, whenever the
// reader takes the opening; an opening that went first is skipped, not erased.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "mcp/streamable_http_connection.hpp"
#include "mcp/streamable_http_sse.hpp"

namespace quorlan_mcp::mcp {
namespace {

using namespace std::chrono_literals;

asio::awaitable<std::optional<Incoming>> read_one(std::shared_ptr<StreamableHttpConnection> connection) {
  co_return co_await connection->read();
}

TEST(FramedAnswer, IsMovedIntoItsStreamWithTheOpeningOnce) {
  const struct Case {
    const char* name;
    std::chrono::milliseconds opening;  // how long the stream holds its opening
    bool opening_read_first;            // the reader takes a piece before the answer is asked for its framing
    bool opening_read_meanwhile;        // ... or between that and the answer
  } cases[] = {
      {"opening still held", 5s, false, false},
      {"opening gone before", 0ms, true, false},
      {"opening taken while the answer was written", 0ms, false, true},
  };
  json::Value answer = json::Value::object();
  answer["jsonrpc"] = "2.0";
  answer["id"] = 3;
  answer["result"] = json::Value{{"text", "{\n  \"a\": \"b\"\n}"}};
  const std::string compact = json::to_compact(answer);
  const std::string expected = "retry: 3000\n\n" + sse_message(compact);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::thread loop([&io] { io.run(); });
    auto connection = std::make_shared<StreamableHttpConnection>(io.get_executor(), StreamTiming{1h, 3s, c.opening});
    auto stream = connection->submit_request(json::Value(3), Incoming{compact, nullptr}, io.get_executor());
    ASSERT_TRUE(stream);
    auto reader = (*stream)->reader();
    auto incoming = asio::co_spawn(io, read_one(connection), asio::use_future).get();
    ASSERT_TRUE(incoming && incoming->reply);
    std::vector<EventPiece> pieces;
    auto read_piece = [&] {
      auto piece = asio::co_spawn(io, reader->next(), asio::use_future);
      ASSERT_EQ(piece.wait_for(5s), std::future_status::ready);
      auto taken = piece.get();
      ASSERT_TRUE(taken);
      pieces.push_back(std::move(*taken));
    };

    if (c.opening_read_first) read_piece();
    const std::optional<Framing> framing = incoming->reply->framing();
    ASSERT_TRUE(framing);
    EXPECT_EQ(framing->after, "\n\n");
    if (c.opening_read_meanwhile) read_piece();
    std::string framed = framing->before + compact + framing->after;
    const char* const text = framed.data();
    const char* const answer_at = text + framed.find(compact);
    incoming->reply->send_framed(std::move(framed), {});
    read_piece();

    std::string carried;
    for (const auto& piece : pieces) carried += piece.unsent();
    EXPECT_EQ(carried, expected);
    const EventPiece& last = pieces.back();
    EXPECT_TRUE(last.last);
    EXPECT_TRUE(last.data.data() == text) << "the answer's text was copied";
    EXPECT_TRUE(last.unsent().data() + last.unsent().find(compact) == answer_at) << "the answer's text was moved";
    EXPECT_FALSE(incoming->reply->wanted());  // answered: the stream has ended
    reader.reset();
    connection->close();
    work.reset();
    loop.join();
  }
}

}  // namespace
}  // namespace quorlan_mcp::mcp
