#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "db_fixture.hpp"

namespace quorlan_mcp::db {
namespace {

namespace fs = std::filesystem;
using testing::must;
using quorlan_test::TempDir;

// The text of a one-row, one-column query.
std::string pragma_text(const Lease& lease, const std::string& sql) {
  auto stmt = must(lease->prepare(sql));
  if (!must(stmt.step())) return "(no row)";
  return reinterpret_cast<const char*>(sqlite3_column_text(stmt.handle(), 0));
}

TEST(DatabaseFile, EveryPooledConnectionRunsWithTheStoreSettings) {
  TempDir dir;
  Pool pool = must(connect("sqlite://" + (dir.path() / "p.db").string()));
  const std::map<std::string, std::string> expected = {
      {"PRAGMA journal_mode", "wal"},
      {"PRAGMA synchronous", "1"},  // NORMAL
      {"PRAGMA foreign_keys", "1"},
      {"PRAGMA busy_timeout", "5000"},
  };
  std::vector<Lease> leases;
  // Holding all ten leases at once forces ten distinct connections, so each one's settings are
  // checked rather than one reused connection; open_connections confirms ten.
  for (int i = 0; i < 10; ++i) {
    leases.push_back(must(acquire(pool)));
    for (const auto& [pragma, value] : expected)
      EXPECT_EQ(pragma_text(leases.back(), pragma), value) << pragma << ", connection " << i;
  }
  EXPECT_EQ(pool.open_connections(), 10u);
}

TEST(DatabaseFile, InMemoryDatabaseKeepsItsJournalAndTheOtherSettings) {
  Pool pool = must(connect("sqlite::memory:"));
  auto lease = must(acquire(pool));
  // An in-memory database reports memory as its journal mode, not wal, while the other settings
  // still match.
  EXPECT_EQ(pragma_text(lease, "PRAGMA journal_mode"), "memory");
  EXPECT_EQ(pragma_text(lease, "PRAGMA synchronous"), "1");
  EXPECT_EQ(pragma_text(lease, "PRAGMA foreign_keys"), "1");
}

// Sets a permissive umask for the scope, so that a private file is the pool's doing.
class PermissiveUmask {
 public:
  // umask returns the previous mask; it is saved here and restored by the destructor.
  PermissiveUmask() : saved_(::umask(022)) {}
  ~PermissiveUmask() { ::umask(saved_); }
  PermissiveUmask(const PermissiveUmask&) = delete;
  PermissiveUmask& operator=(const PermissiveUmask&) = delete;

 private:
  mode_t saved_;
};

// Every file in `dir`, with its permission bits.
std::map<std::string, unsigned> file_modes(const fs::path& dir) {
  std::map<std::string, unsigned> modes;
  for (const auto& entry : fs::directory_iterator(dir)) {
    struct stat info {};
    // Only the nine permission bits are kept; for example, a regular file with mode 0100600 gives
    // 0600.
    if (::stat(entry.path().c_str(), &info) == 0) modes[entry.path().filename().string()] = info.st_mode & 0777;
  }
  return modes;
}

TEST(DatabaseFile, DatabaseAndJournalFilesAreReadableByTheirOwnerOnly) {
  PermissiveUmask umask_022;
  struct Case {
    const char* journal_mode;
    std::vector<std::string> files;  // present while a write is in progress
  } cases[] = {
      {"wal", {"store.db", "store.db-shm", "store.db-wal"}},
      {"delete", {"store.db", "store.db-journal"}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    Pool pool = must(connect("sqlite://" + (dir.path() / "store.db").string()));
    auto lease = must(acquire(pool));
    EXPECT_EQ(pragma_text(lease, std::string("PRAGMA journal_mode = ") + c.journal_mode), c.journal_mode);
    // The open immediate transaction and its write keep the journal files on disk while the
    // directory is listed; the commit comes after the check.
    auto transaction = must(sql::Transaction::begin(*lease, sql::Transaction::Mode::Immediate));
    must(set_setting(lease, "k", "v"));

    const auto modes = file_modes(dir.path());
    std::vector<std::string> names;
    for (const auto& [name, mode] : modes) {
      names.push_back(name);
      EXPECT_EQ(mode, 0600u) << c.journal_mode << ": " << name;
    }
    // The map is ordered by name, so names comes out sorted and matches the case lists as written.
    EXPECT_EQ(names, c.files) << c.journal_mode;
    must(transaction.commit());
  }
}

}  // namespace
}  // namespace quorlan_mcp::db
