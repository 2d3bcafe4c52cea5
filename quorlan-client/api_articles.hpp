#pragma once
// Knowledge-base article operations.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorlan-client/client.hpp"
#include "quorlan-client/model.hpp"

namespace quorlan_client {

// The text searched for: "project: {P} query", "project: {P}" (a blank query is
// dropped), or the query alone; empty when neither is given.
std::string article_search_text(const std::optional<std::string>& project_short_name,
                                const std::optional<std::string>& query);

// Articles in the tracker's order, with the list projection (no content, no reporter).
// `top` is sent only when given.
Task<ApiResult<std::vector<Article>>> list_articles(const Client& client,
                                                    const std::optional<std::string>& project_short_name,
                                                    const std::optional<std::string>& query,
                                                    std::optional<std::uint32_t> top);

Task<ApiResult<Article>> get_article(const Client& client, std::string_view id);

struct NewArticle {
  std::string project_short_name;
  std::string summary;
  std::optional<std::string> content;
  std::optional<std::string> parent_id;
};

// Checks the project short name and the summary (blank ones are refused), finds the
// project's id, then posts the article once.
Task<ApiResult<Article>> create_article(const Client& client, const NewArticle& article);

// Posts the members that are given, as they are; refuses a call with neither.
Task<ApiResult<Article>> update_article(const Client& client, std::string_view id,
                                        const std::optional<std::string>& summary,
                                        const std::optional<std::string>& content);

Task<ApiResult<void>> delete_article(const Client& client, std::string_view id);

}  // namespace quorlan_client
