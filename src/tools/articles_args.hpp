/*
 * Argument records of the article tools, one struct per argument shape. Each pairs its plain
 * fields with a json_name and a constexpr tuple of json::member entries giving the JSON key, the
 * field it fills, whether it is required or defaulted, and its description text. Every defaulted
 * member is a std::optional field and every required one a plain string; ArticleIdArgs serves both
 * get_article and delete_article.
 */
#pragma once
// Argument types of the knowledge-base article tools.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "common/json/record.hpp"

namespace quorlan_mcp::tools::articles {

struct ListArticlesArgs {
  std::optional<std::string> project_short_name;
  std::optional<std::string> query;
  // Unsigned 32-bit, so the count it carries can never be negative.
  std::optional<std::uint32_t> top;

  static constexpr std::string_view json_name = "ListArticlesArgs";
  static constexpr auto json_members = std::tuple{
      json::member("project_short_name", &ListArticlesArgs::project_short_name, json::defaulted,
                   "Optional project short name to filter by (e.g. `PROJ`)."),
      json::member("query", &ListArticlesArgs::query, json::defaulted,
                   "Optional Quorlan search query to filter articles."),
      json::member("top", &ListArticlesArgs::top, json::defaulted, "Maximum number of articles to return."),
  };
};

// Shared by get_article and delete_article.
struct ArticleIdArgs {
  // One string holds either ID form the description names; nothing here tells the two apart.
  std::string id;

  static constexpr std::string_view json_name = "ArticleIdArgs";
  static constexpr auto json_members = std::tuple{
      json::member("id", &ArticleIdArgs::id, json::required,
                   "Article ID, either the readable ID (e.g. `PROJ-A-1`) or the database ID."),
  };
};

// Only project_short_name and summary are required; content and parent_id may be absent.
struct CreateArticleArgs {
  std::string project_short_name;
  std::string summary;
  std::optional<std::string> content;
  std::optional<std::string> parent_id;

  static constexpr std::string_view json_name = "CreateArticleArgs";
  static constexpr auto json_members = std::tuple{
      json::member("project_short_name", &CreateArticleArgs::project_short_name, json::required,
                   "Project short name the article belongs to (e.g. `PROJ`)."),
      json::member("summary", &CreateArticleArgs::summary, json::required, "Article summary (title)."),
      json::member("content", &CreateArticleArgs::content, json::defaulted, "Article content (Markdown)."),
      json::member("parent_id", &CreateArticleArgs::parent_id, json::defaulted,
                   "Optional parent article ID to nest this article under."),
  };
};

struct UpdateArticleArgs {
  std::string id;
  // Only id is required here, so a record carrying neither summary nor content satisfies these
  // members.
  std::optional<std::string> summary;
  std::optional<std::string> content;

  static constexpr std::string_view json_name = "UpdateArticleArgs";
  static constexpr auto json_members = std::tuple{
      json::member("id", &UpdateArticleArgs::id, json::required,
                   "Article ID, either the readable ID or the database ID."),
      json::member("summary", &UpdateArticleArgs::summary, json::defaulted, "New summary (title)."),
      json::member("content", &UpdateArticleArgs::content, json::defaulted, "New content (Markdown)."),
  };
};

}  // namespace quorlan_mcp::tools::articles
