// get_issue_attachment downloads no more than the upload limit: a listed size over it
// is refused before any download, and a body that turns out longer than the limit is
// dropped as soon as it passes it.
#include <cctype>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "attachments_fixture.hpp"
#include "common/json/value.hpp"
#include "common/base64.hpp"

namespace attachments_test {
namespace {

constexpr std::uint64_t kLimit = 26'214'400;
const std::string kList = attachments_target("P-1");
const std::string kFile = "/api/files/8-1?sign=s";
constexpr std::string_view kArgs = R"({"issue_id":"P-1","attachment_id":"8-1"})";

std::string listed_with_size(std::uint64_t size) {
  return R"([{"id":"8-1","name":"big.bin","url":")" + kFile + R"(","size":)" + std::to_string(size) + "}]";
}

using Fault = FakeAnswer::Fault;

const std::string kListedTooLarge =
    "attachment 8-1 is 26214401 bytes, which exceeds the 26214400-byte download limit";
const std::string kReadTooLarge =
    "attachment 8-1 is larger than the 26214400-byte download limit; the download was stopped";

struct Case {
  const char* name;
  std::uint64_t listed_size;
  std::uint64_t file_size;
  Fault fault;
  std::string error;  // empty: the download succeeds
  std::size_t requests;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

const std::vector<Case> kCases = {
    {"listed over the limit", kLimit + 1, 10, Fault::None, kListedTooLarge, 1},
    {"listed small, sent one byte over", 5, kLimit + 1, Fault::None, kReadTooLarge, 2},
    // Half of the body already passes the limit, then the tracker stalls: only a
    // client that stops reading at the limit answers before its time-out.
    {"listed small, sent far more", 5, 2 * kLimit + 2, Fault::StallInBody, kReadTooLarge, 2},
    {"listed and sent at the limit", kLimit, kLimit, Fault::None, "", 2},
    {"listed at the limit, sent one byte over", kLimit, kLimit + 1, Fault::None, kReadTooLarge, 2},
};

class DownloadLimit : public AttachmentTools, public testing::WithParamInterface<Case> {};

TEST_P(DownloadLimit, HoldsDownloadsToTheUploadLimit) {
  const Case& c = GetParam();
  h.tracker.on("GET", kList, FakeAnswer::json(listed_with_size(c.listed_size)));
  FakeAnswer file = FakeAnswer::text(200, std::string(c.file_size, 'z'));
  file.content_type = "application/octet-stream";
  file.fault = c.fault;
  h.tracker.on("GET", kFile, file);

  auto result = h.call_text("get_issue_attachment", kArgs);
  EXPECT_EQ(h.tracker.requests().size(), c.requests);
  if (!c.error.empty()) {
    expect_error(result, McpError::kInternalError, c.error);
    return;
  }
  ASSERT_TRUE(result.has_value()) << result.error().message;
  auto printed = quorlan_mcp::json::parse(*result);
  ASSERT_TRUE(printed.has_value());
  EXPECT_EQ(printed->at("size"), c.listed_size);
  EXPECT_TRUE(printed->at("content_base64") == quorlan_mcp::common::base64_encode(file.body));
}

std::string case_name(const testing::TestParamInfo<Case>& info) {
  std::string name;
  for (const char ch : std::string(info.param.name)) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(Attachments, DownloadLimit, testing::ValuesIn(kCases), case_name);

}  // namespace
}  // namespace attachments_test
