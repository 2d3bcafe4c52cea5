// Knowledge-base articles: list, read, create, update, delete.
#include "quorlan-client/api_articles.hpp"

#include <utility>

#include "common/text.hpp"
#include "quorlan-client/api_projects.hpp"

namespace quorlan_client {

namespace {

// The id is percent-encoded, so characters such as '/' or '?' in it stay inside the one path
// segment.
std::string article_path(std::string_view id) { return "/api/articles/" + percent_encode_unreserved(id); }

// Starts the query with '?', so the path passed in must not already carry one.
std::string with_fields(std::string path) {
  return std::move(path) + "?fields=" + std::string(kArticleFields);
}

// The {"id": ...} shape the body uses to point at another object, here the project and the parent
// article.
json::Value id_object(std::string id) {
  json::Value out = json::Value::object();
  out["id"] = std::move(id);
  return out;
}

}  // namespace

std::string article_search_text(const std::optional<std::string>& project_short_name,
                                const std::optional<std::string>& query) {
  // With no project, the query is returned as it is, even when blank. Only with a project is a
  // blank query dropped: project "KB" with query "tag" gives "project: {KB} tag", and with query "
  // " it gives "project: {KB}".
  if (!project_short_name) return query.value_or(std::string());
  std::string text = "project: {" + *project_short_name + "}";
  if (query && !quorlan_mcp::common::is_blank(*query)) text += " " + *query;
  return text;
}

Task<ApiResult<std::vector<Article>>> list_articles(const Client& client,
                                                    const std::optional<std::string>& project_short_name,
                                                    const std::optional<std::string>& query,
                                                    std::optional<std::uint32_t> top) {
  std::string path = "/api/articles?fields=" + std::string(kArticleListFields);
  const std::string search = article_search_text(project_short_name, query);
  // An empty search text sends no query parameter at all.
  if (!search.empty()) path += "&query=" + percent_encode_unreserved(search);
  // Any given value is sent, 0 included.
  if (top) path += "&$top=" + std::to_string(*top);
  co_return to_api_result(co_await client.get_json<std::vector<Article>>(path));
}

Task<ApiResult<Article>> get_article(const Client& client, std::string_view id) {
  co_return to_api_result(co_await client.get_json<Article>(with_fields(article_path(id))));
}

Task<ApiResult<Article>> create_article(const Client& client, const NewArticle& article) {
  using quorlan_mcp::common::is_blank;
  // These checks run before any request, so a refused call sends nothing.
  if (is_blank(article.project_short_name))
    co_return std::unexpected(ApiError::message("project short name is required"));
  if (is_blank(article.summary)) co_return std::unexpected(ApiError::message("article summary is required"));

  // An error from the project lookup is returned unchanged, and the article is not posted.
  auto project_id = co_await resolve_project(client, article.project_short_name);
  if (!project_id) co_return std::unexpected(std::move(project_id.error()));

  json::Value body = json::Value::object();
  body["project"] = id_object(std::move(*project_id));
  body["summary"] = article.summary;
  // Missing content is sent as an empty string, not left out.
  body["content"] = article.content.value_or(std::string());
  // An empty parent id counts as no parent.
  if (article.parent_id && !article.parent_id->empty()) body["parentArticle"] = id_object(*article.parent_id);
  co_return to_api_result(co_await client.post_json<Article>(with_fields("/api/articles"), body));
}

Task<ApiResult<Article>> update_article(const Client& client, std::string_view id,
                                        const std::optional<std::string>& summary,
                                        const std::optional<std::string>& content) {
  // Only absent members count as not given; an empty summary or content is still posted.
  if (!summary && !content)
    co_return std::unexpected(ApiError::message("nothing to update: pass at least one of summary, content"));
  json::Value body = json::Value::object();
  if (summary) body["summary"] = *summary;
  if (content) body["content"] = *content;
  // The update is a POST to the article's own path, carrying only the members given.
  co_return to_api_result(co_await client.post_json<Article>(with_fields(article_path(id)), body));
}

Task<ApiResult<void>> delete_article(const Client& client, std::string_view id) {
  // A successful delete gives back no content, only an empty result.
  auto deleted = co_await client.delete_(article_path(id));
  if (!deleted) co_return std::unexpected(ApiError(std::move(deleted.error())));
  co_return ApiResult<void>{};
}

}  // namespace quorlan_client
