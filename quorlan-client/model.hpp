#pragma once
// The tracker's data model: every record, its JSON reading rules (lenient, with the
// reader's exact messages) and its written form, described once per record by its
// `json_members` table. The generic engine (json::from_text, json::from_value,
// json::to_value) reads and writes any of them; the functions below are the named
// entry points the operations and tools use.
#include <expected>
#include <span>
#include <string_view>

#include "common/json/record.hpp"
#include "quorlan-client/model_activity.hpp"
#include "quorlan-client/model_issue.hpp"
#include "quorlan-client/model_project.hpp"

namespace quorlan_client {

// One issue from a response body (the decoding rule: one value, white space around
// it, errors with line and column).
std::expected<Issue, json::ReadError> decode_issue_body(std::string_view body);
// One article from a response body.
std::expected<Article, json::ReadError> decode_article_body(std::string_view body);

// Written forms, members in declaration order; print with json::to_pretty.
json::Value serialize_issue(const Issue& issue);
json::Value serialize_issues(std::span<const Issue> issues);
json::Value serialize_sprints(std::span<const Sprint> sprints);
json::Value serialize_custom_fields(std::span<const CustomField> fields);
json::Value serialize_link_type(const IssueLinkType& link_type);
json::Value serialize_link(const IssueLink& link);
json::Value serialize_comments(std::span<const IssueComment> comments);
json::Value serialize_work_item(const WorkItem& item);
json::Value serialize_work_item_full(const WorkItemFull& item);
json::Value serialize_attachment(const Attachment& attachment);
json::Value serialize_activity(const Activity& activity);
json::Value serialize_bundle_value(const BundleValue& value);
json::Value serialize_user(const User& user);
json::Value serialize_project(const Project& project);
json::Value serialize_board(const AgileBoard& board);
json::Value serialize_article(const Article& article);

}  // namespace quorlan_client
