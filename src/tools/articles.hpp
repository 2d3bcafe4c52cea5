#pragma once
// The knowledge-base article tools. Each handler is a coroutine: it gets the caller's tracker
// client and its argument record, and yields the tool's output text (pretty JSON)
// or the error answer.
#include "tools/articles_args.hpp"
#include "tools/tool_task.hpp"

namespace quorlan_client {
class Client;
}

namespace quorlan_mcp::tools::articles {

ToolTask list_articles(const quorlan_client::Client& client, ListArticlesArgs args);
ToolTask get_article(const quorlan_client::Client& client, ArticleIdArgs args);
ToolTask create_article(const quorlan_client::Client& client, CreateArticleArgs args);
ToolTask update_article(const quorlan_client::Client& client, UpdateArticleArgs args);
ToolTask delete_article(const quorlan_client::Client& client, ArticleIdArgs args);

}  // namespace quorlan_mcp::tools::articles
