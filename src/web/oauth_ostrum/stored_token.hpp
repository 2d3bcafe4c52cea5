#pragma once
// A user's Ostrum tokens as the store keeps them: the row, read on the blocking pool,
// and a sealed token opened to text.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "common/error.hpp"
#include "common/task.hpp"
#include "db/rows.hpp"
#include "db/secrets.hpp"
#include "web/app_state.hpp"

namespace quorlan_mcp::web::oauth_ostrum {

using TokenRow = common::Result<std::optional<db::OstrumTokenRow>>;

// The user's stored token row, read on `blocking`.
common::Task<TokenRow> read_token_row(const AppState& state, std::int64_t user_id,
                                      boost::asio::any_io_executor blocking);

// Opens a sealed token and reads it as UTF-8 text; `not_text` when it is not.
common::Result<std::string> open_token_text(const AppState& state, const db::SealedSecret& sealed,
                                            std::string_view not_text);

}  // namespace quorlan_mcp::web::oauth_ostrum
