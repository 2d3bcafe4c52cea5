// The attachment tools through a Server given a blocking executor: the file steps of
// add_issue_attachment run there, off the event loop that runs the call, with the same
// outcome as in place, and the upload directory is gone when the call returns; so does
// the decoding of large base64 content (small content is decoded in place); so does
// the encoding of a download, whose text is the same either way, and the printing of a
// large result.
#include <cstddef>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "attachments_fixture.hpp"
#include "server/server.hpp"
#include "support/run_sync.hpp"
#include "support/counting_thread.hpp"

namespace attachments_test {
namespace {

using quorlan_test::CountingThread;

namespace asio = boost::asio;
namespace json = quorlan_mcp::json;

const std::string kTarget = attachments_target("P-1");


struct Case {
  const char* name;
  std::string arguments;  // with "{file}" for a local file holding "data"
  bool cancelled;
  std::optional<std::string> error;  // -32603 with this text, else the printed list
  std::string uploaded;              // the part's content, when an upload is sent
  std::size_t blocking_steps;        // functions run on the blocking thread
  int code = McpError::kInternalError;
};

// Base64 text of more than 1 MiB, of `groups` times "aaa".
std::string large_content(std::size_t groups) {
  std::string text;
  for (std::size_t i = 0; i < groups; ++i) text += "YWFh";
  return text;
}

class UploadOnBlockingExecutor : public AttachmentTools {
 protected:
  void SetUp() override {
    AttachmentTools::SetUp();
    h.tracker.on("POST", kTarget, FakeAnswer::json("[" + std::string(kTrackerAttachment) + "]"));
  }
};

TEST_F(UploadOnBlockingExecutor, FileStepsRunOffTheLoopWithTheSameOutcome) {
  const std::string file = write_file("f.txt", "data");
  constexpr std::size_t kGroups = 300'000;
  const std::string large = large_content(kGroups);
  const Case cases[] = {
      // Staging (the write), then the removal after the upload.
      {"Content", R"({"issue_id":"P-1","content":"aGVsbG8=","filename":"a.txt"})", false, std::nullopt, "hello", 2},
      {"ContentWriteFails",
       R"({"issue_id":"P-1","content":"aGVsbG8=","filename":")" + std::string(300, 'n') + R"("})", false,
       "File name too long (os error 36)", "", 1},
      {"ContentCancelled", R"({"issue_id":"P-1","content":"aGVsbG8=","filename":"a.txt"})", true,
       "request cancelled", "", 2},
      // The size look-up that takes room for the bytes, then the read.
      {"LocalFile", R"({"issue_id":"P-1","file_path":"{file}"})", false, std::nullopt, "data", 2},
      // The decoding, then the staging and the removal.
      {"LargeContent", R"({"issue_id":"P-1","content":")" + large + R"(","filename":"a.txt"})", false,
       std::nullopt, std::string(3 * kGroups, 'a'), 3},
      // The decoding alone, which fails with the text it has in place.
      {"LargeContentNotBase64", R"({"issue_id":"P-1","content":"YWF!)" + large.substr(4) + R"(","filename":"a.txt"})",
       false, "content is not valid base64: Invalid symbol 33, offset 3.", "", 1, McpError::kInvalidParams},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    h.tracker.clear_requests();
    std::string arguments = c.arguments;
    if (const auto at = arguments.find("{file}"); at != std::string::npos) arguments.replace(at, 6, file);
    json::Value params = json::Value::object();
    params["name"] = "add_issue_attachment";
    params["arguments"] = *json::parse(arguments);
    quorlan_mcp::mcp::CallContext context;
    context.cancelled->store(c.cancelled);

    CountingThread blocking;
    const quorlan_mcp::server::Server server(quorlan_mcp::server::shared_client(h.client), blocking.executor());
    // The call's own loop runs on this thread.
    auto result = quorlan_test::run_sync(server.call_tool(params, context));
    EXPECT_TRUE(entries(tmpdir_).empty());
    EXPECT_EQ(blocking.finish(), c.blocking_steps);

    const auto requests = h.tracker.requests();
    if (c.error) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().code, c.code);
      EXPECT_EQ(result.error().message, *c.error);
      EXPECT_TRUE(requests.empty());
      continue;
    }
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ((*result)["content"][0]["text"].get<std::string>(), kPrintedList);
    ASSERT_EQ(requests.size(), 1u);
    auto part = single_part(requests[0]);
    ASSERT_TRUE(part) << requests[0].body;
    EXPECT_EQ(part->content, c.uploaded);
  }
}

TEST(DownloadOnBlockingExecutor, EncodingRunsOffTheLoopWithTheSameText) {
  quorlan_test::ToolHarness h;
  h.tracker.on("GET", kTarget, FakeAnswer::json("[" + std::string(kTrackerAttachment) + "]"));
  FakeAnswer bytes = FakeAnswer::text(200, std::string("\xff\0hello", 7));
  bytes.content_type = "application/octet-stream";
  h.tracker.on("GET", "/api/files/8-1?sign=s", bytes);
  json::Value params = json::Value::object();
  params["name"] = "get_issue_attachment";
  params["arguments"] = json::Value{{"issue_id", "P-1"}, {"attachment_id", "8-1"}};

  for (const bool pool : {true, false}) {
    SCOPED_TRACE(pool ? "on the blocking executor" : "in place");
    CountingThread blocking;
    const quorlan_mcp::server::Server server(quorlan_mcp::server::shared_client(h.client),
                                             pool ? blocking.executor() : asio::any_io_executor());
    // The call's own loop runs on this thread; the blocking thread runs nothing else.
    auto result = quorlan_test::run_sync(server.call_tool(params, quorlan_mcp::mcp::CallContext{}));
    EXPECT_EQ(blocking.finish(), pool ? 1u : 0u);
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ((*result)["content"][0]["text"].get<std::string>(), kPrintedDownload);
  }
}

// A result that prints to more than a quarter of a MiB is printed on the blocking
// executor, with the same text as in place; a small one is printed in place.
TEST(ResultsOnBlockingExecutor, LargeOnesArePrintedOffTheLoopWithTheSameText) {
  struct ListCase {
    const char* name;
    std::size_t attachments;
    std::size_t blocking_steps;
  };
  const ListCase cases[] = {{"Small", 1, 0}, {"Large", 2'000, 1}};
  for (const ListCase& c : cases) {
    SCOPED_TRACE(c.name);
    quorlan_test::ToolHarness h;
    std::string list = "[";
    for (std::size_t i = 0; i < c.attachments; ++i) list += (i ? "," : "") + std::string(kTrackerAttachment);
    h.tracker.on("GET", kTarget, FakeAnswer::json(list + "]"));
    json::Value params = json::Value::object();
    params["name"] = "list_issue_attachments";
    params["arguments"] = json::Value{{"issue_id", "P-1"}};

    std::optional<std::string> in_place;
    for (const bool pool : {false, true}) {
      CountingThread blocking;
      const quorlan_mcp::server::Server server(quorlan_mcp::server::shared_client(h.client),
                                               pool ? blocking.executor() : asio::any_io_executor());
      auto result = quorlan_test::run_sync(server.call_tool(params, quorlan_mcp::mcp::CallContext{}));
      EXPECT_EQ(blocking.finish(), pool ? c.blocking_steps : 0u);
      ASSERT_TRUE(result.has_value()) << result.error().message;
      const std::string text = (*result)["content"][0]["text"].get<std::string>();
      if (!in_place) {
        in_place = text;
        EXPECT_EQ(text.size() > 256 * 1024, c.blocking_steps > 0) << text.size();
      } else {
        EXPECT_EQ(text, *in_place);
      }
    }
  }
}

}  // namespace
}  // namespace attachments_test
