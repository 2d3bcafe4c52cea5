/*
 * Reads the service's configuration from environment variables into an AppState. Small helpers
 * read a variable as required, optional or an absolute URL, and wrap each failure with the
 * variable's name. key_from_env, split_whitespace and check_bind_port turn raw text into keys,
 * scopes and a checked listen address. AppState::from_env runs its steps in a fixed order and
 * returns at the first failure, so a state is built only once every part has succeeded.
 */
#include "web/config.hpp"

#include <algorithm>
#include <filesystem>

#include "common/base64.hpp"
#include "common/env.hpp"
#include "common/text.hpp"
#include "common/thread_counts.hpp"
#include "common/url.hpp"
#include "common/utf8.hpp"
#include "db/pool.hpp"
#include "db/sqlite_url.hpp"
#include "quorlan-client/handle_stock.hpp"
#include "web/oauth_ostrum/ostrum_http.hpp"

namespace quorlan_mcp::web {
namespace {

using common::env_var;
using common::fail;

constexpr std::string_view kDefaultBindAddr = "0.0.0.0:8080";
constexpr std::string_view kDefaultDatabaseUrl = "sqlite://quorlan-mcp.db";

// Required variable: the lookup failure under "{name} environment variable is required".
common::Result<std::string> required(const char* name) {
  auto value = env_var(name);
  // The lookup's own error is kept and this sentence is added as context, so the message shows
  // both why it failed and which variable.
  if (!value) return std::unexpected(std::move(value.error()).context(std::string(name) + " environment variable is required"));
  return value;
}

// Set, valid and not blank: the value as it is.
std::optional<std::string> optional_text(const char* name) {
  auto value = env_var(name);
  // An unset variable, a failed lookup and a blank value all count as absent; a value with text in
  // it is returned untrimmed.
  if (!value || common::is_blank(*value)) return std::nullopt;
  return std::move(*value);
}

// The variable must be present and pass url::check_absolute; the error names both the variable and
// the rejected text.
common::Result<std::string> required_url(const char* name) {
  auto value = required(name);
  if (!value) return value;
  if (auto valid = url::check_absolute(*value); !valid)
    return std::unexpected(std::move(valid.error()).context(std::string(name) + " is not a valid URL: " + *value));
  return value;
}

// The listen address's port, the digits after its last colon, must fit in 16 bits:
// the resolver would take a larger number modulo 65536 and listen elsewhere. Other
// faults of the address are found when it is bound.
common::Status check_bind_port(std::string_view bind_addr) {
  const std::size_t colon = bind_addr.rfind(':');
  // No colon, an empty port or any non-digit is left for the bind to judge: only an all-digit port
  // is checked here.
  if (colon == std::string_view::npos) return {};
  const std::string_view port = bind_addr.substr(colon + 1);
  if (port.empty() || port.find_first_not_of("0123456789") != std::string_view::npos) return {};
  std::uint32_t value = 0;
  for (const char digit : port) {
    value = value * 10 + static_cast<std::uint32_t>(digit - '0');
    // Checked after each digit, so the value never grows far: for 70000 the sums run 7, 70, 700,
    // 7000, 70000, and the fifth exceeds 65535; a long run of zeros stays 0 and passes.
    if (value > 65535) return fail("port number above 65535");
  }
  return {};
}

}  // namespace

// Turns common::base64_decode's structured error into one of four fixed messages; the symbol
// errors carry the offending byte and its offset.
common::Result<std::vector<std::uint8_t>> decode_base64_strict(std::string_view text) {
  using Kind = common::Base64Error::Kind;
  auto bytes = common::base64_decode(text);
  if (bytes) return std::vector<std::uint8_t>(bytes->begin(), bytes->end());
  const common::Base64Error& error = bytes.error();
  const std::string at = std::to_string(error.byte) + ", offset " + std::to_string(error.offset) + ".";
  switch (error.kind) {
    case Kind::invalid_symbol:
      return fail("Invalid symbol " + at);
    case Kind::invalid_length:
      return fail("Invalid input length.");
    case Kind::invalid_padding:
      return fail("Invalid padding");
    case Kind::invalid_last_symbol:
      return fail("Invalid last symbol " + at);
  }
  // Reached only for a kind outside the four cases above, which gets the padding message.
  return fail("Invalid padding");
}

common::Result<Key32> key_from_env(const char* name, std::string_view what) {
  auto value = required(name);
  if (!value) return std::unexpected(std::move(value.error()));
  // Surrounding Unicode white space, such as a trailing newline in the variable, is trimmed before
  // decoding.
  auto bytes = decode_base64_strict(common::trim_unicode_whitespace(*value));
  if (!bytes) return std::unexpected(std::move(bytes.error()).context(std::string(name) + " is not valid base64"));
  // A 44-character padded text decodes to 32 bytes; any other size fails here, e.g. 24 bytes gives
  // "master key must decode to 32 bytes, got 24".
  if (bytes->size() != 32)
    return fail(std::string(what) + " key must decode to 32 bytes, got " + std::to_string(bytes->size()));
  Key32 key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

std::vector<std::string> split_whitespace(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t len = common::utf8_sequence_length(text, i);
    // A byte that starts no valid UTF-8 sequence counts as a one-byte character, so the walk
    // always advances and such bytes stay inside words.
    if (len == 0) len = 1;
    const std::string_view ch = text.substr(i, len);
    // A character is a separator when trimming it leaves nothing; runs of separators produce no
    // empty words, so "a  b " gives {"a", "b"}.
    if (common::trim_unicode_whitespace(ch).empty()) {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word += ch;
    }
    i += len;
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

common::Result<OstrumConfig> OstrumConfig::from_env() {
  OstrumConfig config;
  auto issuer = required("QN_MCP_OSTRUM_ISSUER");
  if (!issuer) return std::unexpected(std::move(issuer.error()));
  auto client_id = required("QN_MCP_OSTRUM_CLIENT_ID");
  if (!client_id) return std::unexpected(std::move(client_id.error()));
  auto callback = required("QN_MCP_PUBLIC_BASE_URL");
  if (!callback) return std::unexpected(std::move(callback.error()));
  config.issuer = std::move(*issuer);
  config.client_id = std::move(*client_id);
  // Trailing slashes are kept here; AppState::from_env reads the same variable again, checks it as
  // a URL and strips them for public_base_url.
  config.callback_base_url = std::move(*callback);
  config.client_secret = optional_text("QN_MCP_OSTRUM_CLIENT_SECRET");
  config.admin_login = optional_text("QN_MCP_ADMIN_OSTRUM_LOGIN");
  // Without a usable QN_MCP_OSTRUM_SCOPE the list is offline_access alone; a set value replaces it
  // entirely rather than adding to it.
  if (auto scope = optional_text("QN_MCP_OSTRUM_SCOPE"))
    config.scopes = split_whitespace(*scope);
  else
    config.scopes = {"offline_access"};
  return config;
}

namespace {

// The directory of the database file (a real disk, where the store lives); the
// current directory for an in-memory database or one named by URI.
std::string spool_dir_beside(std::string_view database_url) {
  auto spec = db::parse_sqlite_url(database_url);
  if (!spec || spec->in_memory || spec->uri) return ".";
  const std::string parent = std::filesystem::path(spec->filename).parent_path().string();
  // A bare file name such as quorlan-mcp.db has an empty parent path, hence ".".
  return parent.empty() ? std::string(".") : parent;
}

}  // namespace

common::Result<AppState> AppState::from_env() {
  auto tracker = required_url("QUORLAN_BASE_URL");
  if (!tracker) return std::unexpected(std::move(tracker.error()));
  auto public_base = required_url("QN_MCP_PUBLIC_BASE_URL");
  if (!public_base) return std::unexpected(std::move(public_base.error()));
  while (!public_base->empty() && public_base->back() == '/') public_base->pop_back();
  // A lookup that fails, not only an unset variable, gives the default.
  auto bind_addr = env_var("QN_MCP_BIND_ADDR").value_or(std::string(kDefaultBindAddr));
  if (auto port = check_bind_port(bind_addr); !port)
    return std::unexpected(
        std::move(port.error()).context("QN_MCP_BIND_ADDR is not a valid listen address: " + bind_addr));
  auto database_url = env_var("QN_MCP_DATABASE_URL").value_or(std::string(kDefaultDatabaseUrl));
  auto master_key = key_from_env("QN_MCP_MASTER_KEY", "master");
  if (!master_key) return std::unexpected(std::move(master_key.error()));
  auto session_key = key_from_env("QN_MCP_SESSION_KEY", "session");
  if (!session_key) return std::unexpected(std::move(session_key.error()));
  auto ostrum = OstrumConfig::from_env();
  if (!ostrum) return std::unexpected(std::move(ostrum.error()));
  // Both outbound clients are built before the store is opened, so a client failure returns before
  // any pool exists.
  auto ostrum_http = oauth_ostrum::OstrumHttp::create();
  if (!ostrum_http) return std::unexpected(std::move(ostrum_http.error()).context("building Ostrum HTTP client"));
  auto tracker_handles = quorlan_client::HandleStock::create();
  if (!tracker_handles)
    return std::unexpected(std::move(tracker_handles.error()).context("building tracker HTTP client"));
  // A connection for every blocking thread: no request waits for one, and in WAL mode
  // the readers run side by side.
  db::PoolOptions pool_options;
  pool_options.max_connections = common::blocking_thread_count();
  auto pool = db::connect(database_url, std::move(pool_options));
  if (!pool) return std::unexpected(std::move(pool.error()));
  // The spool's default directory comes from the same database URL the pool was just opened with.
  auto spool = common::Spool::from_env(spool_dir_beside(database_url));
  if (!spool) return std::unexpected(std::move(spool.error()));

  // Fields are filled only after every fallible step succeeded; refresh_flights, outbound and
  // payloads keep their default-constructed objects.
  AppState state;
  state.ostrum = std::move(*ostrum);
  state.ostrum_http = std::move(*ostrum_http);
  state.bind_addr = std::move(bind_addr);
  state.database_url = std::move(database_url);
  state.tracker_base_url = std::move(*tracker);
  state.tracker_handles = std::move(*tracker_handles);
  state.public_base_url = std::move(*public_base);
  state.pool = std::move(*pool);
  state.master_key = *master_key;
  state.session_key = *session_key;
  state.spool = std::move(*spool);
  return state;
}

}  // namespace quorlan_mcp::web
