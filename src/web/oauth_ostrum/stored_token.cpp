/*
 * Reads a user's token row without blocking the event loop, by running the store query on the
 * `blocking` executor, and turns a sealed token into text by opening it with the service's master
 * key and rejecting bytes that are not UTF-8.
 */
#include "web/oauth_ostrum/stored_token.hpp"

#include <utility>

#include "common/call_on.hpp"
#include "common/utf8.hpp"
#include "db/store.hpp"

namespace quorlan_mcp::web::oauth_ostrum {

common::Task<TokenRow> read_token_row(const AppState& state, std::int64_t user_id,
                                      boost::asio::any_io_executor blocking) {
  // `state` is captured by reference, so it must outlive the awaited call.
  co_return co_await common::call_on(std::move(blocking),
                                     [&state, user_id] { return db::get_ostrum_token(state.pool, user_id); });
}

common::Result<std::string> open_token_text(const AppState& state, const db::SealedSecret& sealed,
                                            std::string_view not_text) {
  auto bytes = db::open_secret(state.master_key, sealed);
  // An error of open_secret passes through unchanged; `not_text` is used only for bytes that are
  // not UTF-8.
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  std::string text(bytes->begin(), bytes->end());
  if (!common::is_valid_utf8(text)) return common::fail(std::string(not_text));
  return text;
}

}  // namespace quorlan_mcp::web::oauth_ostrum
