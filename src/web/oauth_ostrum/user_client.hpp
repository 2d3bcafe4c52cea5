#pragma once
// The tracker client of one signed-in user: built for every tool call from the
// user's own Ostrum access token, which is refreshed at Ostrum shortly before it
// expires. No client or token is cached between calls; the connections come from
// the service's shared pool. Both operations are Tasks: Ostrum is awaited on the
// caller's event loop, and every use of the store runs on `blocking` (the blocking
// pool), never on the caller's thread.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "common/error.hpp"
#include "common/task.hpp"
#include "db/rows.hpp"
#include "server/server.hpp"
#include "web/app_state.hpp"

namespace quorlan_client {
class Client;
}

namespace quorlan_mcp::web::oauth_ostrum {

// A token is due for refresh when its expiry is set and at most this many seconds
// ahead.
inline constexpr std::int64_t OSTRUM_REFRESH_MARGIN = 30;

bool ostrum_token_due(std::optional<std::int64_t> expires_at, std::int64_t now);

// A new Client for the user's tracker calls. Errors (outermost text):
// "fetching ostrum token", "no Ostrum token stored for user", the texts of
// open_secret, "stored Ostrum access token is not valid UTF-8", and every error of
// refresh_ostrum_token when the token is due. A due token is refreshed by one call
// of the user at a time; calls that find it due meanwhile wait for that refresh and
// then read the stored tokens (or fail with the refresh's error).
// `stored` is the user's token row when the caller has just read it (with the
// access token), saving a read of the store.
common::Task<common::Result<std::shared_ptr<quorlan_client::Client>>> user_tracker_client(
    const AppState& state, std::int64_t user_id, boost::asio::any_io_executor blocking,
    std::optional<db::OstrumTokenRow> stored = std::nullopt);

// The client resolver of the web service: each tool call gets a new client with the
// signed-in caller's own token. No caller on the call: -32600 "no authenticated
// principal on the request"; a failed resolution: -32603 "resolving user client: "
// followed by the outermost text of user_tracker_client's error. The store is used on
// `blocking`.
server::ClientResolver user_client_resolver(std::shared_ptr<const AppState> state,
                                            boost::asio::any_io_executor blocking);

}  // namespace quorlan_mcp::web::oauth_ostrum
