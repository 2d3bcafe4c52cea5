// The value cap on the stdio transport: a session over standard streams (regular
// files here) answers a message of too many values with the parse error and goes on.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "mcp/message_limits.hpp"
#include "mcp/session.hpp"
#include "mcp/stdio_connection.hpp"
#include "server/server.hpp"
#include "support/temp_dir.hpp"

namespace quorlan_mcp::mcp {
namespace {

// A ping whose params pad it to exactly `values` JSON values: the message object,
// "2.0", the id, "ping", the params object and the pad array make six.
std::string ping_with_values(int id, std::size_t values) {
  std::string pad;
  pad.reserve(2 * values);
  for (std::size_t i = 6; i < values; ++i) pad += i == 6 ? "0" : ",0";
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"ping","params":{"pad":[)" + pad + "]}}";
}

asio::awaitable<void> run(std::shared_ptr<Session> session) {
  auto handshake = co_await session->handshake();
  if (handshake) co_await session->serve();
}

TEST(StdioMessageLimits, ValuesUpToTheCapAreServedOneMoreIsAParseError) {
  const quorlan_test::TempDir dir("stdio-cap");
  const std::string input = dir.write(
      "in", std::string(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})") +
                "\n" + R"({"jsonrpc":"2.0","method":"notifications/initialized"})" + "\n" +
                ping_with_values(1, kMaxMessageValues) + "\n" + ping_with_values(2, kMaxMessageValues + 1) + "\n" +
                R"({"jsonrpc":"2.0","id":3,"method":"ping"})" + "\n");
  const std::string output = dir.write("out", "");
  const int in_fd = ::open(input.c_str(), O_RDONLY | O_CLOEXEC);
  const int out_fd = ::open(output.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(in_fd, 0);
  ASSERT_GE(out_fd, 0);

  asio::io_context io;
  auto connection = std::make_shared<StdioConnection>(io.get_executor(), in_fd, out_fd);
  auto session = Session::create(server::request_handler(server::Server(server::shared_client(nullptr))), connection,
                                 std::make_shared<common::WorkLane>());
  auto done = asio::co_spawn(io, run(session), asio::use_future);
  io.run();
  done.get();
  connection->close();
  ::close(in_fd);
  ::close(out_fd);

  std::ifstream out(output, std::ios::binary);
  std::vector<json::Value> answers;
  for (std::string line; std::getline(out, line);) answers.push_back(json::parse(line).value());
  ASSERT_EQ(answers.size(), 4u);  // initialize and three pings
  const auto with_id = [&](const json::Value& id) {
    for (const auto& answer : answers)
      if (answer["id"] == id) return answer;
    return json::Value();
  };
  EXPECT_EQ(with_id(1), json::parse(R"({"jsonrpc":"2.0","id":1,"result":{}})").value());
  const json::Value refused = with_id(nullptr);
  EXPECT_EQ(refused["error"]["code"], kParseError) << refused;
  EXPECT_TRUE(refused["error"]["message"].get<std::string>().starts_with("Parse error: more than 100000 values"))
      << refused;
  EXPECT_TRUE(with_id(3).contains("result"));
}

}  // namespace
}  // namespace quorlan_mcp::mcp
