// The GET that reads at most a given number of body bytes: what fits comes back whole,
// and an answer with more (or announcing more) fails at once, without waiting for the
// rest or retrying.
#include <cctype>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "client_test_support.hpp"

namespace quorlan_client::testing {
namespace {

constexpr const char* kTarget = "/api/files/1?sign=s";
// Larger than one write of libcurl, so a body arrives in several pieces.
constexpr std::uint64_t kLimit = 100'000;
// What the sockets between the fake and the client may hold once the client stops reading.
constexpr std::uint64_t kInFlight = 32 * 1024 * 1024;

FakeAnswer bytes(std::uint64_t count, std::uint16_t status = 200) {
  FakeAnswer answer = FakeAnswer::text(status, std::string(count, 'x'));
  answer.content_type = "application/octet-stream";
  return answer;
}

// Announces `count` bytes, sends half of them, then sends nothing more until the
// client leaves.
FakeAnswer stalled_after_half(std::uint64_t count) {
  FakeAnswer answer = bytes(count);
  answer.fault = FakeAnswer::Fault::StallInBody;
  return answer;
}

struct Case {
  const char* name;
  FakeAnswer answer;
  std::uint64_t limit;
  bool too_large;
};

const std::vector<Case> kCases = {
    {"empty body, zero limit", bytes(0), 0, false},
    {"one byte, zero limit", bytes(1), 0, true},
    {"under the limit", bytes(kLimit - 1), kLimit, false},
    {"exactly the limit", bytes(kLimit), kLimit, false},
    {"one byte over", bytes(kLimit + 1), kLimit, true},
    // A failure that would be retried is not, once its body is too large.
    {"server error over the limit", bytes(kLimit + 1, 503), kLimit, true},
    // The first half alone passes the limit: the rest is never waited for.
    {"stalls beyond the limit", stalled_after_half(2 * kLimit + 2), kLimit, true},
    {"endless body", FakeAnswer::endless(), kLimit, true},
    // Refused on the head: the body, which never comes, is not waited for.
    {"announces more than the limit", FakeAnswer::announcing(kLimit + 1), kLimit, true},
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class BoundedGet : public ::testing::TestWithParam<Case> {};

TEST_P(BoundedGet, ReadsUpToTheLimit) {
  const Case& c = GetParam();
  FakeTracker tracker;
  tracker.on("GET", kTarget, c.answer);
  Client::Options options = fast_options();
  options.timeout = 30s;  // a client that waited for the stalled rest would hang the test, not pass it
  auto client = make_client(tracker.base_url(), "tok", options);
  const std::string url = tracker.base_url() + kTarget;

  auto body = run_sync(client->get_with_retry(url, "*/*", c.limit));
  EXPECT_EQ(tracker.count("GET", kTarget), 1u);
  EXPECT_LT(tracker.body_bytes_sent(), c.limit + kInFlight);
  if (!c.too_large) {
    ASSERT_TRUE(body.has_value()) << body.error().to_string();
    EXPECT_EQ(body->bytes, c.answer.body);
    return;
  }
  ASSERT_FALSE(body.has_value());
  const auto* too_large = body.error().as<ClientError::TooLarge>();
  ASSERT_NE(too_large, nullptr) << body.error().to_string();
  EXPECT_EQ(too_large->limit, c.limit);
  EXPECT_EQ(body.error().to_string(), "the tracker's answer from " + url + " is larger than the " +
                                          std::to_string(c.limit) + "-byte limit; reading was stopped");
}

std::string case_name(const ::testing::TestParamInfo<Case>& info) {
  std::string name;
  for (const char ch : std::string(info.param.name)) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(Client, BoundedGet, ::testing::ValuesIn(kCases), case_name);

// The bound is the caller's: the same client still reads a large answer whole when
// asked without one.
TEST(BoundedGetDefault, UnboundedGetReadsEverything) {
  FakeTracker tracker;
  tracker.on("GET", kTarget, bytes(3 * kLimit));
  auto client = make_client(tracker.base_url());
  auto limited = run_sync(client->get_with_retry(tracker.base_url() + kTarget, "*/*", kLimit));
  EXPECT_FALSE(limited.has_value());
  auto whole = run_sync(client->get_with_retry(tracker.base_url() + kTarget, "*/*"));
  ASSERT_TRUE(whole.has_value()) << whole.error().to_string();
  EXPECT_EQ(whole->bytes.size(), 3 * kLimit);
}

}  // namespace
}  // namespace quorlan_client::testing
