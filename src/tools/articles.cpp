#include "tools/articles.hpp"

#include <expected>
#include <utility>

#include "quorlan-client/api_articles.hpp"
#include "tools/tool_result.hpp"

namespace quorlan_mcp::tools::articles {

McpResult<std::string> list_articles(const quorlan_client::Client& client, ListArticlesArgs args) {
  return render(quorlan_client::list_articles(client, args.project_short_name, args.query, args.top));
}

McpResult<std::string> get_article(const quorlan_client::Client& client, ArticleIdArgs args) {
  return render(quorlan_client::get_article(client, args.id));
}

McpResult<std::string> create_article(const quorlan_client::Client& client, CreateArticleArgs args) {
  const quorlan_client::NewArticle article{
      .project_short_name = std::move(args.project_short_name),
      .summary = std::move(args.summary),
      .content = std::move(args.content),
      .parent_id = std::move(args.parent_id),
  };
  return render(quorlan_client::create_article(client, article));
}

McpResult<std::string> update_article(const quorlan_client::Client& client, UpdateArticleArgs args) {
  return render(quorlan_client::update_article(client, args.id, args.summary, args.content));
}

McpResult<std::string> delete_article(const quorlan_client::Client& client, ArticleIdArgs args) {
  if (auto deleted = quorlan_client::delete_article(client, args.id); !deleted)
    return std::unexpected(api_error(deleted.error()));
  return to_pretty_json(ok_object({{"deleted_article_id", args.id}}));
}

}  // namespace quorlan_mcp::tools::articles
