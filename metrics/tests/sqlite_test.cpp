/*
 * Exercises the SQLite wrapper against a fresh in-memory database for each test: bound values,
 * cached statements, transactions and error text. The fixture opens the database and makes the
 * table t before a test body runs, and count() reads that table back so a test can check what its
 * writes left behind. No rows pass from one test to the next.
 */
#include "metrics/sqlite.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace stallwick::metrics {
namespace {

class SqliteTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto opened = Database::open(":memory:");
        // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests use db
        // without checking it.
        ASSERT_TRUE(opened) << opened.error().display_text();
        db = std::move(*opened);
        ASSERT_TRUE(db->execute("CREATE TABLE t (a INTEGER, b REAL, c TEXT)"));
    }

    std::int64_t count()
    {
        auto statement = db->prepare("SELECT count(*) FROM t");
        EXPECT_TRUE(statement && statement->step().value_or(false));
        return statement->int64(0);
    }

    std::unique_ptr<Database> db;
};

TEST_F(SqliteTest, NumberedParametersKeepValuesAndNulls)
{
    auto insert = db->prepare("INSERT INTO t (a, b, c) VALUES (?1, ?2, ?3)");
    ASSERT_TRUE(insert);
    // Below the 32-bit range, so a bind or read that narrowed the value would show.
    ASSERT_TRUE(insert->bind(1, std::int64_t { -9'000'000'000 }));
    // An empty optional must be stored as NULL and read back as nullopt, not as 0.0.
    ASSERT_TRUE(insert->bind(2, std::optional<double>()));
    // Pasted into the SQL, this quote would end the literal; coming back whole shows that it
    // travelled as data.
    ASSERT_TRUE(insert->bind(3, std::string_view("it's; DROP TABLE t; --")));
    ASSERT_TRUE(insert->run());

    auto read = db->prepare("SELECT a, b, c FROM t");
    ASSERT_TRUE(read);
    ASSERT_EQ(read->step(), true);
    EXPECT_EQ(read->int64(0), -9'000'000'000);
    EXPECT_EQ(read->optional_real(1), std::nullopt);
    EXPECT_EQ(read->text(2), "it's; DROP TABLE t; --");
    EXPECT_EQ(read->step(), false);
}

TEST_F(SqliteTest, CachedStatementsComeBackResetAndEvictedWhenFull)
{
    // Each round drops its handle and asks for the same text again. The rows written are 0, 1 and
    // 2, which the ordered reads at the end rely on.
    for (int round = 0; round < 3; ++round) {
        auto insert = db->cached("INSERT INTO t (a) VALUES (?1)");
        ASSERT_TRUE(insert);
        ASSERT_TRUE(insert->bind(1, round));
        ASSERT_TRUE(insert->run());
    }
    EXPECT_EQ(count(), 3);

    // More distinct statements than the cache holds still all work.
    for (int i = 0; i < 40; ++i) {
        auto select = db->cached("SELECT " + std::to_string(i));
        ASSERT_TRUE(select);
        ASSERT_EQ(select->step(), true);
        EXPECT_EQ(select->int64(0), i);
    }
    // Two holders of one text get two statements.
    auto first = db->cached("SELECT a FROM t ORDER BY a");
    auto second = db->cached("SELECT a FROM t ORDER BY a");
    ASSERT_TRUE(first && second);
    ASSERT_EQ(first->step(), true);
    ASSERT_EQ(second->step(), true);
    // Only the second statement moves on to row 1; a shared cursor would drag the first along with
    // it.
    ASSERT_EQ(second->step(), true);
    EXPECT_EQ(first->int64(0), 0);
    EXPECT_EQ(second->int64(0), 1);
}

TEST_F(SqliteTest, TransactionRollsBackUnlessCommitted)
{
    {
        // Leaving the scope without commit() has to undo the insert.
        auto transaction = db->begin();
        ASSERT_TRUE(transaction);
        ASSERT_TRUE(db->execute("INSERT INTO t (a) VALUES (1)"));
    }
    EXPECT_EQ(count(), 0);
    {
        auto transaction = db->begin(TransactionKind::immediate);
        ASSERT_TRUE(transaction);
        ASSERT_TRUE(db->execute("INSERT INTO t (a) VALUES (1)"));
        ASSERT_TRUE(transaction->commit());
    }
    EXPECT_EQ(count(), 1);
}

TEST_F(SqliteTest, FailuresCarrySqliteText)
{
    auto bad = db->prepare("SELECT nope FROM t");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, MetricsError::Kind::database);
    EXPECT_EQ(bad.error().display_text(), "the record of readings could not be used: no such column: nope");
}

} // namespace
} // namespace stallwick::metrics
