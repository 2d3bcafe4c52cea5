/*
 * Tests a SQL transaction held on a pooled lease. Writes through the lease that began the
 * transaction see each other, and they vanish unless committed. An immediate transaction makes a
 * second writer on another lease of the same pool fail, while readers there still see the last
 * commit. Beginning inside a transaction, or committing twice, is an error. The HeldLease fixture
 * creates a client and a user so refresh tokens can be inserted against them.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "db_fixture.hpp"

namespace quorlan_mcp::db {
namespace {

using sql::Transaction;
using testing::DbTest;
using testing::must;

class HeldLease : public DbTest {
 protected:
  HeldLease() {
    make_client("client");
    user_ = make_user("u");
  }
  // Reads through the pool rather than a lease, so only committed rows count as stored.
  bool stored(const std::string& token) { return must(get_valid_refresh_token(pool_, token, now())).has_value(); }

  std::int64_t user_ = 0;
};

TEST_F(HeldLease, OperationsOnALeaseShareItsTransaction) {
  // The same steps run twice: first uncommitted with token "dropped", then committed with "kept".
  // Both the lease and the transaction end at the closing brace; the assertions after it show that
  // an uncommitted transaction leaves nothing behind.
  for (const bool commit : {false, true}) {
    const std::string token = commit ? "kept" : "dropped";
    {
      auto lease = must(acquire(pool_));
      auto transaction = must(Transaction::begin(*lease, Transaction::Mode::Immediate));
      must(insert_refresh_token(lease, token, "client", user_, now() + 60, std::nullopt));
      EXPECT_TRUE(must(get_valid_refresh_token(lease, token, now()))) << "its own write is seen";
      // Revoking inside the transaction reports one row. Afterwards the first token is never valid
      // through the pool: committed, it is revoked; rolled back, it was never stored.
      EXPECT_EQ(must(revoke_refresh_token(lease, token)), 1);
      must(insert_refresh_token(lease, token + "-next", "client", user_, now() + 60, token));
      if (commit) must(transaction.commit());
    }
    // Only the committed round leaves the follow-on token visible through the pool.
    EXPECT_EQ(stored(token + "-next"), commit) << token;
    EXPECT_EQ(must(get_valid_refresh_token(pool_, token, now())), std::nullopt) << token;
  }
  // The lease of the rolled-back transaction went back clean.
  auto lease = must(acquire(pool_));
  // Any lease taken from the pool after both rounds is outside a transaction.
  EXPECT_FALSE(lease->in_transaction());
}

TEST_F(HeldLease, AnImmediateTransactionHoldsOffOtherWritersButNotReaders) {
  PoolOptions options;
  // A 50 ms busy timeout makes the blocked writer's begin fail quickly instead of waiting.
  options.busy_timeout = std::chrono::milliseconds(50);
  Pool pool = must(connect(url(), std::move(options)));
  auto writer = must(acquire(pool));
  auto other = must(acquire(pool));
  // Held in an optional so reset can destroy the transaction after commit, before the other lease
  // tries to begin.
  std::optional<Transaction> transaction(must(Transaction::begin(*writer, Transaction::Mode::Immediate)));
  must(insert_refresh_token(writer, "rt", "client", user_, now() + 60, std::nullopt));

  // While the writer's immediate transaction is open, a second immediate begin fails with a
  // "database is locked" message.
  auto second = Transaction::begin(*other, Transaction::Mode::Immediate);
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().message().find("database is locked"), std::string::npos) << second.error().message();
  EXPECT_EQ(must(get_valid_refresh_token(other, "rt", now())), std::nullopt) << "readers see the last commit";

  must(transaction->commit());
  transaction.reset();
  // Once the transaction is committed and destroyed, the other lease sees the row and can begin
  // its own immediate transaction.
  EXPECT_TRUE(must(get_valid_refresh_token(other, "rt", now())));
  EXPECT_TRUE(Transaction::begin(*other, Transaction::Mode::Immediate).has_value());
}

TEST_F(HeldLease, TransactionMisuseIsAnError) {
  auto lease = must(acquire(pool_));
  auto transaction = must(Transaction::begin(*lease));
  // A second begin on the same lease fails even though the first used the default mode.
  auto nested = Transaction::begin(*lease, Transaction::Mode::Immediate);
  ASSERT_FALSE(nested);
  EXPECT_NE(nested.error().message().find("within a transaction"), std::string::npos) << nested.error().message();

  must(transaction.commit());
  // A second commit is an error, not a no-op.
  auto again = transaction.commit();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "transaction already ended");
}

}  // namespace
}  // namespace quorlan_mcp::db
