#pragma once
// The knowledge-base article tools. Each handler is a plain synchronous function: it gets the server,
// its argument record and the call's context, and yields the tool's output text
// (pretty JSON) or the error answer.
#include <string>

#include "server/call_context.hpp"
#include "server/mcp_error.hpp"
#include "tools/articles_args.hpp"

namespace quorlan_mcp::server {
class Server;
}

namespace quorlan_mcp::tools::articles {

server::McpResult<std::string> list_articles(const server::Server& server, ListArticlesArgs args,
                                             server::CallContext context);
server::McpResult<std::string> get_article(const server::Server& server, ArticleIdArgs args,
                                           server::CallContext context);
server::McpResult<std::string> create_article(const server::Server& server, CreateArticleArgs args,
                                              server::CallContext context);
server::McpResult<std::string> update_article(const server::Server& server, UpdateArticleArgs args,
                                              server::CallContext context);
server::McpResult<std::string> delete_article(const server::Server& server, ArticleIdArgs args,
                                              server::CallContext context);

}  // namespace quorlan_mcp::tools::articles
