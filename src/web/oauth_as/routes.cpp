// The authorization server's routes: extraction of each request, then its handler.
#include "web/oauth_as/endpoints.hpp"

namespace quorlan_mcp::web::oauth_as {

namespace {

// Token answers hold credentials: no cache may keep any of them, errors included.
http::Response uncacheable(http::Response response) {
  response.headers.set("Cache-Control", "no-store");
  response.headers.set("Pragma", "no-cache");
  return response;
}

common::Task<http::Response> ostrum_callback_route(std::shared_ptr<const AppState> state,
                                                   const http::Request& request,
                                                   boost::asio::any_io_executor blocking) {
  auto query = http::extract_query<OstrumCallbackQuery>(request);
  if (!query) co_return std::move(query.error());
  co_return co_await ostrum_callback(*state, *query, request, std::move(blocking));
}

}  // namespace

void add_routes(http::Router& router, std::shared_ptr<const AppState> state) {
  router.get("/authorize", [state](const http::Request& request) {
    auto query = http::extract_query<AuthorizeRequest>(request);
    if (!query) return std::move(query.error());
    return authorize(*state, request, request.query, *query);
  });
  router.post("/token", [state](const http::Request& request) {
    auto form = http::extract_form<TokenRequest>(request);
    if (!form) return uncacheable(std::move(form.error()));
    return uncacheable(token(*state, *form));
  });
  // The code exchange and the identity fetch wait on Ostrum: an asynchronous route,
  // bounded by the outbound lane. The state is handed to the coroutine by value.
  router.get(
      "/oauth/ostrum/callback",
      [state](const http::Request& request, boost::asio::any_io_executor blocking) {
        return ostrum_callback_route(state, request, std::move(blocking));
      },
      state->outbound);
}

}  // namespace quorlan_mcp::web::oauth_as
