// Every request reads at most the client's answer cap: an endless answer, or one whose
// head announces more, fails with TooLarge after one request, and reading stops.
#include <functional>
#include <string>
#include <vector>

#include "client_test_support.hpp"

namespace quorlan_client::testing {
namespace {

constexpr std::uint64_t kCap = 200'000;
// What the sockets between the fake and the client may hold once the client stops reading.
constexpr std::uint64_t kInFlight = 32 * 1024 * 1024;
constexpr const char* kPath = "/api/issues/A-1";

using Call = std::function<ClientResult<std::string>(const Client&)>;

struct Request {
  const char* name;
  const char* method;
  Call call;
};

ClientResult<std::string> dropped_body(ClientResult<void> result) {
  if (!result) return std::unexpected(std::move(result.error()));
  return std::string();
}

const MultipartFile kFile{.field_name = "file", .file_name = "a.txt", .content = "abc"};

const std::vector<Request> kRequests = {
    {"get_json", "GET",
     [](const Client& c) -> ClientResult<std::string> {
       auto value = run_sync(c.get_json<json::Value>(kPath));
       if (!value) return std::unexpected(std::move(value.error()));
       return std::string();
     }},
    {"post_json", "POST",
     [](const Client& c) { return dropped_body(run_sync(c.post_json_no_content(kPath, json::Value::object()))); }},
    {"delete", "DELETE", [](const Client& c) { return dropped_body(run_sync(c.delete_(kPath))); }},
    {"multipart", "POST",
     [](const Client& c) -> ClientResult<std::string> {
       auto answer = run_sync(c.post_multipart(kPath, kFile));
       if (!answer) return std::unexpected(std::move(answer.error()));
       return std::move(answer->bytes);
     }},
};

TEST(AnswerCap, EveryRequestStopsReadingAtTheCap) {
  const std::vector<std::pair<const char*, FakeAnswer>> answers = {
      {"endless", FakeAnswer::endless()},
      {"announced", FakeAnswer::announcing(kCap + 1)},
      {"endless error", [] {
         FakeAnswer answer = FakeAnswer::endless();
         answer.status = 503;
         return answer;
       }()},
  };
  for (const auto& request : kRequests) {
    for (const auto& [what, answer] : answers) {
      SCOPED_TRACE(std::string(request.name) + ", " + what);
      FakeTracker tracker;
      tracker.on(request.method, kPath, answer);
      Client::Options options = fast_options();
      options.timeout = 30s;  // a client that kept reading would fail on the time-out, not the cap
      options.max_answer_bytes = kCap;
      auto client = make_client(tracker.base_url(), "tok", options);

      auto result = request.call(*client);
      ASSERT_FALSE(result.has_value());
      const auto* too_large = result.error().as<ClientError::TooLarge>();
      ASSERT_NE(too_large, nullptr) << result.error().to_string();
      EXPECT_EQ(too_large->limit, kCap);
      EXPECT_EQ(tracker.count(request.method, kPath), 1u);
      EXPECT_LT(tracker.body_bytes_sent(), kCap + kInFlight);
    }
  }
}

// An answer of unknown length draws from the memory budget as it grows: with no room
// left, an endless answer fails as Busy after one request and gives its room back; a
// smaller answer is read whole.
TEST(AnswerCap, LargeAnswersDrawFromTheMemoryBudget) {
  using quorlan_mcp::common::MemoryBudget;
  auto budget = std::make_shared<MemoryBudget>(4 * MemoryBudget::kLargePayloadBytes);
  FakeTracker tracker;
  tracker.on("GET", kPath, FakeAnswer::endless());
  tracker.on("GET", "/api/small", FakeAnswer::json(std::string(100'000, ' ') + "{}"));
  Client::Options options = fast_options();
  options.timeout = 30s;
  options.payloads = budget;
  auto client = make_client(tracker.base_url(), "tok", options);

  auto endless = run_sync(client->get_json<json::Value>(kPath));
  ASSERT_FALSE(endless.has_value());
  ASSERT_NE(endless.error().as<ClientError::Busy>(), nullptr) << endless.error().to_string();
  EXPECT_EQ(endless.error().to_string(), "the server is busy: not enough memory is free to read the tracker's answer from " +
                                             tracker.base_url() + kPath + "; try again shortly");
  EXPECT_EQ(tracker.count("GET", kPath), 1u);
  EXPECT_LT(tracker.body_bytes_sent(), 4 * MemoryBudget::kLargePayloadBytes + kInFlight);
  EXPECT_EQ(budget->in_use(), 0u);

  auto small = run_sync(client->get_json<json::Value>("/api/small"));
  EXPECT_TRUE(small.has_value());
}

}  // namespace
}  // namespace quorlan_client::testing
