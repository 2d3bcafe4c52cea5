// get_issue_attachment holds room in the payload budget for the bytes it holds, when it
// holds them: before the download only the listed size's base64 text (nothing when no
// size is listed); the downloaded bytes as they arrive; then the text of the bytes
// that came, whatever was listed, all of it as the signed-in caller's. A listed size
// over the limit holds and downloads nothing; a download without room fails with the
// busy error of its step.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "common/base64.hpp"
#include "common/json/value.hpp"
#include "common/memory_budget.hpp"
#include "fakes/tool_harness.hpp"
#include "mcp/error.hpp"
#include "support/run_sync.hpp"
#include "tools/issues.hpp"

namespace attachments_test {
namespace {

namespace json = quorlan_mcp::json;
using quorlan_mcp::common::MemoryBudget;
using quorlan_mcp::mcp::McpError;
using quorlan_mcp::mcp::McpResult;
using quorlan_test::FakeAnswer;
using namespace std::chrono_literals;

constexpr std::size_t kMiB = 1024 * 1024;
constexpr std::size_t kBudget = 16 * kMiB;
constexpr std::size_t kReal = 2 * kMiB;
constexpr std::int64_t kNotListed = -1;
constexpr std::int64_t kLimit = 26'214'400;
const std::string kList =
    "/api/issues/P-1/attachments?fields=id,name,url,size,mimeType,created,author(login,fullName)";
const std::string kFile = "/api/files/8-1?sign=s";
// The signed-in caller, as the owner of its room.
const std::string kCaller = "42";
// Held by others: the downloaded bytes fit beside it, their text then does not.
constexpr std::size_t kCrowd = 12 * kMiB;
// Held by others: not even the bytes fit beside it.
constexpr std::size_t kFull = 15 * kMiB;

// The room of the base64 text of `bytes` bytes, in the result and in its printed form:
// with the bytes beside the text, then the printed text beside it, a download's peak.
constexpr std::size_t text_room(std::size_t bytes) { return 2 * ((bytes + 2) / 3 * 4); }

enum class Outcome { Served, PayloadBusy, AnswerBusy, ListedTooLarge };

struct Case {
  const char* name;
  std::int64_t listed;
  std::size_t others;            // held by someone else throughout, or until the call waits
  bool release_on_wait;          // the call waits for room, and the others give theirs back
  std::size_t room_at_download;  // the call's room when the tracker is asked for the bytes
  std::size_t held_waiting;      // the least the call holds while it waits
  Outcome outcome;
  std::size_t requests;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

const std::vector<Case> kCases = {
    // A listed size: all the room, asked for once, before the tracker is asked; the
    // bytes take none of their own.
    {"listed", static_cast<std::int64_t>(kReal), 0, false, text_room(kReal), 0, Outcome::Served, 2},
    {"listed, waits holding nothing", static_cast<std::int64_t>(kReal), kCrowd, true, text_room(kReal), 0,
     Outcome::Served, 2},
    {"listed, no room", static_cast<std::int64_t>(kReal), kCrowd, false, 0, 0, Outcome::PayloadBusy, 1},
    // No listed size: the bytes take room as they come, then the text what it misses.
    {"not listed", kNotListed, 0, false, 0, 0, Outcome::Served, 2},
    {"not listed, waits for the text of the bytes", kNotListed, kCrowd, true, 0, kReal, Outcome::Served, 2},
    {"not listed, no room for the bytes", kNotListed, kFull, false, 0, 0, Outcome::AnswerBusy, 2},
    // A listed size below the real one: the bytes past it take room of their own.
    {"listed too small, no room for the bytes", 5, kFull, false, text_room(5), 0, Outcome::AnswerBusy, 2},
    {"listed over the limit", kLimit + 1, 0, false, 0, 0, Outcome::ListedTooLarge, 1},
};

class DownloadRoom : public testing::TestWithParam<Case> {
 protected:
  static quorlan_client::Client::Options client_options(std::shared_ptr<MemoryBudget> budget) {
    quorlan_client::Client::Options options;
    options.payloads = std::move(budget);
    options.payload_owner = kCaller;
    // A finished transfer's deadline may keep the call's own event loop running
    // until it passes.
    options.timeout = 3s;
    return options;
  }

  std::shared_ptr<MemoryBudget> budget = std::make_shared<MemoryBudget>(kBudget);
  quorlan_test::ToolHarness h{client_options(budget)};
};

std::string listing(std::int64_t listed) {
  const std::string size = listed == kNotListed ? "" : R"(,"size":)" + std::to_string(listed);
  return R"([{"id":"8-1","name":"big.bin","url":")" + kFile + "\"" + size + "}]";
}

TEST_P(DownloadRoom, HoldsRoomForTheBytesItHolds) {
  const Case& c = GetParam();
  const std::string bytes(kReal, 'z');
  h.tracker.on("GET", kList, FakeAnswer::json(listing(c.listed)));
  FakeAnswer file = FakeAnswer::text(200, bytes);
  file.content_type = "application/octet-stream";
  h.tracker.on("GET", kFile, file);
  // The caller's room, and everyone else's, when the bytes are asked for.
  std::atomic<std::size_t> at_download = 0;
  std::atomic<std::size_t> others_at_download = 0;
  h.tracker.on_request([&](const quorlan_test::RecordedRequest& request) {
    if (request.target != kFile) return;
    at_download = budget->in_use(kCaller);
    others_at_download = budget->in_use() - at_download;
  });
  std::optional<MemoryBudget::Reservation> others;
  if (c.others > 0) {
    others = budget->try_reserve("", c.others);
    ASSERT_TRUE(others);
  }

  std::atomic<bool> done = false;
  std::optional<McpResult<json::Value>> result;
  std::thread caller([&] {
    json::Value params = json::Value::object();
    params["name"] = "get_issue_attachment";
    params["arguments"] = json::Value{{"issue_id", "P-1"}, {"attachment_id", "8-1"}};
    quorlan_mcp::mcp::CallContext context;
    context.payloads = budget;
    context.payload_wait = std::chrono::milliseconds(500);  // a refusal comes soon
    auto signed_in = std::make_shared<quorlan_mcp::mcp::AuthInfo>();
    signed_in->user_id = 42;
    context.auth = std::move(signed_in);
    result.emplace(quorlan_test::run_sync(h.server.call_tool(params, context)));
    done = true;
  });
  if (c.release_on_wait) {
    while (!done && budget->waiting() == 0) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(budget->waiting(), 1u) << "the call never waited for room";
    // While it waits, it holds the bytes' room only when they came before their size
    // was known: at least the bytes, at most the buffer they grew in.
    const std::size_t held = budget->in_use() - c.others;
    EXPECT_GE(held, c.held_waiting);
    EXPECT_LE(held, 2 * c.held_waiting);
    others.reset();
  }
  caller.join();

  EXPECT_EQ(h.tracker.requests().size(), c.requests);
  if (c.requests > 1) {
    // Taken as the caller's, the owner its request body took room as.
    EXPECT_EQ(at_download, c.room_at_download);
    // A listed download waits before the tracker is asked, an unlisted one after.
    const bool released_before = c.release_on_wait && c.room_at_download > 0;
    EXPECT_EQ(others_at_download, released_before ? 0 : c.others);
  }
  // Whatever happened, the call's room went back as it ended.
  EXPECT_EQ(budget->in_use(), others ? others->bytes() : 0u);

  ASSERT_TRUE(result);
  if (c.outcome == Outcome::Served) {
    ASSERT_TRUE(result->has_value()) << result->error().message;
    auto printed = json::parse((**result)["content"][0]["text"].get<std::string>());
    ASSERT_TRUE(printed.has_value());
    EXPECT_TRUE(printed->at("content_base64") == quorlan_mcp::common::base64_encode(bytes));
    return;
  }
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error().code, McpError::kInternalError);
  switch (c.outcome) {
    case Outcome::PayloadBusy:
      EXPECT_EQ(result->error().message, quorlan_mcp::tools::issues::kPayloadBusyText);
      break;
    case Outcome::AnswerBusy:
      EXPECT_EQ(result->error().message,
                "the server is busy: not enough memory is free to read the tracker's answer from " +
                    h.url(kFile) + "; try again shortly");
      break;
    case Outcome::ListedTooLarge:
      EXPECT_EQ(result->error().message,
                "attachment 8-1 is 26214401 bytes, which exceeds the 26214400-byte download limit");
      break;
    case Outcome::Served:
      break;
  }
}

std::string case_name(const testing::TestParamInfo<Case>& info) {
  std::string name;
  for (const char ch : std::string(info.param.name)) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(Attachments, DownloadRoom, testing::ValuesIn(kCases), case_name);

}  // namespace
}  // namespace attachments_test
