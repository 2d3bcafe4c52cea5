/*
 * Builds the exact request targets a test expects for one issue, each a path under
 * /api/issues/{id} with its fields query. The id is spliced in as given, so callers pass it
 * already encoded.
 */
#pragma once
// The tracker targets get_issue reads for one issue, in the order it reads them.
#include <string>

namespace quorlan_test {

struct IssueBundleTargets {
  std::string issue, comments, work_items, sprints, links;
};

inline IssueBundleTargets issue_bundle_targets(const std::string& encoded_id) {
  // Every target shares this prefix; only the suffix and its fields list differ.
  const std::string base = "/api/issues/" + encoded_id;
  return {
      base + "?fields=idReadable,summary,description,customFields(name,value(login,fullName,presentation,name,minutes))",
      base + "/comments?fields=id,created,updated,text,author(login,fullName)",
      base + "/timeTracking/workItems?fields=date,duration(minutes,presentation),author(login,fullName),text",
      base + "/sprints?fields=id,name,isCurrent,start,finish,archived",
      base + "/links?fields=linkType(name,localizedName,sourceToTarget,targetToSource,directed),"
             "issues(idReadable,summary,resolved)",
  };
}

}  // namespace quorlan_test
