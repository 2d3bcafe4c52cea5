/*
 * UserTokensTest builds on FakeOstrumTest, reusing its Ostrum config and HTTP client inside
 * AppState, and adds a sqlite store in a temporary directory holding one user. Tests seed that
 * user's tokens with store, read the row back with row and unseal it with open under the same
 * master key.
 */
#pragma once
// A signed-in user in a fresh store, a fake Ostrum and a fake tracker, the AppState
// that ties them together, and a blocking pool for the store.
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>

#include "db/secrets.hpp"
#include "db/store.hpp"
#include "ostrum_fixture.hpp"
#include "quorlan-client/handle_stock.hpp"
#include "support/temp_dir.hpp"
#include "unit/db/db_fixture.hpp"
#include "web/app_state.hpp"

namespace quorlan_mcp::web::testing {

using db::testing::must;

inline Key32 key_of(std::uint8_t fill) {
  Key32 key;
  key.fill(fill);
  return key;
}

class UserTokensTest : public FakeOstrumTest {
 protected:
  UserTokensTest() {
    // The pool starts empty because connecting needs database_url, which lives in the state; the
    // master and session keys use different fill bytes.
    state = std::make_shared<AppState>(AppState{
        .ostrum = config,
        .ostrum_http = http,
        .bind_addr = "127.0.0.1:0",
        .database_url = "sqlite://" + (dir.path() / "store.db").string(),
        .tracker_base_url = tracker.base_url() + "/",
        .tracker_handles = must(quorlan_client::HandleStock::create()),
        .public_base_url = "https://mcp.example.com",
        .pool = {},
        .master_key = key_of(1),
        .session_key = key_of(2),
    });
    state->pool = must(db::connect(state->database_url));
    // The id of the upserted user is what every call under test is made for.
    user_id = must(db::upsert_user(state->pool, "ostrum-1", std::nullopt, std::nullopt, false)).id;
  }

  void store(db::OstrumTokenSet set) { must(db::upsert_ostrum_token(state->pool, state->master_key, user_id, set)); }

  // value() is taken unchecked, so it assumes that a row is stored.
  db::OstrumTokenRow row() const { return must(db::get_ostrum_token(state->pool, user_id)).value(); }

  boost::asio::any_io_executor blocking() { return blocking_pool.get_executor(); }

  std::string open(const db::SealedSecret& sealed) const {
    const auto bytes = must(db::open_secret(state->master_key, sealed));
    return {bytes.begin(), bytes.end()};
  }

  quorlan_test::TempDir dir;
  quorlan_test::FakeTracker tracker;
  std::shared_ptr<AppState> state;
  std::int64_t user_id = 0;
  // Two threads run the blocking store work; blocking() hands their executor to the calls under
  // test.
  boost::asio::thread_pool blocking_pool{2};
};

}  // namespace quorlan_mcp::web::testing
