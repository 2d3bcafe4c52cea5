// A large /mcp body waits in a spool file and is read from its mapping: an upload's
// base64 content decodes from it to the same bytes, and is refused with the same
// texts at the same offsets, as from a body held in memory; a spool that cannot take
// the body (its cap, a full disk) is a clear 503, and nothing reaches the tracker.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "common/base64.hpp"
#include "common/spool.hpp"
#include "mcp_service_fixture.hpp"

namespace quorlan_mcp::web::testing {
namespace {

constexpr std::size_t kMiB = 1024 * 1024;
const std::string kUploadTarget =
    "/api/issues/P-1/attachments?fields=id,name,url,size,mimeType,created,author(login,fullName)";

// Bytes written to spool files, and whether the disk is full.
struct Disk {
  std::atomic<std::size_t> written{0};
  std::atomic<bool> full{false};
};

std::shared_ptr<common::Spool> spool_on(const std::shared_ptr<Disk>& disk, std::uint64_t cap) {
  return common::Spool::create(std::filesystem::temp_directory_path().string(), cap,
                               [disk](int fd, const void* data, std::size_t size, off_t offset) -> ssize_t {
                                 if (disk->full) {
                                   errno = ENOSPC;
                                   return -1;
                                 }
                                 const ssize_t n = ::pwrite(fd, data, size, offset);
                                 if (n > 0) disk->written += static_cast<std::size_t>(n);
                                 return n;
                               });
}

std::string upload_call(std::string_view content) {
  json::Value params = json::Value::object();
  params["name"] = "add_issue_attachment";
  params["arguments"] = json::Value::object();
  params["arguments"]["issue_id"] = "P-1";
  params["arguments"]["content"] = std::string(content);
  params["arguments"]["filename"] = "big.bin";
  return request_message(1, "tools/call", json::to_compact(params));
}

// The content of the one file part of a multipart body.
std::string part_content(const std::string& body) {
  const std::size_t start = body.find("\r\n\r\n") + 4;
  return body.substr(start, body.rfind("\r\n--") - start);
}

// The disk under the spools of this file's tests.
const std::shared_ptr<Disk>& disk() {
  static const auto shared = std::make_shared<Disk>();
  return shared;
}

// Whether the spool holds no file, waiting a little for connections to let theirs go.
bool settles(const common::Spool& spool) {
  for (int i = 0; i < 200 && spool.files_open() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return spool.files_open() == 0 && spool.bytes_in_use() == 0;
}

class SpooledUpload : public McpServiceTest {
 protected:
  SpooledUpload() : McpServiceTest(spool_on(disk(), 64 * kMiB)) { disk()->full = false; }
};

TEST_F(SpooledUpload, DecodesAsFromMemory) {
  tracker.on("POST", kUploadTarget, quorlan_test::FakeAnswer::json("[]"));
  std::string bytes(3 * kMiB / 2, '\0');
  std::mt19937 random(5);
  for (char& c : bytes) c = static_cast<char>(random());
  const std::string good = common::base64_encode(bytes);
  const std::size_t far = 1'200'000;  // well past the first piece decoded
  const struct {
    const char* name;
    std::string content;
    std::string error;  // empty: uploaded
  } cases[] = {
      {"whole", good, ""},
      {"bad symbol far in", good.substr(0, far) + "*" + good.substr(far + 1),
       "content is not valid base64: Invalid symbol 42, offset 1200000."},
      {"missing padding", good + "QQ", "content is not valid base64: Invalid padding"},
      {"trailing bits", good + "QR==", "content is not valid base64: Invalid last symbol 82, offset " +
                                           std::to_string(good.size() + 1) + "."},
  };
  Connection connection(server.port());
  const std::string session = initialize(connection);
  ASSERT_FALSE(session.empty());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tracker.clear_requests();
    const std::size_t before = disk()->written;
    const std::string request = mcp_post(upload_call(c.content), session);
    connection.send(request);
    const auto reply = connection.read_reply();
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->status, 200);
    EXPECT_GE(disk()->written - before, request.size() - split_at_body(request).head.size());
    const json::Value answer = streamed_message(*reply);
    if (c.error.empty()) {
      EXPECT_FALSE(answer["result"]["isError"].get<bool>()) << json::to_compact(answer);
      const auto requests = tracker.requests();
      ASSERT_EQ(requests.size(), 1u);
      EXPECT_TRUE(part_content(requests[0].body) == bytes);
    } else {
      EXPECT_EQ(answer["error"]["code"], -32602) << json::to_compact(answer);
      EXPECT_EQ(answer["error"]["message"], c.error);
      EXPECT_TRUE(tracker.requests().empty());
    }
  }
  // Every spool file is closed once its request is done.
  EXPECT_TRUE(settles(*spool_));
}

class SpoolRefusal : public McpServiceTest, public ::testing::WithParamInterface<const char*> {
 protected:
  SpoolRefusal() : McpServiceTest(spool_on(disk(), std::string(GetParam()) == "cap" ? kMiB : 64 * kMiB)) {
    disk()->full = std::string(GetParam()) == "full disk";
  }
};

TEST_P(SpoolRefusal, IsAClear503) {
  tracker.on("POST", kUploadTarget, quorlan_test::FakeAnswer::json("[]"));
  Connection connection(server.port());
  const std::string session = initialize(connection);
  ASSERT_FALSE(session.empty());
  connection.send(mcp_post(upload_call(std::string(2 * kMiB, 'A')), session));
  const auto reply = connection.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 503);
  EXPECT_EQ(reply->body, http::kBodySpoolText);
  EXPECT_EQ(reply->headers.get("Retry-After"), "2");
  EXPECT_TRUE(tracker.requests().empty());
  EXPECT_TRUE(settles(*spool_));
}

INSTANTIATE_TEST_SUITE_P(Spool, SpoolRefusal, ::testing::Values("cap", "full disk"),
                         [](const ::testing::TestParamInfo<const char*>& param_info) {
                           return std::string(param_info.param) == "cap" ? "Cap" : "FullDisk";
                         });

}  // namespace
}  // namespace quorlan_mcp::web::testing
