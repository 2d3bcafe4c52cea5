#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "db/migrate.hpp"
#include "db/migrations_embedded.hpp"
#include "db_fixture.hpp"

namespace quorlan_mcp::db {
namespace {

using testing::must;
using testing::raw_exec;
using testing::raw_int;
using quorlan_test::TempDir;

// Names of all schema objects of one type, leaving out SQLite's internal objects whose names start
// with sqlite_.
std::set<std::string> schema_names(const Pool& pool, const std::string& type) {
  auto lease = must(acquire(pool));
  auto stmt = must(lease->prepare("SELECT name FROM sqlite_master WHERE type = ? AND name NOT LIKE 'sqlite_%'"));
  stmt.bind(type);
  std::set<std::string> names;
  while (must(stmt.step()))
    names.insert(reinterpret_cast<const char*>(sqlite3_column_text(stmt.handle(), 0)));
  return names;
}

// Each test that uses this gets fresh.db under its own TempDir, so it starts with no file.
std::string db_url(const TempDir& dir) { return "sqlite://" + (dir.path() / "fresh.db").string(); }

TEST(Migrations, EmbeddedSetIsTheInitialMigration) {
  // The embedded set holds one migration, whose checksum is the SHA-384 of its embedded SQL text.
  auto set = must(embedded_migration_set());
  ASSERT_EQ(set.size(), 1u);
  EXPECT_EQ(set[0].version, 1);
  EXPECT_EQ(set[0].description, "initial");
  EXPECT_EQ(set[0].checksum, sha384(embedded_migrations()[0].sql));
}

TEST(Migrations, FileNamesGiveVersionAndDescription) {
  struct Case {
    std::string file;
    bool valid;
    std::int64_t version;
    std::string description;
  };
  // A valid name is a digit prefix, an underscore, and a description whose underscores become
  // spaces. For example, 20240101_add_index_on_users.sql gives version 20240101 and "add index on
  // users". A missing number, a missing description or a non-digit prefix is refused.
  const Case cases[] = {
      {"0001_initial.sql", true, 1, "initial"},
      {"20240101_add_index_on_users.sql", true, 20240101, "add index on users"},
      {"initial.sql", false, 0, ""},
      {"0001.sql", false, 0, ""},
      {"x1_initial.sql", false, 0, ""},
  };
  for (const auto& c : cases) {
    auto m = make_migration(c.file, "SELECT 1;");
    ASSERT_EQ(m.has_value(), c.valid) << c.file;
    if (!c.valid) continue;
    EXPECT_EQ(m->version, c.version) << c.file;
    EXPECT_EQ(m->description, c.description) << c.file;
  }
}

TEST(Migrations, NewDatabaseIsCreatedAndMigrated) {
  TempDir dir;
  // connect creates the file when it does not exist.
  ASSERT_FALSE(std::filesystem::exists(dir.path() / "fresh.db"));
  Pool pool = must(connect(db_url(dir)));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "fresh.db"));

  EXPECT_EQ(schema_names(pool, "table"),
            (std::set<std::string>{"_qn_migrations", "users", "ostrum_tokens", "oauth_clients",
                                   "authorization_codes", "access_tokens", "refresh_tokens", "settings",
                                   "allowlist"}));
  EXPECT_EQ(schema_names(pool, "index"),
            (std::set<std::string>{"idx_authorization_codes_expires_at", "idx_access_tokens_expires_at",
                                   "idx_access_tokens_user_id", "idx_refresh_tokens_expires_at",
                                   "idx_refresh_tokens_user_id"}));

  auto lease = must(acquire(pool));
  // Reads the one record row left by applying the embedded migration.
  auto stmt = must(lease->prepare(
      "SELECT version, description, success, checksum, execution_time FROM _qn_migrations"));
  ASSERT_TRUE(must(stmt.step()));
  EXPECT_EQ(sqlite3_column_int64(stmt.handle(), 0), 1);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt.handle(), 1)), "initial");
  EXPECT_EQ(sqlite3_column_int64(stmt.handle(), 2), 1);
  const auto* checksum = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt.handle(), 3));
  // 48 bytes is the length of a SHA-384 digest.
  ASSERT_EQ(sqlite3_column_bytes(stmt.handle(), 3), 48);
  Sha384Digest stored;
  std::copy(checksum, checksum + 48, stored.begin());
  EXPECT_EQ(stored, sha384(embedded_migrations()[0].sql));
  // Execution time depends on the machine, so only a non-negative value is required.
  EXPECT_GE(sqlite3_column_int64(stmt.handle(), 4), 0);
  // No second row means only one migration was recorded.
  EXPECT_FALSE(must(stmt.step()));
}

// Every row of a pragma query as "a|b|c" texts (NULL as the empty text).
std::vector<std::string> pragma_rows(const Pool& pool, const std::string& sql) {
  auto lease = must(acquire(pool));
  auto stmt = must(lease->prepare(sql));
  std::vector<std::string> rows;
  while (must(stmt.step())) {
    std::string row;
    for (int i = 0; i < sqlite3_column_count(stmt.handle()); ++i) {
      if (i > 0) row += '|';
      // sqlite3_column_text returns null for NULL, which leaves that field empty. For example, a
      // column with no default yields "id|INTEGER|0||1".
      if (const auto* text = sqlite3_column_text(stmt.handle(), i)) row += reinterpret_cast<const char*>(text);
    }
    rows.push_back(row);
  }
  return rows;
}

TEST(Migrations, SchemaColumnsKeysAndIndexes) {
  TempDir dir;
  Pool pool = must(connect(db_url(dir)));
  struct Table {
    std::string name;
    // The default is the SQL text of the default value, quotes included, e.g. 'active'.
    std::vector<std::string> columns;  // name|type|notnull|default|pk
    std::vector<std::string> references;  // column -> table(column), all ON DELETE CASCADE
  };
  const Table tables[] = {
      {"users",
       {"id|INTEGER|0||1", "ostrum_user_id|TEXT|1||0", "email|TEXT|0||0", "display_name|TEXT|0||0",
        "is_admin|INTEGER|1|0|0", "status|TEXT|1|'active'|0", "created_at|INTEGER|1||0"},
       {}},
      {"ostrum_tokens",
       {"user_id|INTEGER|1||1", "access_token_enc|BLOB|1||0", "refresh_token_enc|BLOB|0||0",
        "expires_at|INTEGER|0||0", "scope|TEXT|0||0", "updated_at|INTEGER|1||0"},
       {"user_id|users|id|CASCADE"}},
      {"oauth_clients",
       {"client_id|TEXT|1||1", "client_secret_hash|TEXT|0||0", "redirect_uris|TEXT|1||0",
        "client_name|TEXT|0||0", "created_at|INTEGER|1||0", "metadata|TEXT|0||0"},
       {}},
      {"authorization_codes",
       {"code_hash|TEXT|1||1", "client_id|TEXT|1||0", "user_id|INTEGER|1||0", "redirect_uri|TEXT|1||0",
        "code_challenge|TEXT|0||0", "scope|TEXT|0||0", "expires_at|INTEGER|1||0", "used|INTEGER|1|0|0"},
       {"client_id|oauth_clients|client_id|CASCADE", "user_id|users|id|CASCADE"}},
      {"access_tokens",
       {"token_hash|TEXT|1||1", "client_id|TEXT|1||0", "user_id|INTEGER|1||0", "scope|TEXT|0||0",
        "expires_at|INTEGER|1||0", "revoked|INTEGER|1|0|0"},
       {"client_id|oauth_clients|client_id|CASCADE", "user_id|users|id|CASCADE"}},
      {"refresh_tokens",
       {"token_hash|TEXT|1||1", "client_id|TEXT|1||0", "user_id|INTEGER|1||0", "expires_at|INTEGER|1||0",
        "rotated_from|TEXT|0||0", "revoked|INTEGER|1|0|0"},
       {"client_id|oauth_clients|client_id|CASCADE", "user_id|users|id|CASCADE"}},
      {"settings", {"key|TEXT|1||1", "value|TEXT|1||0"}, {}},
      {"allowlist", {"ostrum_login_or_email|TEXT|1||1", "added_by|TEXT|0||0", "created_at|INTEGER|1||0"}, {}},
  };
  for (const auto& t : tables) {
    EXPECT_EQ(pragma_rows(pool, "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info('" +
                                    t.name + "')"),
              t.columns)
        << t.name;
    // Ordering by the referencing column makes the list independent of declaration order, so
    // authorization_codes gives client_id before user_id.
    EXPECT_EQ(pragma_rows(pool, "SELECT \"from\", \"table\", \"to\", on_delete FROM pragma_foreign_key_list('" +
                                    t.name + "') ORDER BY \"from\""),
              t.references)
        << t.name;
  }
  // The LIKE gives 1 when the users table's CREATE statement contains AUTOINCREMENT.
  EXPECT_EQ(pragma_rows(pool, "SELECT sql LIKE '%AUTOINCREMENT%' FROM sqlite_master WHERE name = 'users'"),
            std::vector<std::string>{"1"});
  // Origin u marks an index SQLite built for a UNIQUE constraint; users must have exactly one such
  // index, and it must be unique.
  EXPECT_EQ(pragma_rows(pool, "SELECT \"unique\" FROM pragma_index_list('users') WHERE origin = 'u'"),
            std::vector<std::string>{"1"})
      << "ostrum_user_id is UNIQUE";

  const std::pair<std::string, std::string> indexes[] = {
      {"idx_authorization_codes_expires_at", "authorization_codes|expires_at"},
      {"idx_access_tokens_expires_at", "access_tokens|expires_at"},
      {"idx_access_tokens_user_id", "access_tokens|user_id"},
      {"idx_refresh_tokens_expires_at", "refresh_tokens|expires_at"},
      {"idx_refresh_tokens_user_id", "refresh_tokens|user_id"},
  };
  for (const auto& [index, on] : indexes) {
    // Each named index must cover exactly one column of the expected table; for example,
    // idx_access_tokens_user_id gives access_tokens|user_id.
    EXPECT_EQ(pragma_rows(pool, "SELECT m.tbl_name, i.name FROM sqlite_master m, pragma_index_info(m.name) i "
                                "WHERE m.name = '" + index + "'"),
              std::vector<std::string>{on})
        << index;
    // The table is the text before the bar, used to find the index in that table's index list.
    const std::string table = on.substr(0, on.find('|'));
    // All of these indexes must be non-unique.
    EXPECT_EQ(pragma_rows(pool, "SELECT \"unique\" FROM pragma_index_list('" + table + "') WHERE name = '" +
                                    index + "'"),
              std::vector<std::string>{"0"})
        << index;
  }
}

TEST(Migrations, SecondStartAppliesNothingAndKeepsRows) {
  TempDir dir;
  {
    Pool pool = must(connect(db_url(dir)));
    must(set_setting(pool, "motd", "hello"));
  }
  Pool again = must(connect(db_url(dir)));
  // One record row remains, so nothing was applied a second time.
  EXPECT_EQ(raw_int(again, "SELECT COUNT(*) FROM _qn_migrations"), 1);
  auto settings = must(list_settings(again));
  ASSERT_EQ(settings.size(), 1u);
  EXPECT_EQ(settings[0].value, "hello");
}

TEST(Migrations, RecordedStateThatDoesNotMatchFailsTheStart) {
  struct Case {
    std::string name;
    std::string tamper;
    std::string error;
  };
  // Each case alters _qn_migrations through a first pool. A second connect on the same file must
  // then refuse to start, with the case's message after "running SQLite migrations".
  const Case cases[] = {
      {"changed checksum", "UPDATE _qn_migrations SET checksum = zeroblob(48)",
       "migration 1 was previously applied but has been modified (checksum mismatch)"},
      {"unknown version",
       "INSERT INTO _qn_migrations VALUES (99, 'later', 0, 1, zeroblob(48), 0)",
       "migration 99 was previously applied but is missing from this program"},
      {"recorded as failed", "UPDATE _qn_migrations SET success = 0",
       "migration 1 is recorded as failed; repair the database and remove its row from "
       "`_qn_migrations`"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // The first pool is a temporary destroyed at the end of this statement, before the restart.
    must(raw_exec(must(connect(db_url(dir))), c.tamper));
    auto restarted = connect(db_url(dir));
    ASSERT_FALSE(restarted) << c.name;
    EXPECT_EQ(restarted.error().chain(), (std::vector<std::string>{"running SQLite migrations", c.error}))
        << c.name;
  }
}

TEST(Migrations, ChangedMigrationTextIsRefused) {
  TempDir dir;
  // open_pool does not apply the embedded set, as the failing-migration test shows, so only the
  // migrations passed here are applied.
  Pool pool = must(open_pool(db_url(dir)));
  const Migration original = must(make_migration("0001_first.sql", "CREATE TABLE t (x INTEGER);"));
  must(run_migrations(pool, std::span(&original, 1)));
  // The same file name, and so the same version 1, but different SQL and therefore a different
  // checksum.
  const Migration edited = must(make_migration("0001_first.sql", "CREATE TABLE t (x TEXT);"));
  auto rerun = run_migrations(pool, std::span(&edited, 1));
  ASSERT_FALSE(rerun);
  EXPECT_EQ(rerun.error().message(), "migration 1 was previously applied but has been modified (checksum mismatch)");
}

TEST(Migrations, PendingMigrationsRunInVersionOrder) {
  TempDir dir;
  Pool pool = must(open_pool(db_url(dir)));
  // Version 2 is listed first, so success depends on the runner sorting by version.
  const std::vector<Migration> set = {
      must(make_migration("0002_child.sql", "CREATE TABLE child (id INTEGER REFERENCES parent(id));"
                                            "INSERT INTO child VALUES (1);")),
      must(make_migration("0001_parent.sql", "CREATE TABLE parent (id INTEGER PRIMARY KEY);"
                                             "INSERT INTO parent VALUES (1);")),
  };
  // The child's insert needs the parent table and row: it fails if 2 runs before 1.
  must(run_migrations(pool, set));
  EXPECT_EQ(raw_int(pool, "SELECT COUNT(*) FROM _qn_migrations"), 2);
}

TEST(Migrations, FailingMigrationLeavesNothingBehind) {
  TempDir dir;
  Pool pool = must(open_pool(db_url(dir)));
  // The first statement is valid and the second is a syntax error, so a table named half would
  // show a partly applied migration.
  const Migration broken =
      must(make_migration("0001_broken.sql", "CREATE TABLE half (x INTEGER); CREATE TABLE oops (;"));
  auto result = run_migrations(pool, std::span(&broken, 1));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "applying migration 1 (broken)");
  // Neither the half table nor a record row remains, so the migration's statements and its record
  // are undone together.
  EXPECT_EQ(schema_names(pool, "table"), std::set<std::string>{"_qn_migrations"});
  EXPECT_EQ(raw_int(pool, "SELECT COUNT(*) FROM _qn_migrations"), 0);
}

TEST(PoolUrl, AcceptedForms) {
  TempDir dir;
  const std::string path = (dir.path() / "same.db").string();
  must(set_setting(must(connect("sqlite://" + path)), "k", "v"));
  for (const std::string& url : {"sqlite:" + path, path, "sqlite://" + path + "?mode=rwc&cache=private"}) {
    auto settings = list_settings(must(connect(url)));
    ASSERT_TRUE(settings) << url;
    EXPECT_EQ(settings->size(), 1u) << url;
  }
}

TEST(PoolUrl, RefusedUrlsAndUnopenableFiles) {
  TempDir dir;
  const std::string base = "sqlite://" + (dir.path() / "x.db").string();
  struct Case {
    std::string url;
    std::vector<std::string> head;  // the leading texts of the error chain
  };
  // The first three URLs fail while parsing: an unknown parameter, a bad mode value and a bad
  // immutable value. The last two fail at opening: a file in a missing directory, and a missing
  // file in read-only mode.
  const Case cases[] = {
      {base + "?journal=wal",
       {"invalid SQLite URL: " + base + "?journal=wal", "unknown query parameter `journal` while parsing connection URL"}},
      {base + "?mode=rwx", {"invalid SQLite URL: " + base + "?mode=rwx"}},
      {base + "?immutable=maybe", {"invalid SQLite URL: " + base + "?immutable=maybe"}},
      {"sqlite://" + (dir.path() / "missing" / "x.db").string(), {"opening SQLite pool"}},
      {"sqlite://" + (dir.path() / "absent.db").string() + "?mode=ro", {"opening SQLite pool"}},
  };
  for (const auto& c : cases) {
    auto pool = connect(c.url);
    ASSERT_FALSE(pool) << c.url;
    const auto& chain = pool.error().chain();
    // Only the leading texts are compared, since the chain may hold more; the full text is printed
    // if the chain is too short.
    ASSERT_GE(chain.size(), c.head.size()) << c.url << " -> " << pool.error().full_text();
    for (std::size_t i = 0; i < c.head.size(); ++i) EXPECT_EQ(chain[i], c.head[i]) << c.url;
  }
}

TEST(PoolUrl, InMemoryDatabaseIsSharedByThePoolsConnections) {
  Pool pool = must(connect("sqlite::memory:"));
  auto first = must(acquire(pool));
  // The row inserted through the first connection is counted through the second, which shows that
  // both connections share one in-memory database.
  auto second = must(acquire(pool));  // a second, distinct connection
  must(first->exec("INSERT INTO settings VALUES ('k', 'v')"));
  auto stmt = must(second->prepare("SELECT COUNT(*) FROM settings"));
  ASSERT_TRUE(must(stmt.step()));
  EXPECT_EQ(sqlite3_column_int64(stmt.handle(), 0), 1);
}

}  // namespace
}  // namespace quorlan_mcp::db
