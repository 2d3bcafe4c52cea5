#include "web/oauth_ostrum/refresh_flights.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorlan_mcp::web::oauth_ostrum {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Outcome = RefreshFlights::Outcome;

// A leading refresh that waits until `release` goes off, then ends with `outcome`,
// or throws.
common::Task<Outcome> held_refresh(asio::steady_timer& release, const Outcome& outcome, bool throws, int& runs) {
  ++runs;
  (void)co_await release.async_wait(asio::as_tuple(asio::use_awaitable));
  if (throws) throw std::runtime_error("refresh broke");
  co_return outcome;
}

common::Task<Outcome> read_stored(int& runs) {
  ++runs;
  co_return std::string("stored");
}

common::Task<Outcome> refresh_at_once() { co_return std::string("other user's"); }

// One call; a throw is noted as an error of its own.
common::Task<void> call(RefreshFlights& flights, std::int64_t user_id, const RefreshFlights::Step& lead,
                        const RefreshFlights::Step& follow, std::optional<Outcome>& result) {
  try {
    result = co_await flights.run(user_id, lead, follow);
  } catch (const std::exception& e) {
    result = std::unexpected(common::Error(std::string("threw: ") + e.what()));
  }
}

std::string text_of(const std::optional<Outcome>& result) {
  if (!result) return "(none)";
  return *result ? **result : "error: " + result->error().message();
}

// Waits a few turns of the loop, notes what has ended, then releases the refresh.
common::Task<void> look_then_release(const RefreshFlights& flights, const std::vector<std::optional<Outcome>>& calls,
                                     const std::optional<Outcome>& other_user, std::vector<std::string>& seen,
                                     asio::steady_timer& release) {
  asio::steady_timer tick(co_await asio::this_coro::executor);
  for (int i = 0; i < 3; ++i) {
    tick.expires_after(5ms);
    co_await tick.async_wait(asio::use_awaitable);
  }
  seen.push_back("flights " + std::to_string(flights.size()));
  for (const auto& result : calls) seen.push_back(text_of(result));
  seen.push_back(text_of(other_user));
  release.cancel();
}

// On one event loop run by one thread: the first call of a user leads, the others
// wait for it without holding the thread (another user's call ends meanwhile), then
// take its outcome: after a success they read the stored tokens, a failure they
// return as it is, and a refresh that broke off leaves them a failure of its own.
TEST(RefreshFlights, CallsOfAUserWaitForTheLeadingRefreshAndTakeItsOutcome) {
  struct Case {
    std::string name;
    Outcome outcome;
    bool throws;
    std::string leader;
    std::string follower;
    int reads;
  };
  const std::vector<Case> cases = {
      {"granted", std::string("fresh"), false, "fresh", "stored", 3},
      {"refused", std::unexpected(common::Error("refused")), false, "error: refused", "error: refused", 0},
      {"broke off", std::string("fresh"), true, "error: threw: refresh broke",
       "error: refresh ended without an outcome", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RefreshFlights flights;
    asio::io_context loop;
    asio::steady_timer release(loop, asio::steady_timer::time_point::max());
    int refreshes = 0;
    int reads = 0;
    const RefreshFlights::Step lead = [&] { return held_refresh(release, c.outcome, c.throws, refreshes); };
    const RefreshFlights::Step follow = [&] { return read_stored(reads); };
    const RefreshFlights::Step other_lead = [] { return refresh_at_once(); };

    std::vector<std::optional<Outcome>> calls(4);
    std::optional<Outcome> other_user;
    for (auto& result : calls) asio::co_spawn(loop, call(flights, 1, lead, follow, result), asio::detached);
    asio::co_spawn(loop, call(flights, 2, other_lead, follow, other_user), asio::detached);
    std::vector<std::string> seen;
    asio::co_spawn(loop, look_then_release(flights, calls, other_user, seen, release), asio::detached);
    loop.run();

    EXPECT_EQ(seen, (std::vector<std::string>{"flights 1", "(none)", "(none)", "(none)", "(none)", "other user's"}));
    EXPECT_EQ(refreshes, 1);
    EXPECT_EQ(reads, c.reads);
    EXPECT_EQ(text_of(calls[0]), c.leader);
    for (std::size_t i = 1; i < calls.size(); ++i) EXPECT_EQ(text_of(calls[i]), c.follower) << i;
    EXPECT_EQ(flights.size(), 0u);
  }
}

}  // namespace
}  // namespace quorlan_mcp::web::oauth_ostrum
