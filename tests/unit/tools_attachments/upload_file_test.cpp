// add_issue_attachment from a local file: metadata and size checks (-32602), the
// upload's own read refusing what is not a regular file (-32603), and the refusal of
// file_path over HTTP.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "attachments_fixture.hpp"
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
      // Passes the metadata check; the upload's read refuses it.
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
  content.content = "aGk=";
  content.filename = "d/hi.txt";
  auto decoded = att::choose_upload_source(content, att::Transport::Http);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(std::get<att::DecodedContent>(*decoded).bytes, "hi");
  EXPECT_EQ(std::get<att::DecodedContent>(*decoded).file_name, "hi.txt");

  // The neither/both checks come before the transport's.
  quorlan_mcp::tools::issues::AddAttachmentArgs both;
  both.issue_id = "P-1";
  both.file_path = "x";
  both.content = "";
  EXPECT_EQ(att::choose_upload_source(both, att::Transport::Http).error().message,
            "provide either file_path or content, not both");
}

}  // namespace
}  // namespace attachments_test
