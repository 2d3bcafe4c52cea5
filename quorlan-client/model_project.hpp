/*
 * Describes users, the short author reference, projects, agile boards and knowledge-base articles,
 * together with each article's nested parent, project and tag references. Each record has a
 * json_members table that pairs JSON keys with members and their reading options. Project and
 * AgileBoard mark their identifying keys required. User, Author and the article reference records
 * mark every string member null_as_default. The projection strings at the end ask for the keys
 * these tables name, and kProjectFields asks for a leader with the same five keys as User.
 */
#pragma once
// Users, authors, projects, agile boards and knowledge-base articles.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/json/record.hpp"

namespace quorlan_client {

namespace json = quorlan_mcp::json;

// Every string member carries null_as_default, and banned carries no option. The same five keys
// fill Project's leader through kProjectFields.
struct User {
  std::string id;
  std::string login;
  std::string full_name;
  std::string email;
  bool banned = false;

  static constexpr std::string_view json_name = "User";
  static constexpr auto json_members = std::tuple{
      json::member("id", &User::id, json::null_as_default),
      json::member("login", &User::login, json::null_as_default),
      json::member("fullName", &User::full_name, json::null_as_default),
      json::member("email", &User::email, json::null_as_default),
      json::member("banned", &User::banned),
  };
};

// The short user reference embedded in comments, work items, attachments, activities
// and articles.
struct Author {
  // Both members carry null_as_default. Comments, work items, attachments and activities ask for
  // it as author(login,fullName), and kArticleFields asks for it as reporter(login,fullName).
  std::string login;
  std::string full_name;

  static constexpr std::string_view json_name = "Author";
  static constexpr auto json_members = std::tuple{
      json::member("login", &Author::login, json::null_as_default),
      json::member("fullName", &Author::full_name, json::null_as_default),
  };
};

// id and shortName are required here. ArticleProjectRef, the record an article nests for its
// project, has the same three string keys but requires none of them.
struct Project {
  std::string id;
  std::string short_name;
  std::string name;
  std::string description;
  bool archived = false;
  // std::optional with null_if_absent. It is read by User's table from leader(...) in
  // kProjectFields.
  std::optional<User> leader;

  static constexpr std::string_view json_name = "Project";
  static constexpr auto json_members = std::tuple{
      json::member("id", &Project::id, json::required),
      json::member("shortName", &Project::short_name, json::required),
      json::member("name", &Project::name, json::null_as_default),
      json::member("description", &Project::description, json::null_as_default),
      json::member("archived", &Project::archived),
      json::member("leader", &Project::leader, json::null_if_absent),
  };
};

// Both keys are required, and kAgileBoardFields asks for exactly these two.
struct AgileBoard {
  std::string id;
  std::string name;

  static constexpr std::string_view json_name = "AgileBoard";
  static constexpr auto json_members = std::tuple{
      json::member("id", &AgileBoard::id, json::required),
      json::member("name", &AgileBoard::name, json::required),
  };
};

// An article's parent.
struct ArticleRef {
  // Filled from parentArticle(id,idReadable,summary), which both article projections request.
  std::string id;
  std::string id_readable;
  std::string summary;

  static constexpr std::string_view json_name = "ArticleRef";
  static constexpr auto json_members = std::tuple{
      json::member("id", &ArticleRef::id, json::null_as_default),
      json::member("idReadable", &ArticleRef::id_readable, json::null_as_default),
      json::member("summary", &ArticleRef::summary, json::null_as_default),
  };
};

// An article's project; unlike Project, nothing is required.
struct ArticleProjectRef {
  std::string id;
  std::string short_name;
  std::string name;

  static constexpr std::string_view json_name = "ArticleProjectRef";
  static constexpr auto json_members = std::tuple{
      json::member("id", &ArticleProjectRef::id, json::null_as_default),
      json::member("shortName", &ArticleProjectRef::short_name, json::null_as_default),
      json::member("name", &ArticleProjectRef::name, json::null_as_default),
  };
};

struct ArticleTag {
  std::string id;
  std::string name;

  static constexpr std::string_view json_name = "ArticleTag";
  static constexpr auto json_members = std::tuple{
      json::member("id", &ArticleTag::id, json::null_as_default),
      json::member("name", &ArticleTag::name, json::null_as_default),
  };
};

// Every string member and tags carry null_as_default. updated, created and hasChildren carry no
// option. The four optional members use null_if_absent.
struct Article {
  std::string id;
  std::string id_readable;
  std::string summary;
  // Asked for only by kArticleFields. kArticleListFields leaves out content, created, hasChildren,
  // tags, visibility and reporter.
  std::string content;
  std::int64_t updated = 0;
  std::int64_t created = 0;
  bool has_children = false;
  std::optional<ArticleRef> parent_article;
  std::optional<ArticleProjectRef> project;
  std::vector<ArticleTag> tags;
  std::optional<json::Value> visibility;  // kept whole
  // Read by Author's table from reporter(login,fullName).
  std::optional<Author> reporter;

  static constexpr std::string_view json_name = "Article";
  static constexpr auto json_members = std::tuple{
      json::member("id", &Article::id, json::null_as_default),
      json::member("idReadable", &Article::id_readable, json::null_as_default),
      json::member("summary", &Article::summary, json::null_as_default),
      json::member("content", &Article::content, json::null_as_default),
      json::member("updated", &Article::updated),
      json::member("created", &Article::created),
      json::member("hasChildren", &Article::has_children),
      json::member("parentArticle", &Article::parent_article, json::null_if_absent),
      json::member("project", &Article::project, json::null_if_absent),
      json::member("tags", &Article::tags, json::null_as_default),
      json::member("visibility", &Article::visibility, json::null_if_absent),
      json::member("reporter", &Article::reporter, json::null_if_absent),
  };
};

// `fields=` projections.
inline constexpr std::string_view kUserFields = "id,login,fullName,email,banned";
// The leader part lists the same five keys as kUserFields, so User's single table reads both a
// user and a project's leader.
inline constexpr std::string_view kProjectFields =
    "id,shortName,name,description,archived,leader(id,login,fullName,email,banned)";
inline constexpr std::string_view kAgileBoardFields = "id,name";
// get_article, and the create and update answers.
inline constexpr std::string_view kArticleFields =
    "id,idReadable,summary,content,updated,created,hasChildren,parentArticle(id,idReadable,summary),"
    "project(id,shortName,name),tags(id,name),visibility,reporter(login,fullName)";
// Asks for six of Article's keys: the ids, summary, updated, parentArticle and project.
inline constexpr std::string_view kArticleListFields =
    "id,idReadable,summary,updated,parentArticle(id,idReadable,summary),project(id,shortName,name)";

}  // namespace quorlan_client
