#pragma once
// One issue with everything shown around it.
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "quorlan-client/client.hpp"
#include "quorlan-client/model.hpp"

namespace quorlan_client {

// Everything shown about one issue. Only the issue is essential: each other part that
// cannot be read is left empty and explained by one line of `warnings`.
struct IssueBundle {
  Issue issue;
  std::vector<IssueComment> comments;
  std::vector<WorkItem> work_items;
  std::vector<Sprint> sprints;
  std::vector<IssueLink> links;
  std::vector<std::string> warnings;

  static constexpr std::string_view json_name = "IssueBundle";
  static constexpr auto json_members = std::tuple{
      json::member("issue", &IssueBundle::issue),
      json::member("comments", &IssueBundle::comments),
      json::member("workItems", &IssueBundle::work_items),
      json::member("sprints", &IssueBundle::sprints),
      json::member("links", &IssueBundle::links),
      json::member("warnings", &IssueBundle::warnings),
  };
};

// What a bundle cannot do without: the issue alone, or its comments too.
enum class BundleNeeds { Issue, Comments };

// Five GETs, one after another: the issue (its failure fails the operation), then its
// comments, work items, sprints and links. A part that is needed fails the operation
// too, and nothing after it is asked for; any other part that fails leaves a warning
// line. A link entry that does not read is skipped with its own warning line.
Task<ApiResult<IssueBundle>> get_issue_bundle(const Client& client, std::string_view issue_id,
                                              BundleNeeds needs = BundleNeeds::Issue);
// The written form: issue, comments, workItems, sprints, links, warnings.
json::Value serialize_bundle(const IssueBundle& bundle);

}  // namespace quorlan_client
