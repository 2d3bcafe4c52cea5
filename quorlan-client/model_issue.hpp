/*
 * Describes issues and the records around them: sprints, custom fields, link types, links and
 * state-bundle values. Each is a struct whose json_members table gives a JSON key, the member it
 * fills and, for some members, an option for reading or writing. Issue nests lists of CustomField
 * and Sprint, and IssueLink nests an IssueLinkType and a list of Issue, so the generic engine
 * reads a whole answer through these nested tables. The projection strings at the end choose which
 * keys the tracker sends for each kind of request.
 */
#pragma once
// Issues, sprints, custom fields, link types, links and state-bundle values, as the
// tracker sends them and as the tools print them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/json/record.hpp"

namespace quorlan_client {

namespace json = quorlan_mcp::json;

// id and name are both required. start and finish are optional with null_if_absent. archived is
// asked for by kSprintBundleFields but not by kSprintListFields.
struct Sprint {
  std::string id;
  std::string name;
  bool is_current = false;
  std::optional<std::int64_t> start;
  std::optional<std::int64_t> finish;
  bool archived = false;

  static constexpr std::string_view json_name = "Sprint";
  static constexpr auto json_members = std::tuple{
      json::member("id", &Sprint::id, json::required),
      json::member("name", &Sprint::name, json::required),
      json::member("isCurrent", &Sprint::is_current),
      json::member("start", &Sprint::start, json::null_if_absent),
      json::member("finish", &Sprint::finish, json::null_if_absent),
      json::member("archived", &Sprint::archived),
  };
};

struct CustomField {
  std::string name;
  // kCustomFieldsOnlyFields asks for $type and several shapes inside value. Keeping it whole lets
  // callers see whichever shape came, unparsed.
  json::Value value;  // kept whole; null when the key is missing

  static constexpr std::string_view json_name = "CustomField";
  static constexpr auto json_members = std::tuple{
      json::member("name", &CustomField::name, json::required),
      json::member("value", &CustomField::value),
  };
};

// idReadable is the only required key. summary and description carry null_as_default. resolved and
// sprints carry omit_if_empty, and customFields carries no option.
struct Issue {
  std::string id_readable;
  std::string summary;
  std::string description;
  std::optional<std::int64_t> resolved;
  std::vector<CustomField> custom_fields;
  std::vector<Sprint> sprints;

  static constexpr std::string_view json_name = "Issue";
  static constexpr auto json_members = std::tuple{
      json::member("idReadable", &Issue::id_readable, json::required),
      json::member("summary", &Issue::summary, json::null_as_default),
      json::member("description", &Issue::description, json::null_as_default),
      json::member("resolved", &Issue::resolved, json::omit_if_empty),
      json::member("customFields", &Issue::custom_fields),
      json::member("sprints", &Issue::sprints, json::omit_if_empty),
  };
};

// The answer of the custom-field listing: only the list is kept.
struct CustomFieldsOnly {
  // Its one member is marked never_written. kCustomFieldsOnlyFields asks for nothing but
  // customFields to fill it.
  std::vector<CustomField> custom_fields;

  static constexpr std::string_view json_name = "CustomFieldsOnly";
  static constexpr auto json_members = std::tuple{
      json::member("customFields", &CustomFieldsOnly::custom_fields, json::never_written),
  };
};

// The localized name and both direction labels are std::optional with omit_if_empty, while name
// and directed carry null_as_default. kLinkTypeFields and the linkType part of kIssueLinkFields
// ask for the same five keys.
struct IssueLinkType {
  std::string name;
  std::optional<std::string> localized_name;
  std::optional<std::string> source_to_target;
  std::optional<std::string> target_to_source;
  bool directed = false;

  static constexpr std::string_view json_name = "IssueLinkType";
  static constexpr auto json_members = std::tuple{
      json::member("name", &IssueLinkType::name, json::null_as_default),
      json::member("localizedName", &IssueLinkType::localized_name, json::omit_if_empty),
      json::member("sourceToTarget", &IssueLinkType::source_to_target, json::omit_if_empty),
      json::member("targetToSource", &IssueLinkType::target_to_source, json::omit_if_empty),
      json::member("directed", &IssueLinkType::directed, json::null_as_default),
  };
};

// Read only from a parsed value, one entry of the links answer at a time.
struct IssueLink {
  // issues reuses Issue, so each linked issue is read by Issue's table, where idReadable is
  // required. kIssueLinkFields asks for idReadable, summary and resolved for each one.
  IssueLinkType link_type;
  std::vector<Issue> issues;

  static constexpr std::string_view json_name = "IssueLink";
  static constexpr auto json_members = std::tuple{
      json::member("linkType", &IssueLink::link_type),
      json::member("issues", &IssueLink::issues),
  };
};

// One value of a project's State bundle.
struct BundleValue {
  // kProjectStateFields reaches these three keys through bundle(values(...)), and also asks for
  // field(name).
  std::string name;
  std::string description;
  bool is_resolved = false;

  static constexpr std::string_view json_name = "BundleValue";
  static constexpr auto json_members = std::tuple{
      json::member("name", &BundleValue::name, json::null_as_default),
      json::member("description", &BundleValue::description, json::null_as_default),
      json::member("isResolved", &BundleValue::is_resolved),
  };
};

// `fields=` projections of the issue side.
inline constexpr std::string_view kIssueSearchFields =
    "idReadable,summary,customFields(name,value(login,fullName,presentation,name)),assignee(fullName,login)";
// Create and update answers.
inline constexpr std::string_view kIssueWriteFields =
    "idReadable,summary,customFields(name,value(login,fullName,presentation,name))";
// Over kIssueWriteFields, adds description and asks for minutes inside value. kIssueSearchFields
// instead adds assignee(fullName,login), a key that Issue's table does not name.
inline constexpr std::string_view kIssueBundleFields =
    "idReadable,summary,description,customFields(name,value(login,fullName,presentation,name,minutes))";
inline constexpr std::string_view kCustomFieldsOnlyFields =
    "customFields(name,value($type,name,presentation,fullName,login,minutes,text))";
// The three sprint projections grow in step: kSprintShortFields has id and name, this one adds
// isCurrent, start and finish, and kSprintBundleFields adds archived.
inline constexpr std::string_view kSprintListFields = "id,name,isCurrent,start,finish";
inline constexpr std::string_view kSprintBundleFields = "id,name,isCurrent,start,finish,archived";
inline constexpr std::string_view kSprintShortFields = "id,name";
inline constexpr std::string_view kLinkTypeFields = "name,localizedName,sourceToTarget,targetToSource,directed";
inline constexpr std::string_view kIssueLinkFields =
    "linkType(name,localizedName,sourceToTarget,targetToSource,directed),issues(idReadable,summary,resolved)";
inline constexpr std::string_view kProjectStateFields = "field(name),bundle(values(name,description,isResolved))";

}  // namespace quorlan_client
