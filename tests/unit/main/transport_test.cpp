/*
 * Tests choose_transport, which takes the transport from the arguments first, then from
 * QN_MCP_TRANSPORT, and defaults to stdio. It also tests Transport::parse, which trims the value
 * and lower-cases ASCII letters before matching "stdio" or "http". Each Case sets or unsets the
 * variable and expects either a kind or an exact error chain.
 */
#include "main/transport.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "env_guard.hpp"

namespace quorlan_mcp::app {
namespace {

struct Case {
  const char* name;
  std::vector<std::string> args;
  std::optional<std::string> env;  // QN_MCP_TRANSPORT; nullopt = unset
  std::optional<Transport::Kind> expected;
  std::vector<std::string> error_chain;  // when no transport is expected
};

// The message when a value trims to nothing: the name slot is left empty.
const std::string kUnknownEmpty = "unknown transport ; expected `stdio` or `http`";

// The environment is not read when the option is present, even when it holds "\xff" or "bogus".
// Only "--transport" followed by a value, or "--transport=value", counts. The word after
// "--transport" is taken even when it looks like an option, and the first option wins. A bare
// "--transport" at the end is an error despite a usable environment value. A non-UTF-8 argument is
// skipped, while a non-UTF-8 environment value fails with its bad byte shown as \xFF.
const Case kCases[] = {
    {"default is stdio", {}, std::nullopt, Transport::Stdio, {}},
    {"option with next argument", {"--transport", "http"}, "\xff", Transport::Http, {}},
    {"option with equals sign", {"--transport=http"}, "bogus", Transport::Http, {}},
    {"environment when no option", {}, " Http\t", Transport::Http, {}},
    {"environment stdio", {"serve"}, "STDIO", Transport::Stdio, {}},
    {"empty option value", {"--transport="}, std::nullopt, std::nullopt, {kUnknownEmpty}},
    {"empty environment value", {}, "", std::nullopt, {kUnknownEmpty}},
    {"next argument taken whatever it holds",
     {"--transport", "--transport=Stdio"},
     std::nullopt,
     std::nullopt,
     {"unknown transport --transport=stdio; expected `stdio` or `http`"}},
    {"first option wins", {"--transport=Stdio", "--transport=http"}, std::nullopt, Transport::Stdio, {}},
    {"surrounding spaces", {"--transport", " HTTP "}, std::nullopt, Transport::Http, {}},
    {"unicode white space", {"--transport=\u00A0http\u3000\u2029"}, std::nullopt, Transport::Http, {}},
    {"sse is unknown", {"--transport", "sse"}, std::nullopt, std::nullopt,
     {"unknown transport sse; expected `stdio` or `http`"}},
    {"lower-cased in the message", {"--transport=STDIN"}, std::nullopt, std::nullopt,
     {"unknown transport stdin; expected `stdio` or `http`"}},
    {"option without value", {"--transport"}, "http", std::nullopt,
     {"`--transport` requires a value (`stdio` or `http`)"}},
    {"near misses ignored",
     {"--Transport=http", "-transport=http", "--transports=http", "--transportx", "http", "--transport-http"},
     std::nullopt,
     Transport::Stdio,
     {}},
    {"near misses fall through to the environment", {"-transport", "stdio"}, "http", Transport::Http, {}},
    {"non-UTF-8 argument is not the option", {"--transport=\xff"}, std::nullopt, Transport::Stdio, {}},
    {"environment not UTF-8",
     {},
     "ht\xfftp",
     std::nullopt,
     {"reading QN_MCP_TRANSPORT", "environment variable was not valid unicode: \"ht\\xFFtp\""}},
};

TEST(ChooseTransport, Cases) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    testing::EnvGuard env;
    env.set("QN_MCP_TRANSPORT", c.env);
    const auto chosen = choose_transport(c.args);
    if (c.expected) {
      ASSERT_TRUE(chosen.has_value()) << chosen.error().full_text();
      EXPECT_EQ(chosen->kind, *c.expected);
    } else {
      ASSERT_FALSE(chosen.has_value());
      EXPECT_EQ(chosen.error().chain(), c.error_chain);
    }
  }
}

TEST(TransportParse, TrimsAndLowerCasesOnlyAscii) {
  // Tabs, newlines and carriage returns count as white space to trim, and mixed case matches.
  EXPECT_EQ(Transport::parse("\t\n HtTp \r")->kind, Transport::Http);
  // A non-ASCII capital is not lower-cased, and inner spaces are kept.
  EXPECT_EQ(Transport::parse("ST\u00C4DIO").error().message(), "unknown transport st\u00C4dio; expected `stdio` or `http`");
  EXPECT_EQ(Transport::parse("std io").error().message(), "unknown transport std io; expected `stdio` or `http`");
}

}  // namespace
}  // namespace quorlan_mcp::app
