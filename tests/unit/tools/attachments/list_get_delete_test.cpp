// list_issue_attachments, get_issue_attachment and delete_issue_attachment: their
// requests, result texts and failures; downloads only from paths on the tracker.
#include <string>

#include "attachments_fixture.hpp"
#include "common/json/value.hpp"

namespace attachments_test {
namespace {

const std::string kList = attachments_target("P-1");

// Adds nothing to AttachmentTools; it only names the suite whose tests below share the fixture's
// harness h.
class ListGetDelete : public AttachmentTools {};

TEST_F(ListGetDelete, ListPrintsTheTrackersList) {
  // The issue id "P 1" has to reach the tracker percent-encoded as P%201, since the answer is
  // registered only under that encoded target.
  h.tracker.on("GET", attachments_target("P%201"), FakeAnswer::json("[" + std::string(kTrackerAttachment) + "]"));
  auto result = h.call_text("list_issue_attachments", R"({"issue_id":"P 1"})");
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(*result, kPrintedList);

  // An empty list from the tracker prints as [] rather than failing.
  h.tracker.on("GET", kList, FakeAnswer::json("[]"));
  EXPECT_EQ(h.call_text("list_issue_attachments", R"({"issue_id":"P-1"})"), "[]");

  // A tracker error comes back as kInternalError whose text holds the status, the full URL and the
  // body unchanged.
  h.tracker.on("GET", kList, FakeAnswer::json(R"({"error":"no issue"})", 404));
  expect_error(h.call_text("list_issue_attachments", R"({"issue_id":"P-1"})"), McpError::kInternalError,
               "HTTP 404 from " + h.url(kList) + R"(: {"error":"no issue"})");
}

// The first attachment with that exact id is downloaded from base URL + its url with
// Accept */*, and returned with its bytes in base64.
TEST_F(ListGetDelete, GetDownloadsTheAttachment) {
  // The first entry's id 8-10 starts with 8-1, and the last entry repeats 8-1 with another url;
  // only the first exact match, kTrackerAttachment, may lead to the download target checked below.
  h.tracker.on("GET", kList,
               FakeAnswer::json(R"([{"id":"8-10","url":"/x"},)" + std::string(kTrackerAttachment) +
                                R"(,{"id":"8-1","url":"/second"}])"));
  // Seven bytes with 0xff and a NUL, built with an explicit length so that the bytes after the NUL
  // are kept; they test the base64 of data that is not text.
  FakeAnswer bytes = FakeAnswer::text(200, std::string("\xff\0hello", 7));
  bytes.content_type = "application/octet-stream";
  h.tracker.on("GET", "/api/files/8-1?sign=s", bytes);

  auto result = h.call_text("get_issue_attachment", R"({"issue_id":"P-1","attachment_id":"8-1"})");
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(*result, kPrintedDownload);
  const auto requests = h.tracker.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, kList);
  // There are exactly two requests, in order: the listing, then the download.
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[1].target, "/api/files/8-1?sign=s");
  EXPECT_EQ(requests[1].header("Accept"), "*/*");
  EXPECT_EQ(requests[1].header("Authorization"), "Bearer test-token");
}

TEST_F(ListGetDelete, GetOfAnEmptyDownload) {
  // An empty body still gives a result, whose content_base64 is the empty string.
  h.tracker.on("GET", kList, FakeAnswer::json(R"([{"id":"8-1","url":"/f"}])"));
  h.tracker.on("GET", "/f", FakeAnswer::text(200, ""));
  auto result = h.call_text("get_issue_attachment", R"({"issue_id":"P-1","attachment_id":"8-1"})");
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(quorlan_mcp::json::parse(*result)->at("content_base64"), "");
}

TEST_F(ListGetDelete, GetFailures) {
  h.tracker.on("GET", kList, FakeAnswer::json(R"([{"id":"8-1","url":"/f"}])"));
  // Ids match byte for byte.
  expect_error(h.call_text("get_issue_attachment", R"({"issue_id":"P-1","attachment_id":"8-1 "})"),
               McpError::kInvalidParams, "no attachment with id 8-1  on issue P-1");
  // Only the listing was asked for: an unknown id fails before any download.
  EXPECT_EQ(h.tracker.requests().size(), 1u);

  // With the id now matching, a failure of the download itself is reported with the file's URL.
  h.tracker.on("GET", "/f", FakeAnswer::json(R"({"error":"gone"})", 404));
  expect_error(h.call_text("get_issue_attachment", R"({"issue_id":"P-1","attachment_id":"8-1"})"),
               McpError::kInternalError, "HTTP 404 from " + h.url("/f") + R"(: {"error":"gone"})");

  // With the listing failing, the error names the listing's URL instead, before any download.
  h.tracker.on("GET", kList, FakeAnswer::json(R"({"error":"no issue"})", 404));
  expect_error(h.call_text("get_issue_attachment", R"({"issue_id":"P-1","attachment_id":"8-1"})"),
               McpError::kInternalError, "HTTP 404 from " + h.url(kList) + R"(: {"error":"no issue"})");
}

// A url that is not a path on the tracker would put another host (or user info)
// after the base URL and send the bearer token there: refused, nothing downloaded.
TEST_F(ListGetDelete, GetRefusesUrlsOffTheTracker) {
  // Each url names another host, carries user info or a port, uses backslashes, is empty, lacks
  // its leading slash, or carries a header line or a space.
  const char* urls[] = {"@evil.example/f", ".evil.example/f", ":8443@evil.example/f", "//evil.example/f",
                        "https://evil.example/f", "/\\evil.example/f", "\\\\evil.example/f", "",
                        "evil.example/f", "/f\r\nHost: evil.example", "/f x"};
  for (const char* url : urls) {
    SCOPED_TRACE(url);
    // Cleared for each url, so that the count below covers only this call's listing.
    h.tracker.clear_requests();
    quorlan_mcp::json::Value list = quorlan_mcp::json::Value::array();
    list.push_back({{"id", "8-1"}, {"url", url}});
    h.tracker.on("GET", kList, FakeAnswer::json(list.dump()));
    expect_error(h.call_text("get_issue_attachment", R"({"issue_id":"P-1","attachment_id":"8-1"})"),
                 McpError::kInternalError,
                 "attachment 8-1 has a url that is not a path on the tracker (" + std::string(url) +
                     "); refusing to download it");
    EXPECT_EQ(h.tracker.requests().size(), 1u);
  }
}

TEST_F(ListGetDelete, DeleteSendsOneEncodedDelete) {
  // The space and the slash are percent-encoded, the slash as %2F, so 8/1 stays one path segment.
  const std::string target = "/api/issues/P%201/attachments/8%2F1";
  h.tracker.on("DELETE", target, FakeAnswer::text(200, ""));
  auto result = h.call_text("delete_issue_attachment", R"({"issue_id":"P 1","attachment_id":"8/1"})");
  ASSERT_TRUE(result.has_value()) << result.error().message;
  // The result echoes the ids as the caller gave them, not as they were encoded.
  EXPECT_EQ(*result, R"({
  "ok": true,
  "issue_id": "P 1",
  "attachment_id": "8/1"
})");
  ASSERT_EQ(h.tracker.requests().size(), 1u);
  EXPECT_EQ(h.tracker.requests()[0].method, "DELETE");
  EXPECT_EQ(h.tracker.requests()[0].target, target);

  // A failed delete reports the status, the URL and the body in the same form as the other tools.
  h.tracker.on("DELETE", "/api/issues/P-1/attachments/8-9", FakeAnswer::json(R"({"error":"no"})", 404));
  expect_error(h.call_text("delete_issue_attachment", R"({"issue_id":"P-1","attachment_id":"8-9"})"),
               McpError::kInternalError,
               "HTTP 404 from " + h.url("/api/issues/P-1/attachments/8-9") + R"(: {"error":"no"})");
}

}  // namespace
}  // namespace attachments_test
