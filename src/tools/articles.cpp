/*
 * Implements the knowledge-base article tools. Each one forwards its arguments to the tracker
 * client and renders the reply, or the client's error, as the tool's text.
 */
#include "tools/articles.hpp"

#include <expected>
#include <utility>

#include "quorlan-client/api_articles.hpp"
#include "tools/tool_result.hpp"

namespace quorlan_mcp::tools::articles {

ToolTask list_articles(const quorlan_client::Client& client, ListArticlesArgs args) {
  co_return render(co_await quorlan_client::list_articles(client, args.project_short_name, args.query, args.top));
}

ToolTask get_article(const quorlan_client::Client& client, ArticleIdArgs args) {
  co_return render(co_await quorlan_client::get_article(client, args.id));
}

ToolTask create_article(const quorlan_client::Client& client, CreateArticleArgs args) {
  // The optional fields move straight from the arguments into the request; args is not read again
  // after this.
  const quorlan_client::NewArticle article{
      .project_short_name = std::move(args.project_short_name),
      .summary = std::move(args.summary),
      .content = std::move(args.content),
      .parent_id = std::move(args.parent_id),
  };
  co_return render(co_await quorlan_client::create_article(client, article));
}

ToolTask update_article(const quorlan_client::Client& client, UpdateArticleArgs args) {
  co_return render(co_await quorlan_client::update_article(client, args.id, args.summary, args.content));
}

ToolTask delete_article(const quorlan_client::Client& client, ArticleIdArgs args) {
  auto deleted = co_await quorlan_client::delete_article(client, args.id);
  if (!deleted) co_return std::unexpected(api_error(deleted.error()));
  // A delete gives no body to render, so the reply is built here from the id that was asked for.
  co_return to_pretty_json(ok_object({{"deleted_article_id", args.id}}));
}

}  // namespace quorlan_mcp::tools::articles
