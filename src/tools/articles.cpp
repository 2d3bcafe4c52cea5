#include "tools/articles.hpp"

#include <expected>

namespace quorlan_mcp::tools::articles {

server::McpResult<std::string> list_articles(const server::Server&, ListArticlesArgs, server::CallContext) {
  return std::unexpected(server::McpError::internal("not implemented"));
}

server::McpResult<std::string> get_article(const server::Server&, ArticleIdArgs, server::CallContext) {
  return std::unexpected(server::McpError::internal("not implemented"));
}

server::McpResult<std::string> create_article(const server::Server&, CreateArticleArgs, server::CallContext) {
  return std::unexpected(server::McpError::internal("not implemented"));
}

server::McpResult<std::string> update_article(const server::Server&, UpdateArticleArgs, server::CallContext) {
  return std::unexpected(server::McpError::internal("not implemented"));
}

server::McpResult<std::string> delete_article(const server::Server&, ArticleIdArgs, server::CallContext) {
  return std::unexpected(server::McpError::internal("not implemented"));
}

}  // namespace quorlan_mcp::tools::articles
