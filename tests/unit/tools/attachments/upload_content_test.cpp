// add_issue_attachment from base64 content: the checks and their order, strict
// decoding, the size limit, and the private upload directory that exists only while
// the upload is in flight.
#include <sys/stat.h>

#include <string>
#include <vector>

#include "attachments_fixture.hpp"
#include "support/run_sync.hpp"

namespace attachments_test {
namespace {

namespace json = quorlan_mcp::json;

const std::string kTarget = attachments_target("P-1");

class UploadContent : public AttachmentTools {
 protected:
  void SetUp() override {
    AttachmentTools::SetUp();
    h.tracker.on("POST", kTarget, FakeAnswer::json("[" + std::string(kTrackerAttachment) + "]"));
  }

  // Uploads one small file and gives the counter value its directory carried.
  std::uint64_t upload_once() {
    const std::size_t before = seen().size();
    auto result = h.call_text("add_issue_attachment", content_args("eA==", "x.txt"));
    EXPECT_TRUE(result.has_value()) << result.error().message;
    const auto dirs = seen();
    EXPECT_EQ(dirs.size(), before + 1);
    return sequence_of(dirs.back().name).value_or(~0ull);
  }
};

TEST_F(UploadContent, UploadsTheDecodedBytesUnderTheRequestedName) {
  // "hello" as five bytes.
  auto result = h.call_text("add_issue_attachment", content_args("aGVsbG8=", "reports/2024/a.txt"));
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(*result, kPrintedList);

  const auto requests = h.tracker.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, kTarget);
  auto part = single_part(requests[0]);
  ASSERT_TRUE(part) << requests[0].body;
  EXPECT_EQ(part->head, R"(Content-Disposition: form-data; name="file"; filename="a.txt")");
  EXPECT_EQ(part->content, "hello");
}

// While the tracker has the upload, TMPDIR holds exactly one new directory, open to
// the owner only, named after this process and the counter, holding the one file;
// afterwards nothing is left, whether the tracker took the upload or not.
TEST_F(UploadContent, UploadDirectoryExistsOnlyDuringTheUpload) {
  ASSERT_TRUE(h.call_text("add_issue_attachment", content_args("aGVsbG8=", "a.txt")));
  h.tracker.on("POST", kTarget, FakeAnswer::json(R"({"error":"boom"})", 500));
  expect_error(h.call_text("add_issue_attachment", content_args("aGVsbG8=", "b.txt")), McpError::kInternalError,
               "HTTP 500 from " + h.url(kTarget) + R"(: {"error":"boom"})");

  const auto dirs = seen();
  ASSERT_EQ(dirs.size(), 2u);
  const std::vector<std::string> names[] = {{"a.txt"}, {"b.txt"}};
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(dirs[i].name);
    EXPECT_TRUE(sequence_of(dirs[i].name).has_value());
    EXPECT_EQ(dirs[i].perms, fs::perms::owner_all);
    EXPECT_EQ(dirs[i].files, names[i]);
    EXPECT_EQ(dirs[i].content, "hello");
  }
  EXPECT_EQ(*sequence_of(dirs[1].name), *sequence_of(dirs[0].name) + 1);
  EXPECT_TRUE(fs::is_directory(tmpdir_));
  EXPECT_TRUE(entries(tmpdir_).empty());
}

TEST_F(UploadContent, FileNameIsTheFinalComponentOfFilename) {
  const std::pair<const char*, const char*> cases[] = {
      {"../../x.log", "x.log"}, {"logs/", "logs"}, {"a/./", "a"}, {"a//b.txt", "b.txt"}, {"plain.bin", "plain.bin"}};
  for (const auto& [filename, expected] : cases) {
    SCOPED_TRACE(filename);
    h.tracker.clear_requests();
    ASSERT_TRUE(h.call_text("add_issue_attachment", content_args("eA==", filename)));
    auto part = single_part(h.tracker.requests().at(0));
    ASSERT_TRUE(part);
    EXPECT_EQ(part->head, std::string(R"(Content-Disposition: form-data; name="file"; filename=")") + expected + "\"");
  }
}

// A quote, CR or LF in the name can neither end the quoted name nor start a header
// or a part of its own.
TEST_F(UploadContent, NameCannotAddHeadersOrParts) {
  ASSERT_TRUE(h.call_text("add_issue_attachment", content_args("eA==", "a\"b\r\nX-Injected: 1\r\n\r\nc.txt")));
  auto part = single_part(h.tracker.requests().at(0));
  ASSERT_TRUE(part) << h.tracker.requests().at(0).body;
  EXPECT_EQ(part->head, R"(Content-Disposition: form-data; name="file"; filename="a%22b%0D%0AX-Injected: 1%0D%0A%0D%0Ac.txt")");
  EXPECT_EQ(part->content, "x");
}

TEST_F(UploadContent, EmptyContentUploadsAnEmptyFile) {
  ASSERT_TRUE(h.call_text("add_issue_attachment", content_args("", "empty.bin")));
  auto part = single_part(h.tracker.requests().at(0));
  ASSERT_TRUE(part);
  EXPECT_EQ(part->content, "");
}

struct Refusal {
  const char* name;
  const char* arguments;
  const char* message;
};

// Every refusal is -32602 and comes before any file is made or request sent.
class UploadRefusals : public UploadContent, public testing::WithParamInterface<Refusal> {};

TEST_P(UploadRefusals, RefusedBeforeAnythingHappens) {
  expect_error(h.call_text("add_issue_attachment", GetParam().arguments), McpError::kInvalidParams,
               GetParam().message);
  EXPECT_TRUE(h.tracker.requests().empty());
  EXPECT_TRUE(seen().empty());
  EXPECT_FALSE(fs::exists(tmpdir_));
}

INSTANTIATE_TEST_SUITE_P(
    Checks, UploadRefusals,
    testing::Values(
        Refusal{"NoSource", R"({"issue_id":"P-1","filename":"a.txt"})", "provide a file_path or base64 content to upload"},
        Refusal{"NullSources", R"({"issue_id":"P-1","file_path":null,"content":null})",
                "provide a file_path or base64 content to upload"},
        Refusal{"BothSources", R"({"issue_id":"P-1","file_path":"","content":"","filename":".."})",
                "provide either file_path or content, not both"},
        Refusal{"NoFilename", R"({"issue_id":"P-1","content":"%%%"})",
                "filename is required when uploading base64 content"},
        Refusal{"DotDot", R"({"issue_id":"P-1","content":"%%%","filename":".."})", "filename is not a valid file name"},
        Refusal{"Dot", R"({"issue_id":"P-1","content":"","filename":"."})", "filename is not a valid file name"},
        Refusal{"Root", R"({"issue_id":"P-1","content":"","filename":"/"})", "filename is not a valid file name"},
        Refusal{"Empty", R"({"issue_id":"P-1","content":"","filename":""})", "filename is not a valid file name"},
        Refusal{"EndsInDotDot", R"({"issue_id":"P-1","content":"","filename":"a/.."})",
                "filename is not a valid file name"},
        // Base64: strict alphabet, no white space, canonical padding, clean last bits.
        Refusal{"LineBreak", R"({"issue_id":"P-1","content":"aGVs\nbG8=","filename":"a"})",
                "content is not valid base64: Invalid symbol 10, offset 4."},
        Refusal{"TrailingLineBreak", R"({"issue_id":"P-1","content":"aGVsbG8=\n","filename":"a"})",
                "content is not valid base64: Invalid symbol 10, offset 8."},
        Refusal{"BadSymbol", R"({"issue_id":"P-1","content":"aGVs*G8=","filename":"a"})",
                "content is not valid base64: Invalid symbol 42, offset 4."},
        Refusal{"UrlSafeSymbol", R"({"issue_id":"P-1","content":"-_8=","filename":"a"})",
                "content is not valid base64: Invalid symbol 45, offset 0."},
        Refusal{"NonAscii", R"({"issue_id":"P-1","content":"aGVs\u00e9G8=","filename":"a"})",
                "content is not valid base64: Invalid symbol 195, offset 4."},
        Refusal{"PaddingInside", R"({"issue_id":"P-1","content":"aG==bG8=","filename":"a"})",
                "content is not valid base64: Invalid symbol 61, offset 2."},
        Refusal{"ExtraPadding", R"({"issue_id":"P-1","content":"aGVsbG8==","filename":"a"})",
                "content is not valid base64: Invalid symbol 61, offset 7."},
        Refusal{"PaddingTooEarly", R"({"issue_id":"P-1","content":"aGVsb===","filename":"a"})",
                "content is not valid base64: Invalid symbol 61, offset 5."},
        Refusal{"SymbolAfterPadding", R"({"issue_id":"P-1","content":"aGVsbG=x","filename":"a"})",
                "content is not valid base64: Invalid symbol 61, offset 6."},
        Refusal{"MissingPadding", R"({"issue_id":"P-1","content":"aGVsbG8","filename":"a"})",
                "content is not valid base64: Invalid padding"},
        Refusal{"HalfPadding", R"({"issue_id":"P-1","content":"aGVsbA=","filename":"a"})",
                "content is not valid base64: Invalid padding"},
        Refusal{"LoneSymbol", R"({"issue_id":"P-1","content":"aGVsb","filename":"a"})",
                "content is not valid base64: Invalid input length: 5"},
        Refusal{"TrailingBits", R"({"issue_id":"P-1","content":"aGVsbG9=","filename":"a"})",
                "content is not valid base64: Invalid last symbol 57, offset 6."},
        Refusal{"TrailingBitsOneByte", R"({"issue_id":"P-1","content":"aB==","filename":"a"})",
                "content is not valid base64: Invalid last symbol 66, offset 1."}),
    [](const testing::TestParamInfo<Refusal>& param_info) { return std::string(param_info.param.name); });

// 26214400 bytes pass and 26214401 are refused (all zero bytes, so the base64 text
// is "A"s and a padded last group).
TEST_F(UploadContent, SizeLimitBoundary) {
  const std::size_t full_groups = 26214400 / 3;  // 26214399 bytes
  const std::string body(full_groups * 4, 'A');

  expect_error(h.call_text("add_issue_attachment", content_args(body + "AAA=", "big.bin")), McpError::kInvalidParams,
               "attachment is 26214401 bytes, which exceeds the 26214400-byte limit");
  EXPECT_TRUE(h.tracker.requests().empty());

  ASSERT_TRUE(h.call_text("add_issue_attachment", content_args(body + "AA==", "big.bin")));
  const auto requests = h.tracker.requests();
  ASSERT_EQ(requests.size(), 1u);
  auto part = single_part(requests[0]);
  ASSERT_TRUE(part);
  EXPECT_EQ(part->content.size(), 26214400u);
  EXPECT_EQ(part->content.find_first_not_of('\0'), std::string::npos);
}

// A name already taken (left by an earlier process with this id) is never reused:
// the upload fails with the system's text and the stranger's directory stays as it
// was; a refused upload takes no number, a failed one does.
TEST_F(UploadContent, ExistingDirectoryIsNeverReused) {
  const std::uint64_t first = upload_once();
  const fs::path taken = tmpdir_ / ("qnmcp-attach-" + std::to_string(::getpid()) + "-" + std::to_string(first + 1));
  fs::create_directories(taken);
  std::ofstream(taken / "a.txt") << "someone else's";
  h.tracker.clear_requests();

  expect_error(h.call_text("add_issue_attachment", content_args("aGVsbG8=", "a.txt")), McpError::kInternalError,
               "File exists (os error 17)");
  EXPECT_TRUE(h.tracker.requests().empty());
  EXPECT_EQ(entries(taken), std::vector<std::string>{"a.txt"});

  expect_error(h.call_text("add_issue_attachment", content_args("aGVsbG8", "a.txt")), McpError::kInvalidParams,
               "content is not valid base64: Invalid padding");
  fs::remove_all(taken);
  EXPECT_EQ(upload_once(), first + 2);
}

// A file that cannot be written sends nothing, and the directory made for it goes.
TEST_F(UploadContent, FailedWriteRemovesTheDirectory) {
  const std::pair<std::string, std::string> cases[] = {
      {std::string(300, 'n'), "File name too long (os error 36)"},
      {std::string("a\0b", 3), "file name contained an unexpected NUL byte"},
  };
  for (const auto& [filename, message] : cases) {
    SCOPED_TRACE(message);
    expect_error(h.call_text("add_issue_attachment", content_args("aGVsbG8=", filename)), McpError::kInternalError,
                 message);
    EXPECT_TRUE(h.tracker.requests().empty());
    EXPECT_TRUE(entries(tmpdir_).empty());
  }
}

// Missing parents of the upload directory are made; a TMPDIR that cannot hold it
// fails with the text of the mkdir that failed, and nothing is sent.
TEST_F(UploadContent, TempDirectoryParents) {
  std::ofstream(scratch_ / "plain") << "x";
  const std::pair<fs::path, std::string> cases[] = {
      {scratch_ / "deep" / "er" / "tmp", ""},
      {scratch_ / "plain", "File exists (os error 17)"},
      {scratch_ / "plain" / "sub", "Not a directory (os error 20)"},
  };
  for (const auto& [tmpdir, message] : cases) {
    SCOPED_TRACE(tmpdir);
    h.tracker.clear_requests();
    ::setenv("TMPDIR", tmpdir.c_str(), 1);
    auto result = h.call_text("add_issue_attachment", content_args("aGVsbG8=", "a.txt"));
    if (message.empty()) {
      ASSERT_TRUE(result.has_value()) << result.error().message;
      EXPECT_EQ(h.tracker.requests().size(), 1u);
      EXPECT_TRUE(fs::is_directory(tmpdir));
      EXPECT_TRUE(entries(tmpdir).empty());
    } else {
      expect_error(result, McpError::kInternalError, message);
      EXPECT_TRUE(h.tracker.requests().empty());
    }
  }
}

// A call cancelled before its upload sends nothing; one cancelled while the tracker
// has it still finishes the request. Either way the directory and file are gone when
// the handler returns.
TEST_F(UploadContent, CancelledUploadLeavesNothingBehind) {
  json::Value params = json::Value::object();
  params["name"] = "add_issue_attachment";
  params["arguments"] = *json::parse(content_args("aGVsbG8=", "a.txt"));

  quorlan_mcp::mcp::CallContext cancelled;
  cancelled.cancelled->store(true);
  EXPECT_FALSE(quorlan_test::run_sync(h.server.call_tool(params, cancelled)).has_value());
  EXPECT_TRUE(h.tracker.requests().empty());
  EXPECT_TRUE(entries(tmpdir_).empty());

  quorlan_mcp::mcp::CallContext in_flight;
  h.tracker.on_request([flag = in_flight.cancelled](const quorlan_test::RecordedRequest&) { flag->store(true); });
  (void)quorlan_test::run_sync(h.server.call_tool(params, in_flight));
  EXPECT_EQ(h.tracker.requests().size(), 1u);
  EXPECT_TRUE(entries(tmpdir_).empty());
}

// TMPDIR set but empty: the directory is made in the working directory.
TEST_F(UploadContent, EmptyTmpdirMeansTheWorkingDirectory) {
  const fs::path old_cwd = fs::current_path();
  tmpdir_ = scratch_ / "cwd";
  fs::create_directories(tmpdir_);
  fs::current_path(tmpdir_);
  ::setenv("TMPDIR", "", 1);
  auto result = h.call_text("add_issue_attachment", content_args("aGVsbG8=", "a.txt"));
  fs::current_path(old_cwd);
  ASSERT_TRUE(result.has_value()) << result.error().message;
  const auto dirs = seen();
  ASSERT_EQ(dirs.size(), 1u);
  EXPECT_TRUE(sequence_of(dirs[0].name).has_value()) << dirs[0].name;
  EXPECT_EQ(dirs[0].files, std::vector<std::string>{"a.txt"});
  EXPECT_TRUE(entries(tmpdir_).empty());
}

}  // namespace
}  // namespace attachments_test
