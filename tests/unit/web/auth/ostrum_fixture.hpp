#pragma once
// A fake Ostrum (the generic fake HTTP server answering the token and identity
// endpoints), the service's Ostrum HTTP client, and a configuration pointing at it.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "fakes/fake_tracker.hpp"
#include "web/app_state.hpp"
#include "web/oauth_ostrum/ostrum_http.hpp"

namespace quorlan_mcp::web::testing {

inline constexpr std::string_view kTokenTarget = "/api/rest/oauth2/token";

inline OstrumConfig ostrum_config(std::string issuer) {
  OstrumConfig config;
  config.issuer = std::move(issuer);
  config.client_id = "qn-client";
  config.callback_base_url = "https://mcp.example.com/";
  config.scopes = {"offline_access"};
  return config;
}

inline std::shared_ptr<oauth_ostrum::OstrumHttp> must_create(oauth_ostrum::OstrumHttp::Options options) {
  auto http = oauth_ostrum::OstrumHttp::create(options);
  if (!http) throw std::runtime_error(http.error().full_text());
  return std::move(*http);
}

inline std::shared_ptr<oauth_ostrum::OstrumHttp> ostrum_http() {
  return must_create(oauth_ostrum::OstrumHttp::Options{});
}

// Short time-outs, for a fake Ostrum that stays silent.
inline oauth_ostrum::OstrumHttp::Options impatient() {
  return {.connect_timeout = std::chrono::seconds(5),
          .total_timeout = std::chrono::milliseconds(300),
          .max_in_flight = 32,
          .queue_timeout = std::chrono::seconds(5)};
}

class FakeOstrumTest : public ::testing::Test {
 protected:
  quorlan_test::FakeTracker ostrum;
  std::shared_ptr<oauth_ostrum::OstrumHttp> http = ostrum_http();
  OstrumConfig config = ostrum_config(ostrum.base_url());

  // The body of the only request to the token endpoint.
  quorlan_test::RecordedRequest token_request() const {
    const auto requests = ostrum.requests_to("POST", kTokenTarget);
    if (requests.size() != 1) throw std::runtime_error("expected one token request");
    return requests.front();
  }
};

}  // namespace quorlan_mcp::web::testing
