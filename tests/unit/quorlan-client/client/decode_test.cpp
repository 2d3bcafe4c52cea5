// Answers turned into values or errors: the decoding rule on typed reads, and error
// bodies kept whole as text.
#include <cstdint>
#include <tuple>
#include <vector>

#include "client_test_support.hpp"

namespace quorlan_client::testing {
namespace {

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
    tracker.on("GET", kPath, FakeAnswer::json(c.body));
    auto client = make_client(tracker.base_url());

    auto boards = run_sync(client->get_json<std::vector<Board>>(kPath));

    EXPECT_EQ(error_text(boards), "decode response from " + url() + ": " + c.message);
  }
}

TEST_F(DecodeTest, AnEmptyAnswerToAPostDoesNotDecode) {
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
    EXPECT_EQ(http->url, url());
  }
}

}  // namespace
}  // namespace quorlan_client::testing
