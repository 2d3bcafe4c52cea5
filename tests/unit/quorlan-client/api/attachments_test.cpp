// Listing and uploading attachments against the fake tracker; the upload's local
// file rules.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "api_fixture.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace quorlan_client;
using api_test::FakeAnswer;
using api_test::run_sync;
namespace fs = std::filesystem;

// Every attachment request carries this projection after the encoded issue path.
const std::string kFields = "?fields=id,name,url,size,mimeType,created,author(login,fullName)";
const std::string kAttachments = "/api/issues/P-1/attachments" + kFields;

class Attachments : public api_test::TrackerTest {
 protected:
  quorlan_test::TempDir dir{"upload"};
};

TEST_F(Attachments, ListReadsTheWholeList) {
  // The id "P 1" reaches the tracker as P%201. The second entry has only an id, so name and size
  // may be absent without a decode error.
  tracker.on("GET", "/api/issues/P%201/attachments" + kFields,
             FakeAnswer::json(R"([{"id":"8-1","name":"a.txt","size":3},{"id":"8-2"}])"));
  auto list = run_sync(list_attachments(*client, "P 1"));
  ASSERT_TRUE(list) << list.error().to_string();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].name, "a.txt");
  EXPECT_EQ((*list)[0].size, 3);

  tracker.on("GET", kAttachments, FakeAnswer::json("[]"));
  auto empty = run_sync(list_attachments(*client, "P-1"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST_F(Attachments, ListFailures) {
  tracker.on("GET", kAttachments, FakeAnswer::json(R"({"error":"no issue"})", 404));
  auto missing = run_sync(list_attachments(*client, "P-1"));
  ASSERT_FALSE(missing);
  // A 404 is reported after a single request, with the status, the full URL and the body in the
  // text.
  EXPECT_EQ(missing.error().to_string(), "HTTP 404 from " + url(kAttachments) + R"(: {"error":"no issue"})");
  EXPECT_EQ(tracker.requests().size(), 1u);

  tracker.on("GET", kAttachments, FakeAnswer::json(R"([{"name":"x"}])"));
  auto bad = run_sync(list_attachments(*client, "P-1"));
  ASSERT_FALSE(bad);
  // Only the prefix is fixed; the column in the message is left open.
  EXPECT_TRUE(bad.error().to_string().starts_with("decode response from " + url(kAttachments) +
                                                  ": missing field `id` at line 1 column "))
      << bad.error().to_string();
}

// The form as the tracker receives it: one part named "file", the final path
// component as its file name, the bytes unchanged and no type of its own.
TEST_F(Attachments, UploadSendsOneFilePart) {
  tracker.on("POST", "/api/issues/P%201/attachments" + kFields,
             FakeAnswer::json(R"([{"id":"8-9","name":"b.txt","size":5}])"));
  // The NUL and CR LF bytes show that the body is sent byte for byte.
  const std::string content = std::string("a\0b\r\n", 5);
  const std::string path = dir.write("nested/deeper/b.txt", content);

  auto created = run_sync(upload_attachment(*client, "P 1", path));
  ASSERT_TRUE(created) << created.error().to_string();
  ASSERT_EQ(created->size(), 1u);
  EXPECT_EQ((*created)[0].id, "8-9");

  ASSERT_EQ(tracker.requests().size(), 1u);
  // The list is held in a local, so `request` refers into it rather than into a temporary.
  const auto requests = tracker.requests();
  const auto& request = requests[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.header("Authorization"), "Bearer tok");
  EXPECT_EQ(request.header("Accept"), "application/json");
  const std::string type = request.header("Content-Type").value_or("");
  const std::string prefix = "multipart/form-data; boundary=";
  ASSERT_TRUE(type.starts_with(prefix)) << type;
  // The boundary is whatever follows the prefix, and the expected body is rebuilt from it.
  const std::string boundary = type.substr(prefix.size());
  EXPECT_EQ(request.body, "--" + boundary +
                              "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"b.txt\"\r\n\r\n" +
                              content + "\r\n--" + boundary + "--\r\n");
}

TEST_F(Attachments, UploadOfEmptyFileSendsEmptyPart) {
  tracker.on("POST", kAttachments, FakeAnswer::json(R"([{"id":"8-1"}])"));
  ASSERT_TRUE(run_sync(upload_attachment(*client, "P-1", dir.write("empty.bin", ""))));
  const std::string body = tracker.requests().at(0).body;
  // For an empty file, the blank line after the headers is followed directly by the closing CR LF
  // and boundary.
  EXPECT_NE(body.find("filename=\"empty.bin\"\r\n\r\n\r\n--"), std::string::npos) << body;
}

// The read stops at the size measured when the file was opened: a regular file that
// reports size 0 but has content (as /proc files do) is sent empty, just as a file
// that grows while it is read is cut at its first size.
TEST_F(Attachments, UploadReadsNoMoreThanTheMeasuredSize) {
  tracker.on("POST", kAttachments, FakeAnswer::json(R"([{"id":"8-1"}])"));
  ASSERT_TRUE(run_sync(upload_attachment(*client, "P-1", "/proc/self/status")));
  const std::string body = tracker.requests().at(0).body;
  EXPECT_NE(body.find("filename=\"status\"\r\n\r\n\r\n--"), std::string::npos) << body;
}

TEST_F(Attachments, UploadFileNameIsTheFinalComponent) {
  tracker.on("POST", kAttachments, FakeAnswer::json("[]"));
  dir.write("a/b.txt", "x");
  const std::string base = dir.path().string();
  // Dot segments and doubled slashes in the path must not change the file name that is sent.
  const std::string cases[] = {base + "/a/./b.txt", base + "//a//b.txt", base + "/./a/b.txt"};
  for (const std::string& path : cases) {
    // Cleared each round, so at(0) is this round's upload.
    tracker.clear_requests();
    auto sent = run_sync(upload_attachment(*client, "P-1", path));
    ASSERT_TRUE(sent) << path << ": " << sent.error().to_string();
    EXPECT_NE(tracker.requests().at(0).body.find("filename=\"b.txt\""), std::string::npos) << path;
  }
}

TEST(UploadFileName, Components) {
  struct Case {
    std::string path;
    std::optional<std::string> name;
  };
  // Trailing slashes and a trailing "." are dropped. Empty, root-only and "." paths, and any path
  // ending in "..", give no name. "..." and dotfiles are ordinary names.
  const Case cases[] = {
      {"b.txt", "b.txt"},        {"a/b.txt", "b.txt"},   {"a/./b.txt", "b.txt"}, {"a//b.txt", "b.txt"},
      {"a/b.txt//", "b.txt"},    {"a/b.txt/.", "b.txt"}, {"/b.txt", "b.txt"},    {"./b", "b"},
      {"", std::nullopt},        {"/", std::nullopt},    {"//", std::nullopt},   {".", std::nullopt},
      {"./", std::nullopt},      {"..", std::nullopt},   {"a/..", std::nullopt}, {"a/../", std::nullopt},
      {"/..", std::nullopt},     {"...", "..."},         {".hidden", ".hidden"},
  };
  for (const Case& c : cases) EXPECT_EQ(upload_file_name(c.path), c.name) << "'" << c.path << "'";
}

TEST_F(Attachments, UnreadableLocalFilesSendNothing) {
  const std::string missing = (dir.path() / "missing.txt").string();
  const std::string fifo = (dir.path() / "pipe").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A real file's path followed by a NUL and ".txt", so the failure comes from the name itself and
  // not from a missing file.
  const std::string with_nul = dir.write("real.txt", "x") + std::string("\0.txt", 5);
  struct Case {
    std::string path;
    std::string error;
  };
  const Case cases[] = {
      {missing, "read " + missing + ": No such file or directory (os error 2)"},
      {dir.path().string(), "read " + dir.path().string() + ": Is a directory (os error 21)"},
      {with_nul, "read " + with_nul + ": file name contained an unexpected NUL byte"},
      // Devices and pipes are refused before any byte is read: /dev/zero reports size
      // 0 and never ends, a pipe without a writer would block.
      {"/dev/zero", "read /dev/zero: Invalid argument (os error 22)"},
      {fifo, "read " + fifo + ": Invalid argument (os error 22)"},
  };
  for (const Case& c : cases) {
    // The time bound shows that no case blocks, such as on the pipe or on /dev/zero.
    const auto started = std::chrono::steady_clock::now();
    auto sent = run_sync(upload_attachment(*client, "P-1", c.path));
    ASSERT_FALSE(sent) << c.path;
    EXPECT_EQ(sent.error().to_string(), c.error);
    // Local failures are plain Message errors, not client errors.
    EXPECT_NE(sent.error().as<ApiError::Message>(), nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2)) << c.path;
  }
  // None of the local failures reached the tracker.
  EXPECT_TRUE(tracker.requests().empty());
}

TEST_F(Attachments, UploadAnswers) {
  const std::string path = dir.write("a.txt", "abc");
  // A 500 answer to the upload is reported after one request.
  tracker.on("POST", kAttachments, FakeAnswer::text(500, "disk full"));
  auto failed = run_sync(upload_attachment(*client, "P-1", path));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "HTTP 500 from " + url(kAttachments) + ": disk full");
  EXPECT_EQ(tracker.requests().size(), 1u);

  // A single object where a list is expected fails decoding, reported as a Client error wrapping a
  // Decode error.
  tracker.on("POST", kAttachments, FakeAnswer::json(R"({"id":"8-1"})"));
  auto odd = run_sync(upload_attachment(*client, "P-1", path));
  ASSERT_FALSE(odd);
  ASSERT_NE(odd.error().as<ApiError::Client>(), nullptr);
  EXPECT_NE(odd.error().as<ApiError::Client>()->error.as<ClientError::Decode>(), nullptr);
  EXPECT_TRUE(odd.error().to_string().starts_with("decode response from " + url(kAttachments) +
                                                  ": invalid type: map, expected a sequence"))
      << odd.error().to_string();
}

}  // namespace
