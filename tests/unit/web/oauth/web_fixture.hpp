/*
 * Builds one AppState per test and registers the authorization-server, sign-in and admin routes on
 * a Router, so tests call handlers directly with no socket. The state points its Ostrum issuer at
 * the FakeTracker on loopback and its pool at a SQLite file inside a per-test temp directory.
 * send() turns a method, target, optional cookie and optional form body into an http::Request for
 * router_.handle(). Cookie helpers sign and verify BrowserSession values with the same session_key
 * the routes use, and make_user/make_client seed the store before requests are sent.
 */
#pragma once
// The sign-in, authorization-server and admin routes served in-process over a fresh
// store, with a fake Ostrum (token endpoint, users/me) on loopback.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "db/store.hpp"
#include "fakes/fake_tracker.hpp"
#include "support/must.hpp"
#include "support/temp_dir.hpp"
#include "web/admin/pages.hpp"
#include "web/app_state.hpp"
#include "web/http/request.hpp"
#include "web/http/response.hpp"
#include "web/http/router.hpp"
#include "web/oauth_as/endpoints.hpp"
#include "web/oauth_ostrum/ostrum_http.hpp"
#include "web/signin/pages.hpp"
#include "web/signin/session.hpp"

namespace quorlan_mcp::web::testing {

using quorlan_test::must;

inline constexpr std::string_view kIdentityTarget = "/api/rest/users/me?fields=id%2Clogin%2Cname%2Cemail";
inline constexpr std::string_view kOstrumTokenTarget = "/api/rest/oauth2/token";
// Same value as the single entry in make_client's default redirect list, so a client made with
// defaults accepts it.
inline constexpr std::string_view kRedirectUri = "http://127.0.0.1:7777/cb";

class WebTest : public ::testing::Test {
 protected:
  // dir_ and ostrum_ are initialized before this body runs, so the temp directory and the fake's
  // base_url already exist here.
  WebTest() {
    auto state = std::make_shared<AppState>();
    state->ostrum.issuer = ostrum_.base_url() + "/";
    state->ostrum.client_id = "qn-client";
    state->ostrum.callback_base_url = "https://mcp.example.test/";
    state->ostrum.scopes = {"offline_access"};
    state->ostrum.admin_login = "boss";
    state->ostrum_http = must(oauth_ostrum::OstrumHttp::create());
    state->public_base_url = "https://mcp.example.test";
    state->pool = must(db::connect("sqlite://" + (dir_ / "store.db").string()));
    // Both keys get fixed, distinct byte values, so cookies signed by cookie_for verify under the
    // key the routes read.
    state->master_key.fill(7);
    state->session_key.fill(9);
    state_ = state;

    // Routes are added only after state_ is set, because each add_routes call takes state_.
    oauth_as::add_routes(router_, state_);
    signin::add_routes(router_, state_);
    admin::add_routes(router_, state_);
  }

  const db::Pool& pool() const { return state_->pool; }

  http::Response get(std::string target, std::optional<std::string> cookie = std::nullopt) {
    return send("GET", std::move(target), std::move(cookie), std::nullopt);
  }
  http::Response post_form(std::string target, std::string body, std::optional<std::string> cookie = std::nullopt) {
    return send("POST", std::move(target), std::move(cookie), std::move(body));
  }
  http::Response send(std::string method, std::string target, std::optional<std::string> cookie,
                      std::optional<std::string> form_body) {
    http::Request request;
    request.method = std::move(method);
    request.target = target;
    // Splits at the first '?': "/authorize?a=1" gives path "/authorize" and query "a=1"; with no
    // '?', substr(0, npos) keeps the whole target and query is left unset.
    const auto question = target.find('?');
    request.path = target.substr(0, question);
    if (question != std::string::npos) request.query = target.substr(question + 1);
    request.headers.add("Host", "localhost");
    // The cookie argument is only the value; the name SESSION_COOKIE is prefixed here.
    if (cookie) request.headers.add("Cookie", std::string(signin::SESSION_COOKIE) + "=" + *cookie);
    if (form_body) {
      request.headers.add("Content-Type", "application/x-www-form-urlencoded");
      request.body = std::move(*form_body);
    }
    return router_.handle(std::move(request));
  }

  std::string cookie_for(const signin::BrowserSession& session) const {
    return must(signin::sign_session(session, state_->session_key));
  }
  std::string signed_in_cookie(std::int64_t user_id) const {
    // A signed-in session with fixed state and verifier strings, the third field empty, and the
    // given user id.
    return cookie_for(signin::BrowserSession{"state-1", "verifier-1", std::nullopt, user_id});
  }
  // The session a response sets, verified.
  signin::BrowserSession session_set_by(const http::Response& response) const {
    // Only the first ';' is cut, dropping attributes: "name=v; Path=/" becomes "name=v". A missing
    // header or a non-session cookie throws instead of returning.
    auto header = response.headers.get("Set-Cookie");
    if (!header) throw std::runtime_error("no Set-Cookie");
    auto value = signin::session_cookie_value(std::string(header->substr(0, header->find(';'))));
    if (!value) throw std::runtime_error("no session cookie in " + std::string(*header));
    return must(signin::verify_session(*value, state_->session_key));
  }

  std::int64_t make_user(const std::string& ostrum_id, bool admin = false,
                         std::optional<std::string> name = std::nullopt) {
    // Upserts rather than inserts, so calling twice with the same ostrum_id gives back the same
    // row's id.
    return must(db::upsert_user(pool(), ostrum_id, std::nullopt, name, admin)).id;
  }
  void make_client(const std::string& client_id, const std::string& uris_json = "[\"http://127.0.0.1:7777/cb\"]",
                   std::optional<std::string> name = std::nullopt) {
    must(db::insert_oauth_client(pool(), client_id, uris_json, name));
  }

  quorlan_test::TempDir dir_{"web"};
  quorlan_test::FakeTracker ostrum_;
  std::shared_ptr<AppState> state_;
  http::Router router_;
};

// Gives an empty string when there is no Location header, so tests can compare it directly.
inline std::string location(const http::Response& response) {
  auto value = response.headers.get("Location");
  return value ? std::string(*value) : std::string();
}

}  // namespace quorlan_mcp::web::testing
