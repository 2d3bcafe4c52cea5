// The request each tracker operation sends: method and raw target, ids percent-encoded
// as one path segment each, projections and paging as sent.
#include <cctype>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "api_fixture.hpp"

namespace api_test {
namespace {

using namespace quorlan_client;

// An id with a space and a slash. Encoded as one segment, the slash becomes %2F and cannot split
// the path.
const std::string kId = "A 1/2";
const std::string kEncodedId = "A%201%2F2";
const std::string kIssueSearchFields =
    "idReadable,summary,customFields(name,value(login,fullName,presentation,name)),assignee(fullName,login)";
const std::string kIssueWriteFields = "idReadable,summary,customFields(name,value(login,fullName,presentation,name))";
const std::string kActivityFields =
    "id,timestamp,author(login,fullName),category(id),field(name,customField(name)),"
    "added(name,id,localizedName,shortName,text),removed(name,id,localizedName,shortName,text)";
const std::string kProjects =
    "/api/admin/projects?fields=id,shortName,name,description,archived,leader(id,login,fullName,email,banned)";

// One operation: how to call it, the body every 200 answer gets, and the request lines it must
// send, in order.
struct Endpoint {
  const char* name;
  std::string answer;  // the body of every 200 answer
  std::function<bool(const Client&)> call;
  std::vector<std::string> requests;
};

NewIssue new_issue() {
  NewIssue issue;
  issue.project_short_name = "P";
  issue.summary = "s";
  return issue;
}

Attachment attachment_at(std::string url) {
  Attachment attachment;
  attachment.id = "8-1";
  attachment.url = std::move(url);
  return attachment;
}

// Turns an error into a test failure that shows its text, then returns whether the call succeeded.
template <class T>
bool ok(const ApiResult<T>& result) {
  if (!result) ADD_FAILURE() << result.error().to_string();
  return result.has_value();
}

// Search always sends query=, empty when there is none, and $top and $skip only when given.
// create_issue first reads the project list, and download_attachment requests the attachment's own
// URL.
const std::vector<Endpoint> kEndpoints = {
    {"search without query or paging", "[]",
     [](const Client& c) { return ok(run_sync(search_issues(c, std::nullopt, std::nullopt, std::nullopt))); },
     {"GET /api/issues?fields=" + kIssueSearchFields + "&query="}},
    {"search with query and paging", "[]",
     [](const Client& c) { return ok(run_sync(search_issues(c, "for: me #Open", 5, 10))); },
     {"GET /api/issues?fields=" + kIssueSearchFields + "&query=for%3A%20me%20%23Open&$top=5&$skip=10"}},
    {"issue sprints", "[]", [](const Client& c) { return ok(run_sync(list_issue_sprints(c, kId))); },
     {"GET /api/issues/" + kEncodedId + "/sprints?fields=id,name"}},
    {"issue custom fields", R"({"customFields":[]})",
     [](const Client& c) { return ok(run_sync(get_issue_custom_fields(c, kId))); },
     {"GET /api/issues/" + kEncodedId +
      "?fields=customFields(name,value($type,name,presentation,fullName,login,minutes,text))"}},
    {"issue history page", "[]", [](const Client& c) { return ok(run_sync(list_issue_activities(c, kId, 100, 200))); },
     {"GET /api/issues/" + kEncodedId + "/activities?fields=" + kActivityFields + "&$top=100&$skip=200"}},
    {"create issue", R"({"idReadable":"P-1"})",
     [](const Client& c) { return ok(run_sync(create_issue(c, new_issue()))); },
     {"GET " + kProjects, "POST /api/issues?fields=" + kIssueWriteFields}},
    {"update issue", R"({"idReadable":"P-1"})",
     [](const Client& c) { return ok(run_sync(update_issue(c, kId, "s", std::nullopt))); },
     {"POST /api/issues/" + kEncodedId + "?fields=" + kIssueWriteFields}},
    {"delete issue", "", [](const Client& c) { return ok(run_sync(delete_issue(c, kId))); },
     {"DELETE /api/issues/" + kEncodedId}},
    {"apply command", "",
     [](const Client& c) { return ok(run_sync(apply_command(c, "fix", std::vector<std::string>{kId}))); },
     {"POST /api/commands"}},
    {"add comment", "{}", [](const Client& c) { return ok(run_sync(add_comment(c, kId, "hi"))); },
     {"POST /api/issues/" + kEncodedId + "/comments?fields=id,text"}},
    {"link types", "[]", [](const Client& c) { return ok(run_sync(list_link_types(c))); },
     {"GET /api/issueLinkTypes?fields=name,localizedName,sourceToTarget,targetToSource,directed"}},
    {"project state fields", "[]", [](const Client& c) { return ok(run_sync(get_project_state_fields(c, "0-1/x"))); },
     {"GET /api/admin/projects/0-1%2Fx/customFields?fields=field(name),bundle(values(name,description,isResolved))"}},
    {"project VCS settings", "{}", [](const Client& c) { return ok(run_sync(get_project_vcs_settings(c, "0-1/x"))); },
     {"GET /api/admin/projects/0-1%2Fx"
      "?fields=plugins(vcsIntegrationSettings(processors($type,enabled,path,server(url))))"}},
    {"delete attachment", "", [](const Client& c) { return ok(run_sync(delete_attachment(c, kId, "8/1"))); },
     {"DELETE /api/issues/" + kEncodedId + "/attachments/8%2F1"}},
    {"download attachment", "bytes",
     [](const Client& c) { return ok(run_sync(download_attachment(c, attachment_at("/api/files/8-1?sign=s"), 100))); },
     {"GET /api/files/8-1?sign=s"}},
};

// Lets gtest name a parameter by its name instead of printing its bytes.
void PrintTo(const Endpoint& endpoint, std::ostream* out) { *out << endpoint.name; }

class Endpoints : public TrackerTest, public ::testing::WithParamInterface<Endpoint> {};

TEST_P(Endpoints, SendsItsRequests) {
  const Endpoint& endpoint = GetParam();
  // The project list is always answered, because create_issue resolves "P" from it before posting.
  tracker.on("GET", kProjects, FakeAnswer::json(R"([{"id":"0-1","shortName":"P"}])"));
  // Every other request gets the endpoint's answer, such as an empty body for the deletes.
  tracker.set_default(FakeAnswer::json(endpoint.answer));
  EXPECT_TRUE(endpoint.call(*client));
  EXPECT_EQ(tracker.request_lines(), endpoint.requests);
}

std::string endpoint_name(const ::testing::TestParamInfo<Endpoint>& info) {
  std::string name;
  // gtest test names accept only letters, digits and underscores, so "link types" becomes
  // link_types.
  for (const char c : std::string(info.param.name)) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(Api, Endpoints, ::testing::ValuesIn(kEndpoints), endpoint_name);

}  // namespace
}  // namespace api_test
