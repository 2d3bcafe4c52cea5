/*
 * Checks that query values in a logged target are replaced by [redacted] while paths, parameter
 * names and empty values stay.
 */
#include <gtest/gtest.h>

#include <string>

#include "web/http/log_redaction.hpp"

namespace quorlan_mcp::web::http {
namespace {

// Edge cases: a bare name without '=' is kept, as are empty segments; an empty name still has its
// value hidden; "a=1=2" counts as one value; absolute targets keep scheme and host.
TEST(LogRedaction, QueryValuesGoNamesAndPathsStay) {
  const struct {
    std::string target;
    std::string logged;
  } cases[] = {
      {"/healthz", "/healthz"},
      {"/oauth/ostrum/callback?code=c0de&state=s7", "/oauth/ostrum/callback?code=[redacted]&state=[redacted]"},
      {"/authorize?response_type=code&client_id=abc&redirect_uri=http%3A%2F%2F127.0.0.1%2Fcb&state=x%20y"
       "&consent=granted",
       "/authorize?response_type=[redacted]&client_id=[redacted]&redirect_uri=[redacted]&state=[redacted]"
       "&consent=[redacted]"},
      {"/authorize?code_challenge=&state=", "/authorize?code_challenge=&state="},
      {"/x?flag&&a=1=2&", "/x?flag&&a=[redacted]&"},
      {"/x?", "/x?"},
      {"/x?=v", "/x?=[redacted]"},
      {"http://host:8080/oauth/ostrum/callback?code=c0de", "http://host:8080/oauth/ostrum/callback?code=[redacted]"},
      {"/a?x=1?y=2#z", "/a?x=[redacted]"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_query_values(c.target), c.logged) << c.target;
}

}  // namespace
}  // namespace quorlan_mcp::web::http
