// Every HTML page of the service refuses to be framed by another site.
#include <gtest/gtest.h>

#include "web_fixture.hpp"

namespace quorlan_mcp::web::testing {
namespace {

// Adds nothing to WebTest; the fixture supplies the users, clients, session cookies and the get
// and post_form helpers used below.
class PageFraming : public WebTest {};

TEST_F(PageFraming, EveryPageForbidsFraming) {
  const std::int64_t admin = make_user("ost-admin", true);
  const std::int64_t plain = make_user("ost-plain");
  make_client("client-a");
  // A registered client, a redirect URI and an S256 challenge are given so that the request
  // reaches the consent page instead of an error redirect.
  const std::string consent_target =
      "/authorize?response_type=code&client_id=client-a&redirect_uri=" + std::string(kRedirectUri) +
      "&code_challenge=c&code_challenge_method=S256";
  // Each request is sent once, while the array is built; the loop below only reads the headers
  // that were kept.
  const struct {
    std::string name;
    http::Response response;
  } pages[] = {
      {"sign-in page", get("/login")},
      {"consent page", get(consent_target, signed_in_cookie(plain))},
      {"admin page", get("/admin", signed_in_cookie(admin))},
      {"403 page", get("/admin", signed_in_cookie(plain))},
      {"refused admin form", post_form("/admin/settings", "key=+", signed_in_cookie(admin))},
  };
  for (const auto& page : pages) {
    // Labels any failure with the page name, because one loop checks all five pages.
    SCOPED_TRACE(page.name);
    EXPECT_EQ(page.response.headers.get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(page.response.headers.get("X-Frame-Options"), "DENY");
    // Both headers are required, so a browser that honours either one refuses to frame the page.
    EXPECT_EQ(page.response.headers.get("Content-Security-Policy"), "frame-ancestors 'none'");
  }
}

}  // namespace
}  // namespace quorlan_mcp::web::testing
