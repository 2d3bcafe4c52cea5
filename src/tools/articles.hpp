#pragma once
// The knowledge-base article tools. Each handler is a plain synchronous function: it
// gets the caller's tracker client and its argument record, and yields the tool's
// output text (pretty JSON) or the error answer.
#include <string>

#include "mcp/error.hpp"
#include "tools/articles_args.hpp"

namespace quorlan_client {
class Client;
}

namespace quorlan_mcp::tools::articles {

mcp::McpResult<std::string> list_articles(const quorlan_client::Client& client, ListArticlesArgs args);
mcp::McpResult<std::string> get_article(const quorlan_client::Client& client, ArticleIdArgs args);
mcp::McpResult<std::string> create_article(const quorlan_client::Client& client, CreateArticleArgs args);
mcp::McpResult<std::string> update_article(const quorlan_client::Client& client, UpdateArticleArgs args);
mcp::McpResult<std::string> delete_article(const quorlan_client::Client& client, ArticleIdArgs args);

}  // namespace quorlan_mcp::tools::articles
