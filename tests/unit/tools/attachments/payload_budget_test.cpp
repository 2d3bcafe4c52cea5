// A download takes room in the payload budget for what it holds: without room in time
// it fails with the busy error before the tracker sees its bytes asked for; with room
// given back meanwhile it is served; either way its room goes back when it ends. An
// upload from content holds its decoded bytes in its staged file, not in memory: it
// is served with no room free.
#include <cctype>
#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include "attachments_fixture.hpp"
#include "common/base64.hpp"
#include "common/memory_budget.hpp"
#include "support/run_sync.hpp"
#include "tools/issues.hpp"

namespace attachments_test {
namespace {

namespace json = quorlan_mcp::json;
using quorlan_mcp::common::MemoryBudget;
using namespace std::chrono_literals;

constexpr std::size_t kBudget = 16 * 1024 * 1024;
constexpr std::size_t kPayload = 2 * 1024 * 1024;  // large enough to take room
const std::string kList = attachments_target("P-1");
const std::string kFile = "/api/files/8-1?sign=s";

struct Case {
  const char* name;
  const char* tool;
  bool release_while_waiting;
  std::size_t tracker_requests;  // when refused: the download's listing only
  bool takes_room = true;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class PayloadBudget : public AttachmentTools, public testing::WithParamInterface<Case> {
 protected:
  void SetUp() override {
    AttachmentTools::SetUp();
    h.tracker.on("POST", kList, FakeAnswer::json("[" + std::string(kTrackerAttachment) + "]"));
    h.tracker.on("GET", kList,
                 FakeAnswer::json(R"([{"id":"8-1","name":"big.bin","url":")" + kFile + R"(","size":)" +
                                  std::to_string(kPayload) + "}]"));
    FakeAnswer file = FakeAnswer::text(200, std::string(kPayload, 'z'));
    file.content_type = "application/octet-stream";
    h.tracker.on("GET", kFile, file);
  }

  std::string arguments(std::string_view tool) const {
    if (tool == "get_issue_attachment") return R"({"issue_id":"P-1","attachment_id":"8-1"})";
    return content_args(quorlan_mcp::common::base64_encode(std::string(kPayload, 'x')), "big.bin");
  }

  McpResult<json::Value> call(std::string_view tool) {
    json::Value params = json::Value::object();
    params["name"] = std::string(tool);
    params["arguments"] = json::Value::parse(arguments(tool));
    quorlan_mcp::mcp::CallContext context;
    context.payloads = budget;
    context.payload_wait = std::chrono::milliseconds(500);  // a refusal comes soon
    return quorlan_test::run_sync(h.server.call_tool(params, context));
  }

  std::shared_ptr<MemoryBudget> budget = std::make_shared<MemoryBudget>(kBudget);
};

TEST_P(PayloadBudget, WaitsForRoomThenIsServedOrRefused) {
  const Case& c = GetParam();
  // Everything but less than one payload is taken.
  std::optional<MemoryBudget::Reservation> others = budget->try_reserve("", kBudget - kPayload / 2);
  ASSERT_TRUE(others);

  std::optional<McpResult<json::Value>> result;
  std::thread caller([&] { result.emplace(call(c.tool)); });
  if (c.release_while_waiting && c.takes_room) {
    while (budget->waiting() == 0) std::this_thread::sleep_for(1ms);
    others.reset();
  }
  caller.join();

  ASSERT_TRUE(result);
  if (c.release_while_waiting || !c.takes_room) {
    EXPECT_TRUE(result->has_value()) << result->error().message;
  } else {
    ASSERT_FALSE(result->has_value());
    EXPECT_EQ(result->error().code, McpError::kInternalError);
    EXPECT_EQ(result->error().message, quorlan_mcp::tools::issues::kPayloadBusyText);
  }
  EXPECT_EQ(h.tracker.requests().size(), c.tracker_requests);
  // The call's room went back as it ended.
  EXPECT_EQ(budget->in_use(), others ? others->bytes() : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    BothWays, PayloadBudget,
    testing::Values(Case{"upload served with no room free", "add_issue_attachment", false, 1, false},
                    Case{"download refused", "get_issue_attachment", false, 1},
                    Case{"download served once room is given back", "get_issue_attachment", true, 2}),
    [](const auto& param_info) {
      std::string name = param_info.param.name;
      for (char& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return name;
    });

}  // namespace
}  // namespace attachments_test
