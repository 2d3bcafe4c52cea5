#pragma once
// The attachment tools run through tools/call against the fake tracker, with TMPDIR
// pointed at a directory the test owns, so upload directories can be watched while
// an upload is in flight and checked for removal afterwards.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fakes/tool_harness.hpp"
#include "mcp/error.hpp"
#include "support/temp_dir.hpp"

namespace attachments_test {

namespace fs = std::filesystem;
using quorlan_mcp::mcp::McpError;
using quorlan_mcp::mcp::McpResult;
using quorlan_test::FakeAnswer;

inline const std::string kFields = "?fields=id,name,url,size,mimeType,created,author(login,fullName)";
inline std::string attachments_target(std::string_view encoded_issue) {
  return "/api/issues/" + std::string(encoded_issue) + "/attachments" + kFields;
}

// One attachment as the tracker sends it, and as the tools print it.
inline constexpr std::string_view kTrackerAttachment =
    R"({"id":"8-1","name":"a.txt","url":"/api/files/8-1?sign=s","size":5,"mimeType":"text/plain",)"
    R"("created":1700000000000,"author":{"login":"jo","fullName":"Jo Q"},"$type":"IssueAttachment"})";
inline constexpr std::string_view kPrintedList = R"([
  {
    "id": "8-1",
    "name": "a.txt",
    "url": "/api/files/8-1?sign=s",
    "size": 5,
    "mimeType": "text/plain",
    "created": 1700000000000,
    "author": {
      "login": "jo",
      "fullName": "Jo Q"
    }
  }
])";
// The download of that attachment, whose bytes are "\xff\0hello", as the tool prints it.
inline constexpr std::string_view kPrintedDownload = R"({
  "id": "8-1",
  "name": "a.txt",
  "url": "/api/files/8-1?sign=s",
  "size": 5,
  "mimeType": "text/plain",
  "content_base64": "/wBoZWxsbw=="
})";

// What an upload directory held when the tracker received the upload.
struct DirSeen {
  std::string name;
  fs::perms perms = fs::perms::none;
  std::vector<std::string> files;
  std::string content;  // of the first file
};

inline std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) names.push_back(entry.path().filename().string());
  return names;
}

// "qnmcp-attach-{this process}-{n}" gives n.
inline std::optional<std::uint64_t> sequence_of(std::string_view name) {
  const std::string prefix = "qnmcp-attach-" + std::to_string(::getpid()) + "-";
  if (!name.starts_with(prefix)) return std::nullopt;
  const std::string rest(name.substr(prefix.size()));
  if (rest.empty() || rest.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return std::stoull(rest);
}

class AttachmentTools : public testing::Test {
 protected:
  void SetUp() override {
    if (const char* old = std::getenv("TMPDIR")) old_tmpdir_ = old;
    // Not there yet: the upload creates it.
    tmpdir_ = scratch_ / "tmp";
    ::setenv("TMPDIR", tmpdir_.c_str(), 1);
    h.tracker.on_request([this](const quorlan_test::RecordedRequest& request) {
      if (request.method != "POST") return;
      std::lock_guard lock(seen_mutex_);
      for (const std::string& name : entries(tmpdir_)) {
        DirSeen dir{name, fs::status(tmpdir_ / name).permissions(), entries(tmpdir_ / name), {}};
        if (!dir.files.empty()) {
          std::ifstream in(tmpdir_ / name / dir.files[0], std::ios::binary);
          dir.content.assign(std::istreambuf_iterator<char>(in), {});
        }
        seen_.push_back(std::move(dir));
      }
    });
  }

  void TearDown() override {
    if (old_tmpdir_)
      ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    else
      ::unsetenv("TMPDIR");
  }

  std::vector<DirSeen> seen() {
    std::lock_guard lock(seen_mutex_);
    return seen_;
  }

  // A file under the scratch directory (outside TMPDIR).
  std::string write_file(const std::string& name, std::string_view content) {
    const fs::path path = scratch_ / "files" / name;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
  }

  // The arguments object of add_issue_attachment from content.
  static std::string content_args(std::string_view content, std::string_view filename) {
    quorlan_mcp::json::Value args = quorlan_mcp::json::Value::object();
    args["issue_id"] = "P-1";
    args["content"] = std::string(content);
    args["filename"] = std::string(filename);
    return args.dump();
  }

  // The single part's header line and content, or nullopt when the body is not one
  // file part.
  struct Part {
    std::string head;
    std::string content;
  };
  static std::optional<Part> single_part(const quorlan_test::RecordedRequest& request) {
    const std::string type = request.header("Content-Type").value_or("");
    const std::string prefix = "multipart/form-data; boundary=";
    if (!type.starts_with(prefix)) return std::nullopt;
    const std::string boundary = type.substr(prefix.size());
    const std::string open = "--" + boundary + "\r\n", close = "\r\n--" + boundary + "--\r\n";
    const std::string& body = request.body;
    if (!body.starts_with(open) || !body.ends_with(close)) return std::nullopt;
    const std::size_t head_end = body.find("\r\n\r\n", open.size());
    if (head_end == std::string::npos) return std::nullopt;
    return Part{body.substr(open.size(), head_end - open.size()),
                body.substr(head_end + 4, body.size() - close.size() - head_end - 4)};
  }

  quorlan_test::ToolHarness h;
  quorlan_test::TempDir scratch_{"attach-test"};
  fs::path tmpdir_;

 private:
  std::optional<std::string> old_tmpdir_;
  std::mutex seen_mutex_;
  std::vector<DirSeen> seen_;
};

inline void expect_error(const McpResult<std::string>& result, int code, std::string_view message) {
  ASSERT_FALSE(result.has_value()) << "unexpected success: " << *result;
  EXPECT_EQ(result.error().code, code);
  EXPECT_EQ(result.error().message, message);
  EXPECT_FALSE(result.error().data.has_value());
}

}  // namespace attachments_test
