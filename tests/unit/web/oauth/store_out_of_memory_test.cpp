// A store that fails for want of memory is answered 503 with Retry-After on every
// route that reads it; a store that fails otherwise keeps its 500.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/log_setup.hpp"
#include "support/sqlite_memory_fault.hpp"
#include "web/mcp_mount/bearer_auth.hpp"
#include "web_fixture.hpp"

namespace quorlan_mcp::web::testing {
namespace {

using quorlan_test::FakeAnswer;
using quorlan_test::SqliteMemoryFault;

// The fault hook is installed once, when the test binary starts; each test that depends on it
// asserts this flag first.
const bool kFaultInstalled = SqliteMemoryFault::install();

class StoreOutOfMemory : public WebTest {
 protected:
  StoreOutOfMemory() {
    // Gives the sign-in callback fixed upstream answers, so its result depends only on the store.
    ostrum_.on("POST", kOstrumTokenTarget,
               FakeAnswer::json(R"({"access_token":"ost-access","token_type":"Bearer","expires_in":3600})"));
    ostrum_.on("GET", kIdentityTarget, FakeAnswer::json(R"({"id":"ost-1","login":"alice"})"));
    admin_ = make_user("ost-admin", true);
  }

  // A new pool on the same file: its connection has prepared nothing yet, so the
  // first statement of a request has to allocate.
  void reopen_store() { state_->pool = must(db::open_pool("sqlite://" + (dir_ / "store.db").string())); }

  // Calls require_bearer directly instead of going through the router; no refusal maps to an empty
  // 200.
  http::Response bearer_check() {
    http::Request request;
    request.method = "POST";
    request.target = request.path = "/mcp";
    request.headers.add("Authorization", "Bearer some-token");
    auto refused = mcp_mount::require_bearer(*state_, request);
    return refused ? std::move(*refused) : http::Response::empty(200);
  }

  struct Route {
    const char* name;
    std::function<http::Response()> send;
  };

  // A request of each route that reads the store first.
  std::vector<Route> routes() {
    const std::string admin_cookie = signed_in_cookie(admin_);
    // A pending session whose state matches the state in the callback query, so the callback goes
    // on to read the store.
    const std::string pending =
        cookie_for(signin::BrowserSession{"the-state", "the-verifier", std::nullopt, std::nullopt});
    return {
        {"bearer check", [this] { return bearer_check(); }},
        {"token", [this] { return post_form("/token", "grant_type=refresh_token&client_id=client-a&refresh_token=r"); }},
        {"authorize",
         [this] { return get("/authorize?response_type=code&client_id=client-a&redirect_uri=http://127.0.0.1:7777/cb"); }},
        {"admin page", [this, admin_cookie] { return get("/admin", admin_cookie); }},
        {"sign-in callback",
         [this, pending] { return get("/oauth/ostrum/callback?code=c0de&state=the-state", pending); }},
    };
  }

  std::int64_t admin_ = 0;
};

TEST_F(StoreOutOfMemory, EveryRouteAnswers503WithRetryAfter) {
  ASSERT_TRUE(kFaultInstalled);
  for (const Route& route : routes()) {
    SCOPED_TRACE(route.name);
    log::CapturedLines captured("error");
    // Reopened before each route, so that every route starts on a connection that has prepared
    // nothing.
    reopen_store();
    http::Response response = [&] {
      // The fault is active only while the request runs; it ends with the lambda, before the
      // checks below.
      SqliteMemoryFault fault;
      return route.send();
    }();
    EXPECT_EQ(response.status, 503);
    // Tells the client to retry after two seconds.
    EXPECT_EQ(response.headers.get("Retry-After"), "2");
    EXPECT_TRUE(captured.contains("out of memory (code 7)"));
  }
}

TEST_F(StoreOutOfMemory, AStoreFailingOtherwiseStaysA500) {
  log::CapturedLines captured("error");
  for (const Route& route : routes()) {
    SCOPED_TRACE(route.name);
    // Each operation on the unopened pool fails for a reason other than memory.
    state_->pool = db::Pool();  // not open: every operation fails
    const http::Response response = route.send();
    EXPECT_EQ(response.status, 500);
    // Only an out-of-memory failure adds Retry-After.
    EXPECT_FALSE(response.headers.get("Retry-After"));
  }
}

TEST(StoreErrors, MarkOnlyAFailureForWantOfMemory) {
  ASSERT_TRUE(kFaultInstalled);
  quorlan_test::TempDir dir{"store-oom"};
  const std::string url = "sqlite://" + (dir / "store.db").string();
  (void)must(db::connect(url));
  const db::Pool pool = must(db::open_pool(url));
  {
    SqliteMemoryFault fault;
    auto found = db::get_user_by_id(pool, 1);
    ASSERT_FALSE(found);
    EXPECT_TRUE(found.error().is_out_of_memory());
    // The error keeps the store's own context along with the out-of-memory mark.
    EXPECT_EQ(found.error().message(), "fetching user by id");
  }
  auto closed = db::get_user_by_id(db::Pool(), 1);
  ASSERT_FALSE(closed);
  // A pool that was never opened also fails, but it is not marked as out of memory.
  EXPECT_FALSE(closed.error().is_out_of_memory());
  // Once the fault scope has ended, the same pool serves the query again.
  EXPECT_TRUE(db::get_user_by_id(pool, 1));  // the connection recovers
}

}  // namespace
}  // namespace quorlan_mcp::web::testing
