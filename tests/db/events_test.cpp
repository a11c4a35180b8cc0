// The activity log store on a real database file.
#include "db/db_fixture.hpp"
#include "support/result_text.hpp"

#include <set>

#include "db/events.hpp"

using namespace ambrel;

namespace {

// Two sites are stored because a logged event must refer to an existing one. The listing helpers
// ask for s1 only, which leaves s2 for events that must stay out of the results.
class EventStore : public test::DbTest {
protected:
    void SetUp() override
    {
        DbTest::SetUp();
        add_site("s1");
        add_site("s2");
    }

    // ASSERT macros need a function returning void, so a failure is recorded with EXPECT and an
    // empty event is handed back.
    models::SyncEvent log(const std::string& type, const std::optional<std::string>& message,
                          const std::string& created_at, const std::string& site = "s1")
    {
        auto event = db::insert_event(conn, site, std::nullopt, type, "success", message, created_at);
        EXPECT_TRUE(event.has_value()) << event.error();
        return event.value_or(models::SyncEvent{});
    }

    models::SyncEventPage page(std::uint32_t page, std::uint32_t per_page, const std::string& query = "",
                               const std::string& source = "all", const std::string& action = "all")
    {
        auto result = db::list_events(conn, "s1", page, per_page, query, source, action);
        EXPECT_TRUE(result.has_value()) << result.error();
        return result.value_or(models::SyncEventPage{});
    }

    // Collects the matches as a set, so order and repeated types do not matter. One page of 100,
    // the largest size the store grants, holds all the events these tests log.
    std::set<std::string> types_found(const std::string& query, const std::string& source = "all",
                                      const std::string& action = "all")
    {
        std::set<std::string> types;
        for (const auto& event : page(1, 100, query, source, action).items)
            types.insert(event.event_type);
        return types;
    }

    // Logs one event of each of 14 types. Seconds run from 10 to 23, so each timestamp has two
    // digits there without padding.
    void log_all_types()
    {
        int second = 10;
        for (const char* type : {"local_media_added", "local_replaced", "remote_media_added", "remote_replaced",
                                 "uploaded", "local_media_removed", "local_delete_detected", "local_copy_deleted",
                                 "remote_trashed", "remote_trashed_detected", "remote_restored",
                                 "remote_restored_detected", "remote_permanently_deleted",
                                 "remote_permanent_delete_detected"})
            log(type, std::nullopt, "2026-01-01T00:00:" + std::to_string(second++) + "Z");
    }
};

// Pads seconds below 10 so that text order equals time order: 9 gives "00:00:09Z", which sorts
// before "00:00:10Z". Holds for 0 to 59.
std::string at(int second)
{
    return second < 10 ? "2026-01-01T00:00:0" + std::to_string(second) + "Z"
                       : "2026-01-01T00:00:" + std::to_string(second) + "Z";
}

} // namespace

TEST_F(EventStore, OnlyLoggedTypesAreStoredButEveryEventIsReturned)
{
    const auto unlogged = db::insert_event(conn, "s1", "m1", "downloaded", "success", "Downloaded a.jpg", at(1));
    ASSERT_TRUE(unlogged.has_value());
    // The length of a UUID in text form: 32 hex digits and 4 hyphens. An event that is not stored
    // gets an id as well.
    EXPECT_EQ(unlogged->id.size(), 36u);
    EXPECT_EQ(*unlogged, (models::SyncEvent{unlogged->id, "s1", "m1", "downloaded", "success", "Downloaded a.jpg", at(1)}));
    // Types are compared with letter case, so "Uploaded" is not the logged type "uploaded" and
    // leaves no row.
    EXPECT_TRUE(db::insert_event(conn, "s1", std::nullopt, "Uploaded", "success", std::nullopt, at(1)).has_value());
    // An unlogged type never touches the table, so even an unknown site does not fail.
    EXPECT_TRUE(db::insert_event(conn, "ghost", std::nullopt, "site_connected", "success", std::nullopt, at(1)));
    EXPECT_EQ(test::count_rows(conn, "SELECT COUNT(*) FROM sync_events"), 0);

    const auto stored = db::insert_event(conn, "s1", "m1", "uploaded", "error", std::nullopt, at(2));
    ASSERT_TRUE(stored.has_value()) << stored.error();
    EXPECT_NE(stored->id, unlogged->id);
    const auto listed = page(1, 25);
    ASSERT_EQ(listed.items.size(), 1u);
    EXPECT_EQ(listed.items[0], *stored);

    // This type is logged, so the insert reaches the table and the missing site is rejected; the
    // count below stays at 1.
    EXPECT_EQ(test::error_text(db::insert_event(conn, "ghost", std::nullopt, "uploaded", "success", std::nullopt, at(3))),
              "FOREIGN KEY constraint failed");
    EXPECT_EQ(test::count_rows(conn, "SELECT COUNT(*) FROM sync_events"), 1);
}

TEST_F(EventStore, PagingClampsAndCounts)
{
    for (int i = 1; i <= 7; ++i)
        log("uploaded", "event " + std::to_string(i), at(i));
    log("uploaded", "other site", at(8), "s2");

    // Seven events at three a page make three pages, so page 9 becomes page 3. The newest come
    // first: six are skipped and only "event 1" is left. The s2 event is not counted.
    auto p = page(9, 3);
    EXPECT_EQ(p.page, 3u);
    EXPECT_EQ(p.per_page, 3u);
    EXPECT_EQ(p.total, 7u);
    EXPECT_EQ(p.total_pages, 3u);
    ASSERT_EQ(p.items.size(), 1u);
    EXPECT_EQ(p.items[0].message, "event 1");

    // Skips events 7, 6 and 5, then lists 4, 3 and 2.
    p = page(2, 3);
    ASSERT_EQ(p.items.size(), 3u);
    EXPECT_EQ(p.items[0].message, "event 4");
    EXPECT_EQ(p.items[2].message, "event 2");

    // Zero is raised to 1 for both the page and its size, which gives seven pages of one event.
    p = page(0, 0);
    EXPECT_EQ(p.page, 1u);
    EXPECT_EQ(p.per_page, 1u);
    EXPECT_EQ(p.total_pages, 7u);
    ASSERT_EQ(p.items.size(), 1u);
    EXPECT_EQ(p.items[0].message, "event 7");

    p = page(1, 250);
    EXPECT_EQ(p.per_page, 100u);
    EXPECT_EQ(p.items.size(), 7u);
    EXPECT_EQ(page(1, 99).per_page, 99u);
}

TEST_F(EventStore, NothingMatchingIsPageOneOfOne)
{
    log("uploaded", std::nullopt, at(1));
    // With no matches there is still one page, so page 5 is brought down to 1 while the total
    // stays 0.
    const auto p = page(5, 25, "no such words");
    EXPECT_EQ(p, (models::SyncEventPage{{}, 1, 25, 0, 1}));
}

TEST_F(EventStore, SearchTrimsAndMatchesTypeOrMessageInAnyCase)
{
    log("local_media_added", std::nullopt, at(1));
    log("remote_media_added", "x", at(2));
    log("uploaded", "Photo ADDED to the library", at(3));
    log("uploaded", "photo replaced", at(4));
    log("remote_trashed", std::nullopt, at(5));

    EXPECT_EQ(page(1, 25, " \t\u00a0\u3000").total, 5u); // blanks only, Unicode ones included
    // After trimming, "Added" matches two events by type and the third by "ADDED" in its message.
    EXPECT_EQ(page(1, 25, "  Added\n").total, 3u);
    // An underscore and a percent sign act as SQL wildcards, not as literal text: the event
    // "uploaded" with "photo replaced" contains neither character and is still counted.
    EXPECT_EQ(page(1, 25, "_").total, 5u);
    EXPECT_EQ(page(1, 25, "%").total, 5u);
    EXPECT_EQ(page(1, 25, "photo").total, 2u);
    // An event without a message is found only through its type.
    EXPECT_EQ(types_found("trash"), (std::set<std::string>{"remote_trashed"}));
    // A missing message is not searched as the word "null".
    EXPECT_EQ(page(1, 25, "null").total, 0u);
}

TEST_F(EventStore, SourceAndActionGroups)
{
    log_all_types();
    using Types = std::set<std::string>;
    EXPECT_EQ(types_found("", "local"), (Types{"local_media_added", "local_replaced", "local_media_removed",
                                               "local_delete_detected", "local_copy_deleted"}));
    EXPECT_EQ(types_found("", "sync"), (Types{"uploaded"}));
    // The three sources split the 14 types without overlap: 5 local, 1 sync and 8 remote.
    EXPECT_EQ(types_found("", "remote").size(), 8u);
    EXPECT_EQ(types_found("", "all", "added"), (Types{"local_media_added", "remote_media_added"}));
    EXPECT_EQ(types_found("", "all", "replaced"), (Types{"local_replaced", "remote_replaced"}));
    EXPECT_EQ(types_found("", "all", "trashed"), (Types{"remote_trashed", "remote_trashed_detected"}));
    EXPECT_EQ(types_found("", "all", "restored"), (Types{"remote_restored", "remote_restored_detected"}));
    EXPECT_EQ(types_found("", "all", "uploaded"), (Types{"uploaded"}));
    // Source and action must both match, so the next check, which pairs "sync" with "deleted",
    // finds nothing.
    EXPECT_EQ(types_found("", "remote", "deleted"),
              (Types{"remote_permanently_deleted", "remote_permanent_delete_detected"}));
    EXPECT_TRUE(types_found("", "sync", "deleted").empty());
    // Unknown words, letter case included, mean "all".
    EXPECT_EQ(types_found("", "Local").size(), 14u);
    EXPECT_EQ(types_found("", "all", "delete").size(), 14u);
    // Neither the source, a piece of SQL, nor the action "x" is a known word, so both count as
    // "all".
    EXPECT_EQ(types_found("", "' OR 1=1 --", "x").size(), 14u);
}

TEST_F(EventStore, RowsOfOtherTypesStoredByHandAreNeitherCountedNorListed)
{
    log("uploaded", std::nullopt, at(1));
    // Raw SQL gets round the type check in insert_event. The row is newer than the logged one, so
    // without a filter in the listing it would come first.
    test::exec(conn, "INSERT INTO sync_events (id, site_id, event_type, status, created_at) "
                     "VALUES ('x', 's1', 'downloaded', 'success', '2026-01-01T00:00:09Z')");
    const auto p = page(1, 25);
    EXPECT_EQ(p.total, 1u);
    ASSERT_EQ(p.items.size(), 1u);
    EXPECT_EQ(p.items[0].event_type, "uploaded");
}

TEST_F(EventStore, UnreadableRowFailsTheListing)
{
    // SQLite keeps x'00' as a blob whatever the column's declared type. The event type is a logged
    // one, so the row passes the filter and is read, and one bad value fails the whole listing
    // instead of dropping the row. Index 5 counts from zero: message is the sixth column, after
    // id, site, media item, type and status.
    test::exec(conn, "INSERT INTO sync_events (id, site_id, event_type, status, message, created_at) "
                     "VALUES ('x', 's1', 'uploaded', 'success', x'00', '2026-01-01T00:00:09Z')");
    EXPECT_EQ(test::error_text(db::list_events(conn, "s1", 1, 25, "", "all", "all")),
              "Invalid column type Blob at index: 5, name: message");
}
