// A large answer's room in the memory budget lives as long as its body: it is still
// held when the request returns the body (or an error holding it as text), and it goes
// back when the last value holding the bytes goes, not when the exchange ends.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client_test_support.hpp"

namespace quorlan_client::testing {
namespace {

using quorlan_mcp::common::MemoryBudget;

constexpr std::size_t kBody = 3 * MemoryBudget::kLargePayloadBytes;
constexpr const char* kPath = "/api/files/1";
const MultipartFile kFile{.field_name = "file", .file_name = "a.txt", .content = "abc"};

// What a request returned: the bytes it holds and the room they hold.
struct Held {
  std::size_t bytes = 0;
  std::size_t room = 0;
  std::function<void()> drop;  // lets go of the value, and of every copy of it
};

struct Case {
  const char* name;
  const char* method;
  std::uint16_t status;
  std::function<Held(const Client&, const std::string&)> call;
};

template <class Result>
Held held_body(std::shared_ptr<Result> result) {
  if (!*result) {
    ADD_FAILURE() << (*result).error().to_string();
    return {};
  }
  return {(*result)->bytes.size(), (*result)->room.bytes(), [result] { *result = Body{}; }};
}

const std::vector<Case> kCases = {
    {"GET answer", "GET", 200,
     [](const Client& c, const std::string& base) {
       return held_body(std::make_shared<ClientResult<Body>>(run_sync(c.get_with_retry(base + kPath, "*/*"))));
     }},
    {"multipart answer", "POST", 200,
     [](const Client& c, const std::string&) {
       return held_body(std::make_shared<ClientResult<Body>>(run_sync(c.post_multipart(kPath, kFile))));
     }},
    // The error's text is the body: a copy of the error shares its room.
    {"error answer", "GET", 404,
     [](const Client& c, const std::string& base) -> Held {
       auto result = run_sync(c.get_with_retry(base + kPath, "*/*"));
       const auto* http = result ? nullptr : result.error().as<ClientError::Http>();
       if (http == nullptr || !http->room) {
         ADD_FAILURE() << "no HTTP error holding room";
         return {};
       }
       auto copy = std::make_shared<std::optional<ClientError>>(result.error());
       return {http->body.size(), http->room->bytes(), [copy] { copy->reset(); }};
     }},
};

TEST(AnswerRoom, IsHeldAsLongAsTheBody) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto budget = std::make_shared<MemoryBudget>(64 * MemoryBudget::kLargePayloadBytes);
    FakeTracker tracker;
    tracker.on(c.method, kPath, FakeAnswer::text(c.status, std::string(kBody, 'b')));
    Client::Options options = fast_options();
    options.payloads = budget;
    auto client = make_client(tracker.base_url(), "tok", options);

    Held held = c.call(*client, tracker.base_url());
    EXPECT_EQ(held.bytes, kBody);
    EXPECT_GE(held.room, kBody);
    EXPECT_EQ(budget->in_use(), held.room);
    ASSERT_TRUE(held.drop);
    held.drop();
    EXPECT_EQ(budget->in_use(), 0u);
  }
}

}  // namespace
}  // namespace quorlan_client::testing
