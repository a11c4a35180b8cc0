// The sites and site_settings stores on a real database file.
#include "db/db_fixture.hpp"
#include "support/result_text.hpp"

#include "db/sites.hpp"

using namespace ambrel;
using ambrel::test::DbTest;

namespace {
using SitesStore = DbTest;
using SettingsStore = DbTest;
} // namespace

// A second upsert of the same id updates the row in place. Apart from the id and the creation time
// the new record wins, and an absent optional value clears the stored one.
TEST_F(SitesStore, UpsertKeepsIdAndFirstCreatedAtAndTakesEverythingElse)
{
    auto first = test::sample_site("s1", "2026-01-01T00:00:00Z");
    first.site_icon_url = "https://s1.test/icon.png";
    ASSERT_TRUE(db::upsert_site(conn, first));

    // The values follow the record's field order: id, name, url, local root, username, icon,
    // created, updated. All but the id differ from the first record, so a column left out of the
    // update would show.
    models::SiteRecord second{"s1", "Renamed", "https://new.test", "/elsewhere", "editor", std::nullopt,
                              "2030-05-05T00:00:00Z", "2030-05-06T00:00:00Z"};
    ASSERT_TRUE(db::upsert_site(conn, second));

    const auto stored = db::get_site(conn, "s1");
    ASSERT_TRUE(stored.has_value()) << stored.error();
    auto expected = second;
    expected.created_at = first.created_at; // the stored one stays
    EXPECT_EQ(*stored, expected);           // the icon was cleared by the absent one
    EXPECT_EQ(test::count_rows(conn, "SELECT COUNT(*) FROM sites"), 1);
}

// The sites are added as c, a, b, so the expected order cannot come from insertion. An empty table
// gives an empty list and not an error.
TEST_F(SitesStore, ListIsOldestFirst)
{
    EXPECT_TRUE(db::list_sites(conn)->empty());
    add_site("c", "2026-03-01T00:00:00Z");
    add_site("a", "2026-01-01T00:00:00Z");
    add_site("b", "2026-02-01T00:00:00Z");
    const auto sites = db::list_sites(conn);
    ASSERT_TRUE(sites.has_value()) << sites.error();
    ASSERT_EQ(sites->size(), 3u);
    EXPECT_EQ((*sites)[0].id, "a");
    EXPECT_EQ((*sites)[1].id, "b");
    EXPECT_EQ((*sites)[2].id, "c");
}

// Reading needs the row and reports its absence, while deleting an unknown id succeeds and leaves
// the other sites alone.
TEST_F(SitesStore, UnknownIdFailsToReadAndDeletesQuietly)
{
    EXPECT_EQ(test::error_text(db::get_site(conn, "nope")), "Query returned no rows");
    add_site("s1");
    EXPECT_TRUE(db::delete_site(conn, "nope").has_value());
    EXPECT_EQ(test::count_rows(conn, "SELECT COUNT(*) FROM sites"), 1);
}

// The index in the message counts the selected columns from zero, so site_icon_url, the sixth, is
// 5. Reading one site and listing them all report such values in the same form.
TEST_F(SitesStore, WrongStorageTypeNamesTypeIndexAndColumn)
{
    test::exec(conn, "INSERT INTO sites (id, name, url, local_root, username, site_icon_url, created_at, updated_at)"
                     " VALUES ('s1', 'n', 'u', 'r', 'user', x'00', 't', 't')");
    EXPECT_EQ(test::error_text(db::get_site(conn, "s1")), "Invalid column type Blob at index: 5, name: site_icon_url");
    // The icon is made valid again so that username is the one wrong column left. SQLite stores a
    // blob as a blob even in a text column.
    test::exec(conn, "UPDATE sites SET site_icon_url = NULL, username = x'2a'");
    EXPECT_EQ(test::error_text(db::list_sites(conn)), "Invalid column type Blob at index: 4, name: username");
}

// Gives both sites one row in each dependent table, then deletes s1. The dependent rows go through
// foreign keys, which SQLite enforces per connection and only when they are switched on.
TEST_F(SitesStore, DeletingASiteCascadesToEveryTableButNothingElse)
{
    add_site("s1");
    add_site("s2");
    for (const char* site : {"s1", "s2"}) {
        const std::string s = site;
        // The ids carry the site's name, as in m-s1 and m-s2, so the rows of the two sites do not
        // collide.
        test::exec(conn, "INSERT INTO site_settings (site_id, created_at, updated_at) VALUES ('" + s + "', 't', 't');"
                         "INSERT INTO media_items (id, site_id, filename, sync_status, created_at, updated_at) "
                         "VALUES ('m-" + s + "', '" + s + "', 'a.jpg', 'synced', 't', 't');"
                         "INSERT INTO sync_events (id, site_id, event_type, status, created_at) "
                         "VALUES ('e-" + s + "', '" + s + "', 'uploaded', 'success', 't');"
                         "INSERT INTO sync_queue (id, site_id, action, status, created_at, updated_at) "
                         "VALUES ('q-" + s + "', '" + s + "', 'upload', 'queued', 't', 't');");
    }
    ASSERT_TRUE(db::delete_site(conn, "s1"));
    for (const char* table : {"sites", "site_settings", "media_items", "sync_events", "sync_queue"}) {
        // The sites table is keyed by id; the other tables refer to it through site_id.
        const std::string column = std::string(table) == "sites" ? "id" : "site_id";
        EXPECT_EQ(test::count_rows(conn, "SELECT COUNT(*) FROM " + std::string(table) + " WHERE " + column + " = 's1'"), 0)
            << table;
        // Exactly one row left for s2 shows that the cascade stopped at the deleted site.
        EXPECT_EQ(test::count_rows(conn, "SELECT COUNT(*) FROM " + std::string(table) + " WHERE " + column + " = 's2'"), 1)
            << table;
    }
}

// Reading settings can write: a site without a row gets one with the defaults, and that row is
// returned.
TEST_F(SettingsStore, FirstReadWritesTheDefaultsOnce)
{
    add_site("s1");
    const auto first = db::get_site_settings(conn, "s1");
    ASSERT_TRUE(first.has_value()) << first.error();
    EXPECT_EQ(first->site_id, "s1");
    EXPECT_EQ(first->auto_sync_mode, "push");
    EXPECT_EQ(first->local_delete_behavior, "ask");
    EXPECT_EQ(first->remote_delete_behavior, "ask");
    EXPECT_EQ(first->remote_refresh_interval_seconds, 10u);
    EXPECT_EQ(first->created_at, first->updated_at);
    // A time such as 2026-01-01T00:00:00Z has 20 characters, so this checks whole seconds with a
    // closing Z without depending on the clock.
    EXPECT_EQ(first->created_at.size(), 20u);
    EXPECT_EQ(test::count_rows(conn, "SELECT COUNT(*) FROM site_settings"), 1);

    const auto second = db::get_site_settings(conn, "s1");
    ASSERT_TRUE(second.has_value());
    // Equal times included, so the second read found the stored row and did not write a new one.
    EXPECT_EQ(*second, *first);
}

// For an unknown site even the read fails on the foreign key, because it tries to insert the
// defaults.
TEST_F(SettingsStore, UnknownSiteFailsOnTheForeignKeyAndWritesNothing)
{
    EXPECT_EQ(test::error_text(db::get_site_settings(conn, "ghost")), "FOREIGN KEY constraint failed");
    EXPECT_EQ(test::error_text(db::upsert_site_settings(conn, {"ghost", "off", "ask", "ask", 10, "t", "t"})),
              "FOREIGN KEY constraint failed");
    EXPECT_EQ(test::count_rows(conn, "SELECT COUNT(*) FROM site_settings"), 0);
}

// Values outside 5 to 300 are brought to the nearer limit when read, while the table keeps what
// was stored.
TEST_F(SettingsStore, IntervalIsClampedOnReadOnly)
{
    add_site("s1");
    // Each pair is the stored value and the one read. -7 has to give 5, so the limits apply to the
    // signed number; turned into an unsigned 32-bit number first, it would be huge and give 300.
    const std::pair<std::int64_t, std::uint32_t> cases[] = {
        {3, 5}, {1000, 300}, {-7, 5}, {300, 300}, {299, 299}, {5, 5}, {4294967295LL, 300}, {0, 5},
    };
    for (const auto& [stored, read] : cases) {
        // Replaces the row of the previous round, since a site has one settings row. The values
        // follow the table's column order.
        test::exec(conn, "INSERT OR REPLACE INTO site_settings VALUES ('s1', 'push', 'ask', 'ask', " +
                             std::to_string(stored) + ", 't', 't')");
        const auto settings = db::get_site_settings(conn, "s1");
        ASSERT_TRUE(settings.has_value()) << settings.error();
        EXPECT_EQ(settings->remote_refresh_interval_seconds, read) << stored;
        // The helper returns the first integer of any query, here the stored interval itself,
        // which the read must not have changed.
        EXPECT_EQ(test::count_rows(conn, "SELECT remote_refresh_interval_seconds FROM site_settings"), stored);
    }
}

// The interval is the fifth column, hence index 4. Neither 7.5 nor 'ten' can become an integer on
// storing, so both reach the reader with their own type and fail instead of being clamped.
TEST_F(SettingsStore, IntervalOfAnotherStorageTypeFailsAtIndex4)
{
    add_site("s1");
    test::exec(conn, "INSERT INTO site_settings VALUES ('s1', 'push', 'ask', 'ask', 7.5, 't', 't')");
    EXPECT_EQ(test::error_text(db::get_site_settings(conn, "s1")),
              "Invalid column type Real at index: 4, name: remote_refresh_interval_seconds");
    test::exec(conn, "UPDATE site_settings SET remote_refresh_interval_seconds = 'ten'");
    EXPECT_EQ(test::error_text(db::get_site_settings(conn, "s1")),
              "Invalid column type Text at index: 4, name: remote_refresh_interval_seconds");
}

// The write stores the interval unclamped, so the largest unsigned 32-bit number is in the table
// while the read gives 300.
TEST_F(SettingsStore, UpsertKeepsFirstCreatedAtAndStoresTheFullU32)
{
    add_site("s1");
    ASSERT_TRUE(db::upsert_site_settings(conn, {"s1", "off", "trash_remote", "keep_local", 60, "t1", "t1"}));
    // The second record's creation time t9 is dropped in favour of the stored t1, while its update
    // time t2 is taken.
    ASSERT_TRUE(db::upsert_site_settings(conn, {"s1", "pull", "download_again", "delete_local", 4294967295U, "t9", "t2"}));
    EXPECT_EQ(test::count_rows(conn, "SELECT remote_refresh_interval_seconds FROM site_settings"), 4294967295LL);
    const auto settings = db::get_site_settings(conn, "s1");
    ASSERT_TRUE(settings.has_value()) << settings.error();
    EXPECT_EQ(*settings, (models::SiteSettings{"s1", "pull", "download_again", "delete_local", 300, "t1", "t2"}));
}
