/*
 * Tests URL checking, the base-URL setting and the colour switch. check_absolute runs
 * table-driven: each URL is either accepted or rejected with a one-message error chain.
 * read_base_url wraps a missing or invalid value in a message naming the variable and keeps the
 * underlying reason as the cause. colour_wanted is checked against NO_COLOR values. EnvGuard's set
 * changes a variable for the test, and nullopt unsets it.
 */
#include "common/env.hpp"

#include <gtest/gtest.h>

#include "common/url.hpp"
#include "env_guard.hpp"
#include "main/logging.hpp"

namespace quorlan_mcp::app {
namespace {

TEST(UrlCheck, WhatwgCases) {
  struct Case {
    const char* url;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {"http://localhost:8080", nullptr},
      {"https://tracker.example.com/", nullptr},
      {"https://user:pw@tracker.example.com:443/base?x=1#f", nullptr},
      {"http://[::1]:8080/", nullptr},
      {"HTTP://Tracker.Example", nullptr},
      {"  http://host/  ", nullptr},
      {"mailto:someone", nullptr},
      {"localhost:8080", nullptr},  // the scheme is "localhost"
      {"file:///tmp/x", nullptr},
      {"http://127.0.0.1/", nullptr},
      {"http://0x7f.1/", nullptr},
      {"tracker.example.com", "relative URL without a base"},
      {"/api", "relative URL without a base"},
      {"", "relative URL without a base"},
      {"1http://host", "relative URL without a base"},
      {"http://", "empty host"},
      {"http://:80/", "empty host"},
      {"https://user@/", "empty host"},
      {"http://host:99999", "invalid port number"},
      {"http://host:80a/", "invalid port number"},
      {"foo://host:x", "invalid port number"},
      {"foo:///path", nullptr},
      {"foo://:80/", "empty host"},
      {"foo://user@/", "empty host"},
      {"http://[zz::1]/", "invalid IPv6 address"},
      {"http://1.2.3.256/", "invalid IPv4 address"},
      {"http://1.2.3.4.5/", "invalid IPv4 address"},
      {"http://exa mple.com/", "invalid domain character"},
      {"http://a<b/", "invalid domain character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto checked = url::check_absolute(c.url);
    if (c.error == nullptr) {
      // gtest evaluates the streamed text only when the expectation fails, so error() is reached
      // only when checked holds an error.
      EXPECT_TRUE(checked.has_value()) << checked.error().full_text();
    } else {
      ASSERT_FALSE(checked.has_value());
      // A chain of exactly one message shows check_absolute adds no context of its own.
      EXPECT_EQ(checked.error().chain(), std::vector<std::string>{c.error});
    }
  }
}

TEST(BaseUrl, ErrorsCarryTheirCause) {
  testing::EnvGuard env;
  // An unset variable gives two levels: the "is required" message over the lookup's own cause.
  env.set("QUORLAN_BASE_URL", std::nullopt);
  auto missing = common::read_base_url();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().chain(), (std::vector<std::string>{"QUORLAN_BASE_URL environment variable is required",
                                                               "environment variable not found"}));

  // An invalid value is quoted in the outer message, with the URL check's reason as the cause.
  env.set("QUORLAN_BASE_URL", "tracker.example.com");
  auto relative = common::read_base_url();
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().chain(),
            (std::vector<std::string>{"QUORLAN_BASE_URL is not a valid URL: tracker.example.com",
                                      "relative URL without a base"}));

  env.set("QUORLAN_BASE_URL", "https://tracker.example.com/");
  EXPECT_EQ(common::read_base_url().value(), "https://tracker.example.com/");  // kept exactly, slash included
}

TEST(Env, ColourFollowsNoColor) {
  struct Case {
    std::optional<std::string> value;
    bool colour;
  };
  // Only an unset or empty NO_COLOR keeps colour; any other value turns it off, "0" included.
  const Case cases[] = {{std::nullopt, true}, {"", true}, {"0", false}, {"1", false}, {"yes", false}};
  for (const auto& c : cases) {
    // The guard is inside the loop, so each case changes the variable on its own.
    testing::EnvGuard env;
    env.set("NO_COLOR", c.value);
    EXPECT_EQ(colour_wanted(), c.colour) << c.value.value_or("<unset>");
  }
}

}  // namespace
}  // namespace quorlan_mcp::app
