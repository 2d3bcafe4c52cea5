// The environment of the HTTP transport: defaults, trimming, every error text and
// their order, and the start-up of run_server.
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "common/log_setup.hpp"
#include "support/temp_dir.hpp"
#include "unit/db/db_fixture.hpp"
#include "web/config.hpp"
#include "web/service.hpp"

namespace quorlan_mcp::web {
namespace {

namespace asio = boost::asio;

// 32 bytes, canonical base64.
constexpr std::string_view kKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

// Every variable the fixture saves, clears and restores, so no value from the test's own
// environment reaches AppState::from_env.
const std::vector<std::string> kVariables = {
    "QUORLAN_BASE_URL",          "QN_MCP_PUBLIC_BASE_URL",      "QN_MCP_BIND_ADDR",
    "QN_MCP_DATABASE_URL",       "QN_MCP_MASTER_KEY",           "QN_MCP_SESSION_KEY",
    "QN_MCP_OSTRUM_ISSUER",      "QN_MCP_OSTRUM_CLIENT_ID",     "QN_MCP_OSTRUM_CLIENT_SECRET",
    "QN_MCP_ADMIN_OSTRUM_LOGIN", "QN_MCP_OSTRUM_SCOPE",
};

// Each test starts from the same valid baseline and changes only the variables it is about; the
// destructor puts the outer environment back as it was.
class ConfigTest : public ::testing::Test {
 protected:
  // The required variables are set to valid values, while the bind address, client secret, admin
  // login and scope stay unset so their defaults show. The database lives in the fixture's
  // temporary directory.
  ConfigTest() {
    for (const auto& name : kVariables) {
      // The value is copied into a std::string before unsetenv, which may invalidate the pointer
      // getenv returned.
      if (const char* v = std::getenv(name.c_str())) saved_[name] = v;
      ::unsetenv(name.c_str());
    }
    set("QUORLAN_BASE_URL", "https://tracker.example.com");
    set("QN_MCP_PUBLIC_BASE_URL", "https://mcp.example.com");
    set("QN_MCP_DATABASE_URL", "sqlite://" + (dir_.path() / "config.db").string());
    set("QN_MCP_MASTER_KEY", kKey);
    set("QN_MCP_SESSION_KEY", kKey);
    set("QN_MCP_OSTRUM_ISSUER", "https://ostrum.example.com");
    set("QN_MCP_OSTRUM_CLIENT_ID", "client");
  }
  // Unsetting every variable first also removes the ones a test set that were absent before; only
  // the saved values come back.
  ~ConfigTest() override {
    for (const auto& name : kVariables) ::unsetenv(name.c_str());
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }
  // setenv needs a NUL-terminated string, hence the copy from string_view; the last argument 1
  // overwrites an existing value.
  static void set(const std::string& name, std::string_view value) { ::setenv(name.c_str(), std::string(value).c_str(), 1); }
  static void unset(const std::string& name) { ::unsetenv(name.c_str()); }

  // The whole error chain of a failing from_env.
  static std::vector<std::string> failure() {
    // An empty vector means from_env succeeded; ErrorTexts then fails on its size check rather
    // than indexing.
    auto state = AppState::from_env();
    if (state) return {};
    return state.error().chain();
  }

  // dir_ is declared, and so built, before the constructor body uses its path for the database
  // URL.
  quorlan_test::TempDir dir_;
  std::map<std::string, std::string> saved_;
};

// Trailing slashes are stripped from the public URL only: the Ostrum callback base keeps the raw
// text, and the environment itself is left untouched. The master key is trimmed of surrounding
// whitespace before it is decoded.
TEST_F(ConfigTest, DefaultsAndTrimming) {
  set("QN_MCP_PUBLIC_BASE_URL", "https://mcp.example.com///");
  set("QN_MCP_MASTER_KEY", std::string(" \t") + std::string(kKey) + " \n");
  auto state = AppState::from_env();
  ASSERT_TRUE(state) << state.error().full_text();
  EXPECT_EQ(state->tracker_base_url, "https://tracker.example.com");
  EXPECT_NE(state->tracker_handles, nullptr) << "one pool for every user's tracker calls";
  EXPECT_EQ(state->public_base_url, "https://mcp.example.com");
  EXPECT_EQ(state->ostrum.callback_base_url, "https://mcp.example.com///");
  EXPECT_EQ(state->bind_addr, "0.0.0.0:8080");
  // kKey's bytes are expected to count up from 0, so the first byte is 0 and the last (index 31)
  // is 31.
  EXPECT_EQ(state->master_key[0], 0);
  EXPECT_EQ(state->master_key[31], 31);
  // With the scope unset, the only scope is offline_access.
  EXPECT_EQ(state->ostrum.scopes, std::vector<std::string>{"offline_access"});
  EXPECT_EQ(state->ostrum.client_secret, std::nullopt);
  EXPECT_EQ(state->ostrum.admin_login, std::nullopt);
  EXPECT_TRUE(state->pool.is_open());
  EXPECT_TRUE(state->ostrum_http);

  unset("QN_MCP_DATABASE_URL");
  // from_env read the variable but did not write the trimmed value back.
  EXPECT_EQ(std::string(std::getenv("QN_MCP_PUBLIC_BASE_URL")), "https://mcp.example.com///");
}

// Issuer and client id are empty, which OstrumConfig::from_env accepts; an unset issuer fails only
// in ErrorTexts.
TEST_F(ConfigTest, OstrumOptionalSettings) {
  set("QN_MCP_OSTRUM_ISSUER", "");
  set("QN_MCP_OSTRUM_CLIENT_ID", "");
  struct Case {
    std::optional<std::string> secret, login, scope;
    std::optional<std::string> want_secret, want_login;
    std::vector<std::string> want_scopes;
  };
  // Each case shows a non-blank secret kept with its spaces, all-blank values becoming nullopt,
  // scope split on runs of whitespace (non-ASCII separators included), and an invalid byte as
  // secret read as absent rather than as an error.
  const std::vector<Case> cases = {
      {" s3 ", "admin", "read  write\tlist", " s3 ", "admin", {"read", "write", "list"}},
      {" \t\n", "  ", "   ", std::nullopt, std::nullopt, {"offline_access"}},
      {"", std::nullopt, "\xE3\x80\x80one\xE3\x80\x80", std::nullopt, std::nullopt, {"one"}},
      {"\xFF", std::nullopt, std::nullopt, std::nullopt, std::nullopt, {"offline_access"}},
  };
  for (const auto& c : cases) {
    // Cases run one after another in the same environment, so each case sets or unsets all three
    // variables itself.
    auto apply = [](const char* name, const std::optional<std::string>& v) { v ? set(name, *v) : unset(name); };
    apply("QN_MCP_OSTRUM_CLIENT_SECRET", c.secret);
    apply("QN_MCP_ADMIN_OSTRUM_LOGIN", c.login);
    apply("QN_MCP_OSTRUM_SCOPE", c.scope);
    auto config = OstrumConfig::from_env();
    ASSERT_TRUE(config) << config.error().full_text();
    EXPECT_EQ(config->issuer, "");
    EXPECT_EQ(config->client_id, "");
    EXPECT_EQ(config->client_secret, c.want_secret);
    EXPECT_EQ(config->admin_login, c.want_login);
    EXPECT_EQ(config->scopes, c.want_scopes);
  }
}

// Each case changes one variable from the valid baseline and expects the exact error chain,
// outermost text first.
TEST_F(ConfigTest, ErrorTexts) {
  // The first 43 characters of kKey, which drops its final padding character.
  const std::string unpadded(kKey.substr(0, 43));
  struct Case {
    std::string name;
    std::optional<std::string> value;  // nullopt: unset
    std::vector<std::string> chain;    // an empty cause: any text
  };
  const std::vector<Case> cases = {
      {"QUORLAN_BASE_URL", std::nullopt,
       {"QUORLAN_BASE_URL environment variable is required", "environment variable not found"}},
      {"QUORLAN_BASE_URL", "", {"QUORLAN_BASE_URL is not a valid URL: ", "relative URL without a base"}},
      {"QN_MCP_PUBLIC_BASE_URL", std::nullopt,
       {"QN_MCP_PUBLIC_BASE_URL environment variable is required", "environment variable not found"}},
      {"QN_MCP_PUBLIC_BASE_URL", "\xC3(",
       {"QN_MCP_PUBLIC_BASE_URL environment variable is required",
        "environment variable was not valid unicode: \"\\xC3(\""}},
      {"QN_MCP_PUBLIC_BASE_URL", "/relative/path",
       {"QN_MCP_PUBLIC_BASE_URL is not a valid URL: /relative/path", "relative URL without a base"}},
      {"QN_MCP_MASTER_KEY", std::nullopt,
       {"QN_MCP_MASTER_KEY environment variable is required", "environment variable not found"}},
      {"QN_MCP_MASTER_KEY", unpadded, {"QN_MCP_MASTER_KEY is not valid base64", ""}},
      {"QN_MCP_MASTER_KEY", "AAEC*wQF", {"QN_MCP_MASTER_KEY is not valid base64", ""}},
      {"QN_MCP_MASTER_KEY", "AAECAwQFBgcICQoLDA0ODw==", {"master key must decode to 32 bytes, got 16"}},
      {"QN_MCP_MASTER_KEY", "", {"master key must decode to 32 bytes, got 0"}},
      {"QN_MCP_SESSION_KEY", std::nullopt,
       {"QN_MCP_SESSION_KEY environment variable is required", "environment variable not found"}},
      {"QN_MCP_SESSION_KEY", "AAF=", {"QN_MCP_SESSION_KEY is not valid base64", "Invalid last symbol 70, offset 2."}},
      {"QN_MCP_SESSION_KEY", "AAECAw==", {"session key must decode to 32 bytes, got 4"}},
      {"QN_MCP_OSTRUM_ISSUER", std::nullopt,
       {"QN_MCP_OSTRUM_ISSUER environment variable is required", "environment variable not found"}},
      {"QN_MCP_OSTRUM_CLIENT_ID", std::nullopt,
       {"QN_MCP_OSTRUM_CLIENT_ID environment variable is required", "environment variable not found"}},
      {"QN_MCP_BIND_ADDR", "127.0.0.1:65536",
       {"QN_MCP_BIND_ADDR is not a valid listen address: 127.0.0.1:65536", "port number above 65535"}},
      {"QN_MCP_BIND_ADDR", "[::1]:99999999999999999999",
       {"QN_MCP_BIND_ADDR is not a valid listen address: [::1]:99999999999999999999", "port number above 65535"}},
      {"QN_MCP_DATABASE_URL", "sqlite://x.db?foo=1",
       {"invalid SQLite URL: sqlite://x.db?foo=1", "unknown query parameter `foo` while parsing connection URL"}},
      {"QN_MCP_DATABASE_URL", "sqlite:///nonexistent-dir/sub/x.db", {"opening SQLite pool", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + "=" + c.value.value_or("<unset>"));
    // The old value and whether it was set are captured before the change, so restoring afterwards
    // keeps the next case on the valid baseline.
    const std::string old = std::getenv(c.name.c_str()) ? std::getenv(c.name.c_str()) : "";
    const bool was_set = std::getenv(c.name.c_str()) != nullptr;
    c.value ? set(c.name, *c.value) : unset(c.name);
    const auto chain = failure();
    // Sizes are compared first, so the loop below indexes both vectors within range.
    ASSERT_EQ(chain.size(), c.chain.size()) << ::testing::PrintToString(chain);
    for (std::size_t i = 0; i < chain.size(); ++i)
      if (!c.chain[i].empty()) {
        EXPECT_EQ(chain[i], c.chain[i]);
      }
    was_set ? set(c.name, old) : unset(c.name);
  }
}

// Only a numeric port above 65535 is refused here; other faults show when binding.
TEST_F(ConfigTest, BindAddressKeptAsGivenWithinThePortRange) {
  // A maximum port, port 0, leading zeros, a service name and a missing port all pass from_env
  // unchanged.
  for (const std::string value : {"127.0.0.1:65535", "[::1]:0", "127.0.0.1:000080", "localhost:http", "no-port"}) {
    set("QN_MCP_BIND_ADDR", value);
    auto state = AppState::from_env();
    ASSERT_TRUE(state) << value << ": " << state.error().full_text();
    EXPECT_EQ(state->bind_addr, value);
  }
}

// With the master key and issuer both missing, the master key's fault comes first; unsetting the
// public URL then puts its fault ahead of the key's.
TEST_F(ConfigTest, EarlierFaultIsReported) {
  unset("QN_MCP_MASTER_KEY");
  unset("QN_MCP_OSTRUM_ISSUER");
  EXPECT_EQ(failure().front(), "QN_MCP_MASTER_KEY environment variable is required");
  unset("QN_MCP_PUBLIC_BASE_URL");
  EXPECT_EQ(failure().front(), "QN_MCP_PUBLIC_BASE_URL environment variable is required");
}

// Strict decoding accepts empty input as zero bytes. It refuses wrong or misplaced padding, a last
// symbol it rejects, the URL-safe alphabet, surrounding whitespace and a lone character.
TEST(Base64, StrictCanonicalDecoding) {
  EXPECT_EQ(decode_base64_strict("")->size(), 0u);
  EXPECT_EQ(*decode_base64_strict("TWFu"), (std::vector<std::uint8_t>{'M', 'a', 'n'}));
  EXPECT_EQ(*decode_base64_strict("TWE="), (std::vector<std::uint8_t>{'M', 'a'}));
  EXPECT_EQ(*decode_base64_strict("+/8="), (std::vector<std::uint8_t>{0xFB, 0xFF}));
  for (const std::string bad : {"TWE", "TWE==", "TQ=", "T===", "TWF=", "TW=u", "TW-_", " TWFu", "TWFu\n", "T"})
    EXPECT_FALSE(decode_base64_strict(bad)) << bad;
}

// The key decoder's own texts: a length fault is written without its count.
TEST(Base64, KeyDecoderTexts) {
  // The numbers in the messages are the ASCII codes of the refused characters. Three characters
  // count as a padding fault, while one or five are a length fault.
  const std::pair<std::string, std::string> cases[] = {
      {"AAEC*wQF", "Invalid symbol 42, offset 4."},
      {"TWFu TWFu", "Invalid symbol 32, offset 4."},
      {"TW=u", "Invalid symbol 61, offset 2."},
      {"T", "Invalid input length."},
      {"TWFuT", "Invalid input length."},
      {"TWE", "Invalid padding"},
      {"TQ=", "Invalid padding"},
      {"TWF=", "Invalid last symbol 70, offset 2."},
  };
  for (const auto& [text, message] : cases) {
    const auto bytes = decode_base64_strict(text);
    ASSERT_FALSE(bytes) << text;
    EXPECT_EQ(bytes.error().message(), message) << text;
  }
}

TEST(SplitWhitespace, WordsInOrder) {
  // Tabs, newlines and the non-ASCII sequence before "c" all separate words; input made only of
  // whitespace yields no words.
  EXPECT_EQ(split_whitespace("  a \t b\n\xC2\xA0" "c  "), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(split_whitespace(" \t ").empty());
}

// run_server: the bind failure text, and the start-up line with the trimmed public URL.
// (Coroutine functions rather than capturing lambdas: the parameters live in the frame.)
using StopFuture = std::shared_ptr<std::shared_future<void>>;

// wait() blocks its thread, so this coroutine is only run on the blocking pool, never on the
// io_context's thread.
asio::awaitable<void> block_until(StopFuture stop) {
  stop->wait();
  co_return;
}

// Waits on the blocking pool for the test's signal.
asio::awaitable<void> stop_signal(asio::any_io_executor blocking, StopFuture stop) {
  // Awaiting with use_awaitable resumes this coroutine once the blocking wait ends, while the
  // io_context's thread stays free to serve.
  co_await asio::co_spawn(blocking, block_until(std::move(stop)), asio::use_awaitable);
}

// The result goes out through a pointer because a detached co_spawn discards return values; the
// pointee must outlive io.run().
asio::awaitable<void> serve_until_stopped(AppState state, asio::any_io_executor blocking, StopFuture stop,
                                          std::optional<common::Status>* outcome) {
  *outcome = co_await run_server(std::move(state), blocking, stop_signal(blocking, std::move(stop)));
}

// The server runs on the calling thread until run_server returns; joining the pool afterwards lets
// blocking tasks end before the locals they use are destroyed.
common::Status run_until_bound(AppState state, std::promise<void>* started, std::promise<void>* stop) {
  asio::io_context io;
  asio::thread_pool blocking(2);
  std::optional<common::Status> outcome;
  // The shared_future sits in a shared_ptr so the coroutine frames that take it share one future.
  auto stop_future = std::make_shared<std::shared_future<void>>(stop->get_future().share());
  asio::co_spawn(io, serve_until_stopped(std::move(state), blocking.get_executor(), stop_future, &outcome),
                 asio::detached);
  started->set_value();
  io.run();
  blocking.join();
  // value_or turns a coroutine that never stored its result into a failure rather than an empty
  // optional.
  return outcome.value_or(common::fail("did not finish"));
}

// The first run binds an ephemeral port and stops at once, so only its start-up log is checked.
// The second uses an address that cannot be parsed, and binding fails with a two-link chain.
TEST_F(ConfigTest, RunServerLogsStartAndReportsBindFailure) {
  set("QN_MCP_PUBLIC_BASE_URL", "http://localhost:9///");
  log::CapturedLines lines("quorlan_mcp=info");
  {
    auto state = AppState::from_env();
    ASSERT_TRUE(state);
    state->bind_addr = "127.0.0.1:0";
    std::promise<void> started, stop;
    // The stop promise is already fulfilled, so the stop signal completes as soon as run_server
    // awaits it.
    stop.set_value();  // stops as soon as serving starts
    auto outcome = run_until_bound(std::move(*state), &started, &stop);
    EXPECT_TRUE(outcome) << outcome.error().full_text();
  }
  // Lines are checked after the block, once the first server has stopped.
  EXPECT_TRUE(lines.contains("serving quorlan-mcp over HTTP"));
  EXPECT_TRUE(lines.contains("bind_addr=127.0.0.1:0"));
  EXPECT_TRUE(lines.contains("public=http://localhost:9"));
  // Together with the line above, the logged public URL is the trimmed one, without the slashes it
  // was given.
  EXPECT_FALSE(lines.contains("public=http://localhost:9/"));
  // Neither key appears in any captured log line.
  EXPECT_FALSE(lines.contains(std::string(kKey)));

  auto state = AppState::from_env();
  ASSERT_TRUE(state);
  state->bind_addr = "256.1.1.1:80";
  std::promise<void> started, stop;
  stop.set_value();
  auto outcome = run_until_bound(std::move(*state), &started, &stop);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message(), "binding HTTP listener on 256.1.1.1:80");
  EXPECT_EQ(outcome.error().chain().size(), 2u);
}

}  // namespace
}  // namespace quorlan_mcp::web
