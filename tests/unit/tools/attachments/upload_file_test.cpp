// add_issue_attachment from a local file: a path that leads nowhere and the size limit
// (-32602), the read refusing what is not a regular file (-32603), and the refusal of
// file_path over HTTP.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

#include "attachments_fixture.hpp"
#include "tools/attachment_files.hpp"
#include "tools/attachment_source.hpp"

namespace attachments_test {
namespace {

const std::string kTarget = attachments_target("P-1");

std::string path_args(std::string_view path, std::string_view extra = "") {
  quorlan_mcp::json::Value args = quorlan_mcp::json::Value::object();
  args["issue_id"] = "P-1";
  args["file_path"] = std::string(path);
  std::string text = args.dump();
  if (!extra.empty()) text.insert(text.size() - 1, "," + std::string(extra));
  return text;
}

class UploadFile : public AttachmentTools {
 protected:
  void SetUp() override {
    AttachmentTools::SetUp();
    h.tracker.on("POST", kTarget, FakeAnswer::json("[" + std::string(kTrackerAttachment) + "]"));
  }
};

// filename is ignored with a path, even one that would be refused with content; the
// file goes up under its own name and no temporary directory is made.
TEST_F(UploadFile, UploadsTheFileUnderItsOwnName) {
  const std::string path = write_file("report.txt", std::string("a\0b", 3));
  auto result = h.call_text("add_issue_attachment", path_args(path, R"("filename":"..")"));
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(*result, kPrintedList);
  auto part = single_part(h.tracker.requests().at(0));
  ASSERT_TRUE(part);
  EXPECT_EQ(part->head, R"(Content-Disposition: form-data; name="file"; filename="report.txt")");
  EXPECT_EQ(part->content, std::string("a\0b", 3));
  EXPECT_FALSE(fs::exists(tmpdir_));
}

struct Case {
  const char* name;
  std::string path;
  int code;
  std::string message;
};

TEST_F(UploadFile, RefusedFiles) {
  const std::string missing = (scratch_ / "missing.txt").string();
  const std::string dir = (scratch_ / "files").string();
  fs::create_directories(dir);
  const std::string fifo = (scratch_ / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string at_limit = write_file("limit.bin", ""), over = write_file("over.bin", "");
  ASSERT_EQ(::truncate(at_limit.c_str(), 26214400), 0);
  ASSERT_EQ(::truncate(over.c_str(), 26214401), 0);

  const Case cases[] = {
      {"Missing", missing, McpError::kInvalidParams, "cannot read " + missing + ": No such file or directory (os error 2)"},
      {"Empty", "", McpError::kInvalidParams, "cannot read : No such file or directory (os error 2)"},
      {"Nul", std::string("a\0b", 3), McpError::kInvalidParams,
       "cannot read " + std::string("a\0b", 3) + ": file name contained an unexpected NUL byte"},
      {"OverLimit", over, McpError::kInvalidParams, over + " is 26214401 bytes, which exceeds the 26214400-byte limit"},
      // Opened, then refused by the read.
      {"Directory", dir, McpError::kInternalError, "read " + dir + ": Is a directory (os error 21)"},
      // Neither blocks nor reads without end: only regular files are read.
      {"Fifo", fifo, McpError::kInternalError, "read " + fifo + ": Invalid argument (os error 22)"},
      {"DevZero", "/dev/zero", McpError::kInternalError, "read /dev/zero: Invalid argument (os error 22)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto started = std::chrono::steady_clock::now();
    expect_error(h.call_text("add_issue_attachment", path_args(c.path)), c.code, c.message);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_TRUE(h.tracker.requests().empty());
  }

  // Exactly at the limit is sent.
  ASSERT_TRUE(h.call_text("add_issue_attachment", path_args(at_limit)));
  auto part = single_part(h.tracker.requests().at(0));
  ASSERT_TRUE(part);
  EXPECT_EQ(part->content.size(), 26214400u);
}

// The file is read through the descriptor it was opened with, whatever size it
// reports: a /proc file reports 0 and is uploaded with its content.
TEST_F(UploadFile, FileReportingNoSizeIsUploadedWithItsContent) {
  ASSERT_TRUE(h.call_text("add_issue_attachment", path_args("/proc/self/status")));
  auto part = single_part(h.tracker.requests().at(0));
  ASSERT_TRUE(part);
  EXPECT_EQ(part->head, R"(Content-Disposition: form-data; name="file"; filename="status")");
  EXPECT_TRUE(part->content.starts_with("Name:")) << part->content.substr(0, 40);
}

// The limit holds for the size a file reports and for the bytes it turns out to have.
TEST_F(UploadFile, ReadStopsOneByteBeyondTheLimit) {
  namespace att = quorlan_mcp::tools::attachments;
  using Kind = att::LocalReadFailure::Kind;
  const std::string hundred = write_file("hundred.bin", std::string(100, 'h'));
  struct Limit {
    std::string path;
    std::uint64_t max;
    std::optional<Kind> failure;
    std::uint64_t size;  // the reported size, or the bytes read
  } cases[] = {
      {hundred, 100, std::nullopt, 100},
      {hundred, 99, Kind::TooLarge, 100},
      {"/proc/self/status", 10, Kind::TooLarge, 11},
      {"/proc/self/status", 1 << 20, std::nullopt, 0},
  };
  for (const Limit& c : cases) {
    SCOPED_TRACE(c.path + " max " + std::to_string(c.max));
    const auto read = att::read_local_file(c.path, c.max);
    if (!c.failure) {
      ASSERT_TRUE(read) << read.error().reason;
      if (c.size > 0) {
        EXPECT_EQ(read->size(), c.size);
      }
      EXPECT_FALSE(read->empty());
      continue;
    }
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind, *c.failure);
    EXPECT_EQ(read.error().size, c.size);
  }
}

TEST_F(UploadFile, UnreadableFileFailsInTheUpload) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
  const std::string path = write_file("secret.txt", "x");
  fs::permissions(path, fs::perms::none);
  expect_error(h.call_text("add_issue_attachment", path_args(path)), McpError::kInternalError,
               "read " + path + ": Permission denied (os error 13)");
  EXPECT_TRUE(h.tracker.requests().empty());
}

// Over HTTP a path would name a file of the service's machine: refused (after the
// client is resolved, so an unauthenticated call gets the resolution error first).
TEST(UploadSource, FilePathIsRefusedOverHttp) {
  namespace att = quorlan_mcp::tools::attachments;
  quorlan_mcp::tools::issues::AddAttachmentArgs path_only;
  path_only.issue_id = "P-1";
  path_only.file_path = "/etc/passwd";
  auto refused = att::choose_upload_source(path_only, att::Transport::Http);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, McpError::kInvalidParams);
  EXPECT_NE(refused.error().message.find("file_path"), std::string::npos);
  EXPECT_NE(refused.error().message.find("HTTP"), std::string::npos);

  auto on_stdio = att::choose_upload_source(path_only, att::Transport::Stdio);
  ASSERT_TRUE(on_stdio.has_value());
  EXPECT_EQ(std::get<att::LocalFile>(*on_stdio).path, "/etc/passwd");

  quorlan_mcp::tools::issues::AddAttachmentArgs content;
  content.issue_id = "P-1";
  content.content = quorlan_mcp::json::Text("aGk=");
  content.filename = "d/hi.txt";
  auto checked = att::choose_upload_source(content, att::Transport::Http);
  ASSERT_TRUE(checked.has_value());
  EXPECT_EQ(std::get<att::Base64Content>(*checked).size, 2u);
  EXPECT_EQ(std::get<att::Base64Content>(*checked).file_name, "hi.txt");

  // The neither/both checks come before the transport's.
  quorlan_mcp::tools::issues::AddAttachmentArgs both;
  both.issue_id = "P-1";
  both.file_path = "x";
  both.content = quorlan_mcp::json::Text("");
  EXPECT_EQ(att::choose_upload_source(both, att::Transport::Http).error().message,
            "provide either file_path or content, not both");
}

}  // namespace
}  // namespace attachments_test
