/*
 * Describes the records of an issue's comments, work items, attachments and change history as the
 * tracker sends them. Each has a json_members table that pairs a JSON key with the member it
 * fills, sometimes with an option for reading or writing it. Author, from model_project.hpp, is
 * nested in every one of them as the short user reference. The fields= projections at the end ask
 * the tracker for the keys these tables name, with each author narrowed to login and fullName.
 */
#pragma once
// Comments, work items, attachments and activities of an issue.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "common/json/record.hpp"
#include "quorlan-client/model_project.hpp"

namespace quorlan_client {

namespace json = quorlan_mcp::json;

// id is the only member marked required. created and updated are std::optional with
// null_if_absent, and text carries null_as_default. kCommentFields asks for exactly these five
// keys.
struct IssueComment {
  std::string id;
  std::optional<std::int64_t> created;
  std::optional<std::int64_t> updated;
  std::string text;
  Author author;

  static constexpr std::string_view json_name = "IssueComment";
  static constexpr auto json_members = std::tuple{
      json::member("id", &IssueComment::id, json::required),
      json::member("created", &IssueComment::created, json::null_if_absent),
      json::member("updated", &IssueComment::updated, json::null_if_absent),
      json::member("text", &IssueComment::text, json::null_as_default),
      json::member("author", &IssueComment::author),
  };
};

// Written as the value of "duration" inside a work item.
struct WorkDuration {
  // Read from the minutes part of duration(minutes,presentation), which both work-item projections
  // request. It stays zero until read.
  std::int64_t minutes = 0;
  std::string presentation;

  static constexpr std::string_view json_name = "WorkDuration";
  static constexpr auto json_members = std::tuple{
      json::member("minutes", &WorkDuration::minutes),
      json::member("presentation", &WorkDuration::presentation),
  };
};

// A work item as the issue bundle reads it (no id).
struct WorkItem {
  // WorkItem and WorkItemFull differ only in id, and kWorkItemFields and kWorkItemFullFields
  // differ the same way. Each projection therefore matches the record it fills, and no member of
  // either carries an option.
  std::int64_t date = 0;
  WorkDuration duration;
  Author author;
  std::string text;

  static constexpr std::string_view json_name = "WorkItem";
  static constexpr auto json_members = std::tuple{
      json::member("date", &WorkItem::date),
      json::member("duration", &WorkItem::duration),
      json::member("author", &WorkItem::author),
      json::member("text", &WorkItem::text),
  };
};

// A work item with its id, as the work-item listing reads it.
struct WorkItemFull {
  // id is listed first in json_members, so the written form starts with it and then follows the
  // same order as WorkItem.
  std::string id;
  std::int64_t date = 0;
  WorkDuration duration;
  Author author;
  std::string text;

  static constexpr std::string_view json_name = "WorkItemFull";
  static constexpr auto json_members = std::tuple{
      json::member("id", &WorkItemFull::id),
      json::member("date", &WorkItemFull::date),
      json::member("duration", &WorkItemFull::duration),
      json::member("author", &WorkItemFull::author),
      json::member("text", &WorkItemFull::text),
  };
};

// id is the only required key. size and created are plain integers with zero defaults and no
// option. kAttachmentFields asks for all seven keys, with author narrowed to login and fullName.
struct Attachment {
  std::string id;
  std::string name;
  std::string url;
  std::int64_t size = 0;
  std::string mime_type;
  std::int64_t created = 0;
  Author author;

  static constexpr std::string_view json_name = "Attachment";
  static constexpr auto json_members = std::tuple{
      json::member("id", &Attachment::id, json::required),
      json::member("name", &Attachment::name),
      json::member("url", &Attachment::url),
      json::member("size", &Attachment::size),
      json::member("mimeType", &Attachment::mime_type),
      json::member("created", &Attachment::created),
      json::member("author", &Attachment::author),
  };
};

// Only the category's id is kept, matching category(id) in kActivityFields.
struct ActivityCategory {
  std::string id;

  static constexpr std::string_view json_name = "ActivityCategory";
  static constexpr auto json_members = std::tuple{
      json::member("id", &ActivityCategory::id, json::null_as_default),
  };
};

struct ActivityCustomFieldRef {
  std::string name;

  static constexpr std::string_view json_name = "ActivityCustomFieldRef";
  static constexpr auto json_members = std::tuple{
      json::member("name", &ActivityCustomFieldRef::name, json::null_as_default),
  };
};

// Filled from field(name,customField(name)). custom_field is std::optional with null_if_absent,
// and name carries null_as_default.
struct ActivityField {
  std::string name;
  std::optional<ActivityCustomFieldRef> custom_field;

  static constexpr std::string_view json_name = "ActivityField";
  static constexpr auto json_members = std::tuple{
      json::member("name", &ActivityField::name, json::null_as_default),
      json::member("customField", &ActivityField::custom_field, json::null_if_absent),
  };
};

// One entry of an issue's change history; `added` and `removed` are kept whole.
struct Activity {
  std::string id;
  std::int64_t timestamp = 0;
  Author author;
  ActivityCategory category;
  std::optional<ActivityField> field;
  // added and removed stay as json::Value because kActivityFields asks for five differently named
  // keys inside them (name, id, localizedName, shortName, text). Whichever shape arrives is kept
  // as it came.
  json::Value added;
  json::Value removed;

  static constexpr std::string_view json_name = "Activity";
  static constexpr auto json_members = std::tuple{
      json::member("id", &Activity::id, json::required),
      json::member("timestamp", &Activity::timestamp),
      json::member("author", &Activity::author),
      json::member("category", &Activity::category),
      json::member("field", &Activity::field, json::null_if_absent),
      json::member("added", &Activity::added),
      json::member("removed", &Activity::removed),
  };
};

// `fields=` projections.
inline constexpr std::string_view kCommentFields = "id,created,updated,text,author(login,fullName)";
// Has no id, unlike kWorkItemFullFields on the next line, in step with WorkItem versus
// WorkItemFull.
inline constexpr std::string_view kWorkItemFields = "date,duration(minutes,presentation),author(login,fullName),text";
inline constexpr std::string_view kWorkItemFullFields =
    "id,date,duration(minutes,presentation),author(login,fullName),text";
inline constexpr std::string_view kAttachmentFields = "id,name,url,size,mimeType,created,author(login,fullName)";
// added and removed ask for the same five keys. field reaches one level deeper, to
// customField(name), which ActivityField reads into its optional member.
inline constexpr std::string_view kActivityFields =
    "id,timestamp,author(login,fullName),category(id),field(name,customField(name)),"
    "added(name,id,localizedName,shortName,text),removed(name,id,localizedName,shortName,text)";

}  // namespace quorlan_client
