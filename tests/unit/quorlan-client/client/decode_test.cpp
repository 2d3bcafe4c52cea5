// Answers turned into values or errors: the decoding rule on typed reads, error
// bodies kept whole as text, and large answers decoded on the executor given for it.
#include <cstdint>
#include <functional>
#include <optional>
#include <thread>
#include <tuple>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "client_test_support.hpp"
#include "support/counting_thread.hpp"

namespace quorlan_client::testing {
namespace {

using quorlan_test::CountingThread;

// Only `id` is marked required, so a board missing `id` fails to decode, while `name` carries no
// such mark.
struct Board {
  std::string id;
  std::string name;

  static constexpr std::string_view json_name = "Board";
  static constexpr auto json_members =
      std::tuple{json::member("id", &Board::id, json::required), json::member("name", &Board::name)};
};

constexpr const char* kPath = "/api/agiles?fields=id,name";

class DecodeTest : public ::testing::Test {
 protected:
  std::string url() const { return tracker.base_url() + kPath; }

  FakeTracker tracker;
};

TEST_F(DecodeTest, ReadsTheRequestedType) {
  // The body has leading whitespace, a trailing CRLF and an extra `$type` member, and it must
  // still decode into one board.
  tracker.on("GET", kPath, FakeAnswer::json(" [{\"id\":\"1\",\"name\":\"Team\",\"$type\":\"Agile\"}]\r\n"));
  auto client = make_client(tracker.base_url());

  auto boards = run_sync(client->get_json<std::vector<Board>>(kPath));

  ASSERT_TRUE(boards.has_value()) << boards.error().to_string();
  ASSERT_EQ(boards->size(), 1u);
  EXPECT_EQ((*boards)[0].name, "Team");
}

TEST_F(DecodeTest, BadBodiesGiveTheReadersMessageWithItsPosition) {
  struct Case {
    std::string body;
    std::string message;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n", "EOF while parsing a value at line 2 column 0"},
      {"[] x", "trailing characters at line 1 column 4"},
      {"[][]", "trailing characters at line 1 column 3"},
      {"[{\"name\":\"Team\"}]", "missing field `id` at line 1 column 16"},
      {"{\"id\":\"1\"}", "invalid type: map, expected a sequence at line 1 column 0"},
      {"[{\"id\":1}]", "invalid type: integer `1`, expected a string at line 1 column 8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // Each case re-registers the same route, so the fake answers with the current body and the
    // client is made fresh.
    tracker.on("GET", kPath, FakeAnswer::json(c.body));
    auto client = make_client(tracker.base_url());

    auto boards = run_sync(client->get_json<std::vector<Board>>(kPath));

    EXPECT_EQ(error_text(boards), "decode response from " + url() + ": " + c.message);
  }
}

TEST_F(DecodeTest, AnEmptyAnswerToAPostDoesNotDecode) {
  // A 204 with an empty body still goes through the JSON reader when a typed value is asked for,
  // so it fails like an empty 200 would.
  tracker.on("POST", "/api/issues?fields=id", FakeAnswer::json("", 204));
  auto client = make_client(tracker.base_url());

  auto created = run_sync(client->post_json<json::Value>("/api/issues?fields=id", json::Value::object()));

  EXPECT_EQ(error_text(created), "decode response from " + tracker.base_url() +
                                     "/api/issues?fields=id: EOF while parsing a value at line 1 column 0");
}

TEST_F(DecodeTest, ErrorBodiesAreKeptWholeAsText) {
  struct Case {
    std::string sent;
    std::string kept;
  };
  // Each case pairs what the tracker sends with what the error keeps. The first case is over 1 MiB
  // and must come back uncut. In the second case the kept text differs from the sent bytes, and
  // the others must come back byte for byte.
  const Case cases[] = {
      {std::string(1 << 20, 'e') + "end", std::string(1 << 20, 'e') + "end"},
      {"ok\xFF\xFE then \xE2\x82!", "ok\xEF\xBF\xBD\xEF\xBF\xBD then \xEF\xBF\xBD!"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"", ""},
  };
  for (const auto& c : cases) {
    tracker.on("GET", kPath, FakeAnswer::text(400, c.sent));
    auto client = make_client(tracker.base_url());

    auto boards = run_sync(client->get_json<std::vector<Board>>(kPath));

    ASSERT_FALSE(boards.has_value());
    const auto* http = boards.error().as<ClientError::Http>();
    ASSERT_NE(http, nullptr) << boards.error().to_string().substr(0, 200);
    EXPECT_EQ(http->body, c.kept);
    // The error's URL is the base plus the path with its query, as `url()` builds it.
    EXPECT_EQ(http->url, url());
  }
}


// The boards (id, name's size and hash), or the error's text.
std::string outcome(const ClientResult<std::vector<Board>>& boards) {
  // Hashing the name keeps the compared text short even when the name is 1 MiB.
  if (!boards) return boards.error().to_string();
  std::string seen;
  for (const Board& board : *boards)
    seen += board.id + ":" + std::to_string(board.name.size()) + ":" +
            std::to_string(std::hash<std::string>{}(board.name)) + ";";
  return seen;
}

TEST_F(DecodeTest, LargeAnswersDecodeOnTheGivenExecutorSmallOnesInPlace) {
  enum class Call { Get, Post, Multipart };
  struct Case {
    const char* name;
    Call call;
    std::string body;
    bool large;  // over 1 MiB
  };
  // A single board with this name is already over 1 MiB, so every body built from it counts as
  // large.
  const std::string long_name(1 << 20, 'n');
  const std::string board = R"({"id":"1","name":")" + long_name + R"("})";
  const Case cases[] = {
      {"SmallGet", Call::Get, R"([{"id":"1","name":"Team"}])", false},
      {"SmallPost", Call::Post, R"([{"id":"1","name":"Team"}])", false},
      {"LargeGet", Call::Get, "[" + board + "]", true},
      {"LargePost", Call::Post, "[" + board + "," + board + "]", true},
      {"LargeMultipart", Call::Multipart, "[" + board + "]", true},
      {"LargeUndecodable", Call::Get, "[" + board + "] x", true},
      {"LargeWrongType", Call::Post, board, true},
  };
  const MultipartFile file{.field_name = "upload", .file_name = "a.txt", .content = "data"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tracker.on(c.call == Call::Get ? "GET" : "POST", kPath, FakeAnswer::json(c.body));
    std::string in_place;
    // Each case runs first without a decode executor, recording the outcome, and then with one,
    // which must give the same outcome.
    for (const bool given : {false, true}) {
      CountingThread decoder;
      Client::Options options = fast_options();
      // A fresh budget per run makes the `in_use` check see only this run's room.
      options.payloads = std::make_shared<quorlan_mcp::common::MemoryBudget>();
      if (given) options.decode_on = decoder.executor();
      auto client = make_client(tracker.base_url(), "tok", options);
      ClientResult<std::vector<Board>> boards = std::unexpected(ClientError::Busy{""});
      switch (c.call) {
        case Call::Get:
          boards = run_sync(client->get_json<std::vector<Board>>(kPath));
          break;
        case Call::Post:
          boards = run_sync(client->post_json<std::vector<Board>>(kPath, json::Value::object()));
          break;
        case Call::Multipart:
          boards = run_sync(client->post_multipart_json<std::vector<Board>>(kPath, file));
          break;
      }
      // One function ran there for a large answer (its decoding and release); none
      // for a small one, nor without an executor.
      EXPECT_EQ(decoder.finish(), given && c.large ? 1u : 0u);
      // The body's room is back once the call returns.
      EXPECT_EQ(options.payloads->in_use(), 0u);
      if (!given) {
        in_place = outcome(boards);
        continue;
      }
      // The same value, or the same error text, either way.
      EXPECT_EQ(outcome(boards), in_place);
    }
    // The `x` follows `[`, the board and `] `, so its 1-based column is 1 + board.size() + 2 + 1,
    // which is board.size() + 4.
    if (c.name == std::string_view("LargeUndecodable")) {
      EXPECT_EQ(in_place, "decode response from " + url() + ": trailing characters at line 1 column " +
                              std::to_string(board.size() + 4));
    }
  }
}

}  // namespace
}  // namespace quorlan_client::testing
