/*
 * Tests for user_tracker_client and refresh_ostrum_token on the UserTokensTest fixture. A stored,
 * sealed Ostrum token is used as it is while more than 30 seconds remain or no expiry is stored;
 * otherwise it is refreshed at the fake Ostrum token endpoint and the row is rewritten from the
 * answer. run_sync drives a single call to its end, while the concurrency tests start many calls
 * of one user from threads or from one event loop and check that they share one refresh through
 * state->refresh_flights, which must be empty afterwards. The failure tests pin the outermost
 * error text and check that the stored row stays as it was.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "quorlan-client/client.hpp"
#include "support/run_sync.hpp"
#include "user_fixture.hpp"
#include "web/oauth_ostrum/oauth_client.hpp"
#include "web/oauth_ostrum/user_client.hpp"

namespace quorlan_mcp::web::oauth_ostrum {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using quorlan_test::FakeAnswer;
using quorlan_test::run_sync;
using testing::kTokenTarget;
using testing::must;

// Starts `task` on `loop`; its result goes to `slot`.
template <class T>
void spawn_into(asio::io_context& loop, common::Task<T> task, std::optional<T>& slot) {
  // A coroutine that threw leaves its slot empty, so an empty slot means either not finished or
  // failed; the slot must outlive the run of the loop.
  asio::co_spawn(loop, std::move(task), [&slot](std::exception_ptr failure, T value) {
    if (!failure) slot.emplace(std::move(value));
  });
}

// Due means 30 seconds or fewer left: now+31 leaves 31 and is not due, while now+30 leaves 30 and
// is due. No expiry is never due, and the int64 extremes must come out due and not due
// respectively.
TEST(OstrumTokenDue, ThirtySecondMargin) {
  constexpr std::int64_t now = 1'700'000'000;
  struct Case {
    std::optional<std::int64_t> expires_at;
    bool due;
  };
  const std::vector<Case> cases = {
      {std::nullopt, false}, {now + 31, false}, {now + 30, true}, {now + 29, true}, {now - 100, true},
      {std::numeric_limits<std::int64_t>::min(), true}, {std::numeric_limits<std::int64_t>::max(), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ostrum_token_due(c.expires_at, now), c.due) << (c.expires_at ? *c.expires_at - now : -1);
}

// Gives the fixture a name of its own for these tests.
class UserTrackerClient : public testing::UserTokensTest {};

// With no expiry, or an hour left, the stored token is used without any request to Ostrum; the
// client's base URL matches the fake tracker's even though AppState holds it with a trailing
// slash.
TEST_F(UserTrackerClient, TokenWithTimeLeftOrNoExpiryIsUsedAsStored) {
  for (const std::optional<std::int64_t> expires_at : {std::optional<std::int64_t>{},
                                                       std::optional<std::int64_t>{db::now_unix() + 3600}}) {
    store({.access_token = "at", .refresh_token = "rt", .expires_at = expires_at, .scope = "s"});
    const auto client = run_sync(user_tracker_client(*state, user_id, blocking()));
    ASSERT_TRUE(client) << client.error().full_text();
    EXPECT_EQ((*client)->token(), "at");
    EXPECT_EQ((*client)->base_url(), tracker.base_url());
  }
  EXPECT_TRUE(ostrum.requests().empty());
}

TEST_F(UserTrackerClient, DueTokenIsRefreshedKeepingTheRefreshTokenOstrumDidNotReplace) {
  // Ten seconds left lies inside the 30-second margin, so the token is due.
  store({.access_token = "old", .refresh_token = "old refresh", .expires_at = db::now_unix() + 10, .scope = "s"});
  ostrum.on("POST", kTokenTarget,
            FakeAnswer::json(R"({"access_token":"new","token_type":"bearer","expires_in":3600})"));
  const std::int64_t before = db::now_unix();

  const auto client = run_sync(user_tracker_client(*state, user_id, blocking()));
  ASSERT_TRUE(client) << client.error().full_text();
  EXPECT_EQ((*client)->token(), "new");
  // The refresh grant is form-encoded, so the space in the refresh token becomes '+', and the
  // client id goes along with it.
  EXPECT_EQ(token_request().body, "grant_type=refresh_token&refresh_token=old+refresh&client_id=qn-client");

  const auto stored = row();
  EXPECT_EQ(open(stored.access_token_enc), "new");
  ASSERT_TRUE(stored.refresh_token_enc);
  EXPECT_EQ(open(*stored.refresh_token_enc), "old refresh");
  ASSERT_TRUE(stored.expires_at);
  // before is taken ahead of the call, so an expiry of 3600 seconds from the refresh lands at or
  // after before+3600 whatever time the call takes.
  EXPECT_GE(*stored.expires_at, before + 3600);
  EXPECT_FALSE(stored.scope) << "an answer without scope clears the stored one";
}

TEST_F(UserTrackerClient, NewRefreshTokenReplacesAndMissingLifetimeClearsExpiry) {
  // An expiry five seconds in the past is due.
  store({.access_token = "old", .refresh_token = "r1", .expires_at = db::now_unix() - 5, .scope = {}});
  ostrum.on("POST", kTokenTarget,
            FakeAnswer::json(R"({"access_token":"new","token_type":"bearer","refresh_token":"r2","scope":""})"));
  ASSERT_TRUE(run_sync(user_tracker_client(*state, user_id, blocking())));

  const auto stored = row();
  // A new refresh_token in the answer replaces the stored one, an answer without expires_in clears
  // the expiry, and an empty scope is stored as an empty string, unlike a missing scope, which
  // clears it.
  EXPECT_EQ(open(*stored.refresh_token_enc), "r2");
  EXPECT_FALSE(stored.expires_at);
  EXPECT_EQ(stored.scope, "");

  // Without expiry the new token is not refreshed again.
  ostrum.clear_requests();
  ASSERT_TRUE(run_sync(user_tracker_client(*state, user_id, blocking())));
  EXPECT_TRUE(ostrum.requests().empty());
}

TEST_F(UserTrackerClient, FailuresNameTheirCause) {
  // Five seconds ahead is inside the margin, so any case that stores this expiry goes to refresh.
  const std::int64_t due = db::now_unix() + 5;
  struct Case {
    std::string name;
    std::optional<db::OstrumTokenSet> stored;
    std::optional<FakeAnswer> ostrum_answer;
    std::string message;
  };
  // The access token is checked as text even when it is not due, while the refresh token is only
  // checked when a refresh happens; Ostrum's refusal joins its error code and description into the
  // message.
  const std::vector<Case> cases = {
      {"no row", std::nullopt, std::nullopt, "no Ostrum token stored for user"},
      {"due without refresh token", db::OstrumTokenSet{"at", std::nullopt, due, std::nullopt}, std::nullopt,
       "stored Ostrum token has no refresh token to refresh with"},
      {"access token not text", db::OstrumTokenSet{"\xff\xfe", "rt", std::nullopt, std::nullopt}, std::nullopt,
       "stored Ostrum access token is not valid UTF-8"},
      {"refresh token not text", db::OstrumTokenSet{"at", "\xc3", due, std::nullopt}, std::nullopt,
       "stored refresh token is not valid UTF-8"},
      {"Ostrum refuses", db::OstrumTokenSet{"at", "rt", due, std::nullopt},
       FakeAnswer::json(R"({"error":"invalid_grant","error_description":"Refresh token revoked"})", 400),
       "Ostrum token refresh failed: Server returned error response: invalid_grant: Refresh token revoked"},
  };
  for (const auto& c : cases) {
    // Emptying the table lets each case start from its own row, or from none at all.
    must(db::testing::raw_exec(state->pool, "DELETE FROM ostrum_tokens"));
    if (c.stored) store(*c.stored);
    if (c.ostrum_answer) ostrum.on("POST", kTokenTarget, *c.ostrum_answer);
    const auto client = run_sync(user_tracker_client(*state, user_id, blocking()));
    ASSERT_FALSE(client) << c.name;
    EXPECT_EQ(client.error().message(), c.message) << c.name;
    // A failed call must leave the stored access token as it was.
    if (c.stored) {
      EXPECT_EQ(open(row().access_token_enc), c.stored->access_token) << c.name << ": row unchanged";
    }
  }
}

TEST_F(UserTrackerClient, TokensSealedUnderAnotherMasterKeyCannotBeOpened) {
  // The fixture seals under key_of(1); switching the master key to key_of(9) afterwards makes
  // unsealing fail.
  store({.access_token = "at", .refresh_token = "rt", .expires_at = std::nullopt, .scope = std::nullopt});
  state->master_key = testing::key_of(9);
  const auto client = run_sync(user_tracker_client(*state, user_id, blocking()));
  ASSERT_FALSE(client);
  EXPECT_TRUE(client.error().message().starts_with("AEAD decryption failed: ")) << client.error().full_text();
}

TEST_F(UserTrackerClient, DatabaseErrorIsFetchingOstrumToken) {
  // Replacing the pool with a bare db::Pool{} makes the lookup fail, and the outer message names
  // that step.
  state->pool = db::Pool{};
  const auto client = run_sync(user_tracker_client(*state, user_id, blocking()));
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().message(), "fetching ostrum token");
}

TEST_F(UserTrackerClient, RefreshReadsTheRowItself) {
  // refresh_ostrum_token loads the row itself, so with no row it fails before contacting Ostrum,
  // with a text of its own that differs from the one user_tracker_client gives.
  const auto refreshed = run_sync(refresh_ostrum_token(*state, user_id, blocking()));
  ASSERT_FALSE(refreshed);
  EXPECT_EQ(refreshed.error().message(), "no stored Ostrum token for user");
  EXPECT_TRUE(ostrum.requests().empty());
}

// Ten calls of one user find the token due at once: one refresh grant goes out, the
// others wait for it and take the stored result; failures are shared the same way.
TEST_F(UserTrackerClient, ConcurrentDueCallsShareOneRefresh) {
  struct Case {
    std::string name;
    FakeAnswer answer;
    std::string token;    // each call's token on success
    std::string failure;  // each call's outermost error text otherwise
  };
  // Stalling the answer for 300 ms keeps the first refresh pending while the other calls arrive.
  const auto slowly = [](FakeAnswer answer) {
    answer.fault = FakeAnswer::Fault::Stall;
    answer.stall = std::chrono::milliseconds(300);
    return answer;
  };
  const std::vector<Case> cases = {
      {"granted", slowly(FakeAnswer::json(R"({"access_token":"new","token_type":"bearer","expires_in":3600})")),
       "new", ""},
      {"refused", slowly(FakeAnswer::json(R"({"error":"invalid_grant"})", 400)), "",
       "Ostrum token refresh failed: Server returned error response: invalid_grant"},
  };
  constexpr int kCalls = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The due row is stored again for each case, so the second case refreshes even after the first
    // one succeeded.
    store({.access_token = "old", .refresh_token = "rt", .expires_at = db::now_unix() + 5, .scope = {}});
    ostrum.clear_requests();
    ostrum.on("POST", kTokenTarget, c.answer);

    std::vector<common::Result<std::shared_ptr<quorlan_client::Client>>> results(kCalls);
    // The barrier releases all ten threads together, so their calls overlap.
    std::barrier start(kCalls);
    {
      // The jthreads join at the end of the block, so every result is in place before the checks.
      std::vector<std::jthread> calls;
      for (int i = 0; i < kCalls; ++i)
        calls.emplace_back([&, i] {
          start.arrive_and_wait();
          results[i] = run_sync(user_tracker_client(*state, user_id, blocking()));
        });
    }
    // Ten calls, one grant: the followers take the outcome of the leading call.
    EXPECT_EQ(ostrum.count("POST", kTokenTarget), 1u);
    for (const auto& result : results) {
      if (c.failure.empty()) {
        ASSERT_TRUE(result) << result.error().full_text();
        EXPECT_EQ((*result)->token(), c.token);
      } else {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), c.failure);
      }
    }
    EXPECT_EQ(state->refresh_flights->size(), 0u) << "no entry outlives its refresh";
  }
}

// A refresh stalled at Ostrum holds no thread. On an event loop run by one thread
// (the store on the fixture's pool), the leading call waits for Ostrum holding the
// client's only place, the user's other calls wait for its landing and more Ostrum
// calls wait for the place; meanwhile the loop goes on with other work. Once Ostrum
// answers, every call ends well.
class StalledRefresh : public testing::UserTokensTest {
 protected:
  static constexpr int kCalls = 20;
  static constexpr int kOstrumCalls = 20;
  static constexpr int kTicks = 20;

  // max_in_flight of 1 leaves the HTTP client a single place; the held answer keeps the refresh in
  // that place until release_held.
  StalledRefresh() {
    state->ostrum_http =
        testing::must_create({.connect_timeout = 5s, .total_timeout = 30s, .max_in_flight = 1, .queue_timeout = 30s});
    store({.access_token = "old", .refresh_token = "rt", .expires_at = db::now_unix() + 5, .scope = {}});
    ostrum.on("POST", kTokenTarget,
              FakeAnswer::held(FakeAnswer::json(R"({"access_token":"new","token_type":"bearer","expires_in":3600})")));
    // The GET calls that the probe starts go here and can only be sent once the place is free.
    ostrum.on("GET", "/other", FakeAnswer::json("{}"));
  }

  // On the loop of the waiting calls: once the refresh waits at Ostrum, starts the
  // other Ostrum calls, ticks, notes what it sees and lets Ostrum answer.
  common::Task<void> probe() {
    asio::steady_timer tick(loop);
    // Polls for up to 3000 ticks of 10 ms, that is 30 seconds, until the refresh has reached
    // Ostrum.
    for (int i = 0; i < 3000 && ostrum.held_count() == 0; ++i) {
      tick.expires_after(10ms);
      co_await tick.async_wait(asio::use_awaitable);
    }
    // The other calls start only after the refresh holds the single place, so they must queue
    // behind it; the 30-second queue timeout keeps them waiting rather than failing.
    for (auto& slot : others) spawn_into(loop, state->ostrum_http->get_with_bearer(other_url, "t"), slot);
    // Twenty ticks completing shows that the loop keeps running while every call waits.
    for (; seen.ticks < kTicks; ++seen.ticks) {
      tick.expires_after(10ms);
      co_await tick.async_wait(asio::use_awaitable);
    }
    // The snapshot is taken before the release, so it records the state while the refresh is
    // stalled.
    seen.flights = state->refresh_flights->size();
    seen.held = ostrum.held_count();
    seen.others_sent = ostrum.count("GET", "/other");
    seen.any_done = std::ranges::any_of(clients, [](const auto& slot) { return slot.has_value(); }) ||
                    std::ranges::any_of(others, [](const auto& slot) { return slot.has_value(); });
    // Releasing lets the POST answer, which frees the place for the queued GET calls and ends the
    // waiting calls.
    ostrum.release_held();
  }

  const std::string other_url = ostrum.base_url() + "/other";
  asio::io_context loop;
  std::vector<std::optional<common::Result<std::shared_ptr<quorlan_client::Client>>>> clients{kCalls};
  std::vector<std::optional<OstrumHttp::Outcome>> others{kOstrumCalls};
  struct Seen {
    int ticks = 0;
    std::size_t flights = 0;
    std::size_t held = 0;
    std::size_t others_sent = 0;
    // Starts as true and only the probe's snapshot sets it, so a probe that never reaches the
    // snapshot fails the check.
    bool any_done = true;
  } seen;
};

TEST_F(StalledRefresh, WaitingCallsHoldNoThread) {
  // loop.run returns once the calls, the probe and the GET calls it spawned have all finished.
  for (auto& slot : clients) spawn_into(loop, user_tracker_client(*state, user_id, blocking()), slot);
  asio::co_spawn(loop, probe(), asio::detached);
  loop.run();

  EXPECT_EQ(seen.ticks, kTicks);
  // During the stall one request is held, one flight exists, no GET has been sent and nothing has
  // finished.
  EXPECT_EQ(seen.held, 1u);
  EXPECT_EQ(seen.flights, 1u);
  EXPECT_EQ(seen.others_sent, 0u);
  EXPECT_FALSE(seen.any_done);
  EXPECT_EQ(ostrum.count("POST", kTokenTarget), 1u);
  for (const auto& client : clients) {
    ASSERT_TRUE(client);
    ASSERT_TRUE(*client) << client->error().full_text();
    EXPECT_EQ((**client)->token(), "new");
  }
  for (const auto& answer : others) {
    ASSERT_TRUE(answer);
    ASSERT_TRUE(*answer) << answer->error().reason;
    EXPECT_EQ((*answer)->status, 200);
  }
  EXPECT_EQ(state->refresh_flights->size(), 0u);
}

// Ostrum silent: the refresh fails after the client's time-out with the text of a
// request that failed, and the stored tokens stay.
TEST_F(UserTrackerClient, SilentOstrumFailsTheRefreshAfterTheTimeOut) {
  // impatient() gives short timeouts, so an answer that never comes fails the refresh quickly with
  // the client's generic request failure, and the old token stays stored.
  state->ostrum_http = testing::must_create(testing::impatient());
  store({.access_token = "old", .refresh_token = "rt", .expires_at = db::now_unix() + 5, .scope = {}});
  ostrum.on("POST", kTokenTarget, FakeAnswer::stalled());
  const auto client = run_sync(user_tracker_client(*state, user_id, blocking()));
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().message(), "Ostrum token refresh failed: Request failed");
  EXPECT_EQ(open(row().access_token_enc), "old");
}

}  // namespace
}  // namespace quorlan_mcp::web::oauth_ostrum
