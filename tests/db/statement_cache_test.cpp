// The connection's cache of prepared statements on a real database file: a statement goes back
// clean (reset, bindings cleared, no read left open) whatever its last use did.
#include "db/db_fixture.hpp"

#include <sqlite3.h>

#include "db/media.hpp"

using namespace ambrel;
using ambrel::test::rows;
using ambrel::test::sample_item;

namespace {

constexpr const char* kInsert = "INSERT INTO pairs (a, b) VALUES (?1, ?2)";
constexpr const char* kSelect = "SELECT a, b FROM pairs WHERE a >= ?1 ORDER BY a";

class StatementCache : public test::DbTest {
protected:
    void SetUp() override
    {
        DbTest::SetUp();
        test::exec(conn, "CREATE TABLE pairs (a INTEGER PRIMARY KEY, b TEXT);"
                         "INSERT INTO pairs VALUES (1, 'one'), (2, 'two'), (3, 'three');");
    }

    // All values of column a that kSelect answers from `from` on.
    std::string select_from(std::int64_t from)
    {
        auto s = conn.prepare_cached(kSelect);
        EXPECT_TRUE(s.has_value()) << s.error();
        if (!s)
            return "";
        EXPECT_TRUE(s->bind(1, from).has_value());
        std::string out;
        while (s->step().value_or(false))
            out += std::to_string(s->integer("a").value_or(-1)) + ",";
        return out;
    }
};

TEST_F(StatementCache, AStatementThatFailedMidStepIsReusedCleanlyWithItsBindingsCleared)
{
    std::string cached_error;
    {
        auto s = conn.prepare_cached(kInsert);
        ASSERT_TRUE(s.has_value()) << s.error();
        ASSERT_TRUE(s->bind(1, std::int64_t{1}).has_value());
        ASSERT_TRUE(s->bind(2, "again").has_value());
        auto run = s->run();
        ASSERT_FALSE(run.has_value());
        cached_error = run.error();
    }
    // The same failure through a one-off statement reads the same.
    {
        auto s = conn.prepare(kInsert);
        ASSERT_TRUE(s.has_value()) << s.error();
        ASSERT_TRUE(s->bind(1, std::int64_t{1}).has_value());
        auto run = s->run();
        ASSERT_FALSE(run.has_value());
        EXPECT_EQ(run.error(), cached_error);
    }
    EXPECT_EQ(cached_error, "UNIQUE constraint failed: pairs.a");

    // Only ?1 is bound this time: the text of the failed call must not come back in ?2.
    {
        auto s = conn.prepare_cached(kInsert);
        ASSERT_TRUE(s.has_value()) << s.error();
        ASSERT_TRUE(s->bind(1, std::int64_t{4}).has_value());
        auto run = s->run();
        ASSERT_TRUE(run.has_value()) << run.error();
        EXPECT_EQ(conn.changes(), 1);
    }
    EXPECT_EQ(rows(conn, "SELECT a, b FROM pairs ORDER BY a"), "1|one\n2|two\n3|three\n4|NULL\n");
}

TEST_F(StatementCache, AReadLeftAfterItsFirstRowStartsAfreshAndHoldsNoLock)
{
    {
        auto s = conn.prepare_cached(kSelect);
        ASSERT_TRUE(s.has_value()) << s.error();
        ASSERT_TRUE(s->bind(1, std::int64_t{2}).has_value());
        ASSERT_TRUE(s->step().value_or(false));
    } // dropped after its first row

    // Another connection can write at once: the dropped read left no shared lock behind.
    auto other = db::Connection::open(dir.path() / "ambrel.sqlite3");
    ASSERT_TRUE(other.has_value()) << other.error();
    sqlite3_busy_timeout(other->handle(), 0);
    auto written = other->execute_batch("INSERT INTO pairs VALUES (5, 'five')");
    EXPECT_TRUE(written.has_value()) << written.error();

    EXPECT_EQ(select_from(0), "1,2,3,5,");
}

TEST_F(StatementCache, NestedUseOfTheSameTextGetsItsOwnStatement)
{
    {
        auto outer = conn.prepare_cached(kSelect);
        ASSERT_TRUE(outer.has_value()) << outer.error();
        ASSERT_TRUE(outer->bind(1, std::int64_t{1}).has_value());
        std::string seen;
        while (outer->step().value_or(false)) {
            const auto a = outer->integer("a").value_or(-1);
            // The inner use of the same text, while the outer one sits on a row.
            seen += std::to_string(a) + ":" + select_from(a) + " ";
        }
        EXPECT_EQ(seen, "1:1,2,3, 2:2,3, 3:3, ");
    }
    EXPECT_EQ(select_from(2), "2,3,");
    // The one-off statements are gone; the cache keeps one statement for the text.
    int kept = 0;
    for (sqlite3_stmt* s = sqlite3_next_stmt(conn.handle(), nullptr); s; s = sqlite3_next_stmt(conn.handle(), s))
        kept += std::string(sqlite3_sql(s)) == kSelect ? 1 : 0;
    EXPECT_EQ(kept, 1);
}

TEST_F(StatementCache, ACachedStatementFollowsSchemaChangesAndDoesNotHoldTheTable)
{
    constexpr const char* kAll = "SELECT * FROM pairs WHERE a = 1";
    auto columns = [&] {
        auto s = conn.prepare_cached(kAll);
        EXPECT_TRUE(s.has_value()) << s.error();
        EXPECT_TRUE(s && s->step().value_or(false));
        return s ? s->column_count() : -1;
    };
    EXPECT_EQ(columns(), 2);
    {
        auto s = conn.prepare_cached(kAll);
        ASSERT_TRUE(s.has_value() && s->step().value_or(false));
        EXPECT_EQ(s->text("b").value_or("missing"), "one");
        auto absent = s->text("c");
        ASSERT_FALSE(absent.has_value());
        EXPECT_EQ(absent.error(), "Invalid column name: c");
    }
    test::exec(conn, "ALTER TABLE pairs ADD COLUMN c TEXT DEFAULT 'x'");
    EXPECT_EQ(columns(), 3);
    {
        // The names read before the change give way to the new ones.
        auto s = conn.prepare_cached(kAll);
        ASSERT_TRUE(s.has_value() && s->step().value_or(false));
        EXPECT_EQ(s->text("c").value_or("missing"), "x");
        EXPECT_EQ(s->text("b").value_or("missing"), "one");
    }

    test::exec(conn, "DROP TABLE pairs");
    auto s = conn.prepare_cached(kAll);
    ASSERT_TRUE(s.has_value());
    auto stepped = s->step();
    ASSERT_FALSE(stepped.has_value());
    EXPECT_EQ(stepped.error(), "no such table: pairs");
}

TEST_F(StatementCache, ColumnsAreFoundByNameInAnyOrderAndADuplicateNameReadsTheFirst)
{
    constexpr const char* kDuplicate = "SELECT 1 AS x, 2 AS y, 3 AS x, 4 AS z";
    for (int use = 0; use < 2; ++use) { // the second use reads the names the cache kept
        auto s = conn.prepare_cached(kDuplicate);
        ASSERT_TRUE(s.has_value() && s->step().value_or(false));
        EXPECT_EQ(s->integer("z").value_or(-1), 4);
        EXPECT_EQ(s->integer("y").value_or(-1), 2);
        EXPECT_EQ(s->integer("x").value_or(-1), 1);
        EXPECT_EQ(s->integer("z").value_or(-1), 4);
    }
    auto s = conn.prepare_cached(kSelect);
    ASSERT_TRUE(s.has_value() && s->bind(1, std::int64_t{0}).has_value() && s->step().value_or(false));
    EXPECT_EQ(s->text("b").value_or(""), "one");
    EXPECT_EQ(s->integer("a").value_or(-1), 1);
    EXPECT_EQ(s->text("b").value_or(""), "one");
}

TEST_F(StatementCache, APrepareFailureIsNotCachedAndReadsAsBefore)
{
    constexpr const char* kBad = "SELECT thing FROM nowhere";
    auto once = conn.prepare(kBad);
    ASSERT_FALSE(once.has_value());
    for (int i = 0; i < 2; ++i) {
        auto cached = conn.prepare_cached(kBad);
        ASSERT_FALSE(cached.has_value());
        EXPECT_EQ(cached.error(), once.error());
    }
    test::exec(conn, "CREATE TABLE nowhere (thing TEXT)");
    EXPECT_TRUE(conn.prepare_cached(kBad).has_value());
}

TEST_F(StatementCache, ABorrowedStatementMayOutliveItsConnection)
{
    auto moved = std::move(conn);
    auto s = moved.prepare_cached(kSelect);
    ASSERT_TRUE(s.has_value()) << s.error();
    moved = db::Connection(); // closes while `s` is borrowed; `s` then finalizes it alone
    EXPECT_FALSE(moved.is_open());
}

// The store functions over the cache: an upsert refused by the unique local path leaves the
// cached upsert fit for the next item, whose row holds only its own values.
TEST_F(StatementCache, AnUpsertRefusedMidStepLeavesTheNextUpsertWhole)
{
    add_site("s1");
    auto first = sample_item("s1", "m1", "a.jpg");
    first.local_path = "/sync/s1/a.jpg";
    ASSERT_TRUE(db::upsert_media(conn, first).has_value());

    auto clash = sample_item("s1", "m2", "b.jpg");
    clash.local_path = first.local_path;
    clash.alt_text = "clash";
    auto refused = db::upsert_media(conn, clash);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "UNIQUE constraint failed: media_items.site_id, media_items.local_path");

    auto next = sample_item("s1", "m3", "c.jpg");
    auto stored = db::upsert_media(conn, next);
    ASSERT_TRUE(stored.has_value()) << stored.error();
    EXPECT_EQ(rows(conn, "SELECT id, local_path, alt_text FROM media_items ORDER BY id"),
              "m1|/sync/s1/a.jpg|\nm3|NULL|\n");
    auto read = db::get_media(conn, "s1", "m3");
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(read->filename, "c.jpg");
}

} // namespace
