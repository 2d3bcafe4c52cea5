/*
 * Turns response bodies into issues and articles through json::from_text, and turns records into
 * JSON values through json::to_value, so each record is read and written by its own json_members
 * table. The list writers share one local helper that maps the elements one by one into a JSON
 * array. The single-record writers call json::to_value directly.
 */
#include "quorlan-client/model.hpp"

#include <vector>

namespace quorlan_client {

std::expected<Issue, json::ReadError> decode_issue_body(std::string_view body) {
  return json::from_text<Issue>(body);
}

std::expected<Article, json::ReadError> decode_article_body(std::string_view body) {
  return json::from_text<Article>(body);
}

namespace {

// Builds the array in the span's order, with one json::to_value per element. An empty span gives
// an empty array, not null, so a list written from no items still prints as [].
template <class T>
json::Value write_list(std::span<const T> items) {
  json::Value out = json::Value::array();
  for (const T& item : items) out.push_back(json::to_value(item));
  return out;
}

}  // namespace

// Each writer below only forwards to the generic engine, so a record's written form changes only
// when its json_members table changes, never here.
json::Value serialize_issue(const Issue& issue) { return json::to_value(issue); }
json::Value serialize_issues(std::span<const Issue> issues) { return write_list(issues); }
json::Value serialize_sprints(std::span<const Sprint> sprints) { return write_list(sprints); }
json::Value serialize_custom_fields(std::span<const CustomField> fields) { return write_list(fields); }
json::Value serialize_link_type(const IssueLinkType& link_type) { return json::to_value(link_type); }
json::Value serialize_link(const IssueLink& link) { return json::to_value(link); }
json::Value serialize_comments(std::span<const IssueComment> comments) { return write_list(comments); }
json::Value serialize_work_item(const WorkItem& item) { return json::to_value(item); }
json::Value serialize_work_item_full(const WorkItemFull& item) { return json::to_value(item); }
json::Value serialize_attachment(const Attachment& attachment) { return json::to_value(attachment); }
json::Value serialize_activity(const Activity& activity) { return json::to_value(activity); }
json::Value serialize_bundle_value(const BundleValue& value) { return json::to_value(value); }
json::Value serialize_user(const User& user) { return json::to_value(user); }
json::Value serialize_project(const Project& project) { return json::to_value(project); }
json::Value serialize_board(const AgileBoard& board) { return json::to_value(board); }
json::Value serialize_article(const Article& article) { return json::to_value(article); }

}  // namespace quorlan_client
