// Start-up against real database files: first start, restarts, older databases, the data
// migration and the failures that stop the application from starting.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "db/media.hpp"
#include "db/sites.hpp"
#include "state/app_state.hpp"
#include "support/old_schema.hpp"
#include "support/raw_sql.hpp"
#include "support/result_text.hpp"
#include "support/temp_dir.hpp"

using namespace ambrel;

namespace {

using test::exec;
using test::rows;

// Starts the application state on temporary folders prepared in different ways, then looks at the
// database it leaves or at the error text it returns. Older databases are laid down through a raw
// connection that bypasses the start, and the outcome is turned into plain text for comparison. A
// restart is played by letting one state go out of scope and starting again on the same folder, so
// the inner blocks matter: guard, state and raw connection must be gone before the next start. The
// data folder test opens no database; it changes environment variables and puts them back.
std::string column_names(db::Connection& conn, const std::string& table)
{
    std::string names;
    // Each row ends with a newline, so the names come out in table order with a space after every
    // one, the last included. The expected texts therefore end with a space too.
    for (const auto& c : rows(conn, "SELECT name FROM pragma_table_info('" + table + "')"))
        names += c == '\n' ? ' ' : c;
    return names;
}

// The whole database: schema, columns, rows and user_version.
std::string snapshot(db::Connection& conn)
{
    std::string all = rows(conn, "SELECT type, name, sql FROM sqlite_master ORDER BY name");
    // Rows are compared for these five tables only; other tables enter through their schema text
    // above. Ordering by rowid keeps the text stable between two calls.
    for (const char* table : {"sites", "site_settings", "media_items", "sync_events", "sync_queue"})
        all += column_names(conn, table) + "\n" + rows(conn, std::string("SELECT * FROM ") + table + " ORDER BY rowid");
    return all + rows(conn, "PRAGMA user_version");
}

std::unique_ptr<AppState> start(const std::filesystem::path& dir)
{
    auto state = init_app_state(dir);
    // EXPECT, because ASSERT needs a function returning void. A failed start yields nullptr, so
    // callers assert on the pointer before using it.
    EXPECT_TRUE(state.has_value()) << state.error();
    return state ? std::move(*state) : nullptr;
}

db::Connection open_raw(const std::filesystem::path& dir)
{
    std::filesystem::create_directories(dir);
    // Opens the file without init_app_state, so no table is created and no migration runs; the
    // folder has to exist first, since SQLite does not create it.
    return db::Connection::open(dir / "ambrel.sqlite3").value();
}

// The INSERTs without column names rely on the column count and order of the first schema. The
// settings row has equal created_at and updated_at, which the data migration takes as never
// edited.
const std::string kOldSchema = std::string(test::kFirstSchema) + R"sql(
INSERT INTO sites VALUES ('s1', 'Blog', 'https://b.test', '/sync', 'admin', '2025-01-01T00:00:00Z', '2025-01-01T00:00:00Z');
INSERT INTO site_settings VALUES ('s1', 'trash_remote', 'keep_local', '2025-01-01T00:00:00Z', '2025-01-01T00:00:00Z');
INSERT INTO media_items (id, site_id, filename, sync_status, width, created_at, updated_at)
    VALUES ('m1', 's1', 'a.jpg', 'synced', 640, '2025-01-01T00:00:00Z', '2025-01-01T00:00:00Z');
)sql";

} // namespace

TEST(StartUp, FirstStartCreatesFolderDatabaseAndTheWholeSchema)
{
    test::TempDir tmp;
    // Neither "data" nor the folder below it exists yet, so the start has to create both levels.
    const auto dir = tmp / "data" / "app.ambrel.companion";
    auto state = start(dir);
    ASSERT_TRUE(state);
    EXPECT_TRUE(std::filesystem::is_directory(dir));
    EXPECT_TRUE(std::filesystem::is_regular_file(dir / "ambrel.sqlite3"));
    ASSERT_TRUE(state->http);
    EXPECT_EQ(state->http->user_agent(), "Ambrel Companion/0.1.0");

    auto guard = state->db.lock();
    ASSERT_TRUE(guard.has_value());
    auto& conn = guard->conn();
    EXPECT_EQ(rows(conn, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"),
              "credential_removals\nmedia_change_counter\nmedia_items\nmedia_removals\nmedia_removals_pruned\nsite_settings\n"
              "sites\n"
              "sync_events\nsync_queue\n");
    // Indexes that SQLite makes itself for PRIMARY KEY and UNIQUE have no SQL text; the filter
    // leaves them out, so only those created by name are listed.
    EXPECT_EQ(rows(conn, "SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL ORDER BY name"),
              "idx_media_items_in_flight_hash\nidx_media_items_list_place\nidx_media_items_site_attachment\n"
              "idx_media_items_site_change\nidx_media_items_site_id\nidx_media_items_site_local_path\nidx_media_items_site_status\n"
              "idx_media_items_site_tracked\nidx_media_items_unlinked_hash\n"
              "idx_media_removals_site_change\nidx_sync_events_site_created\n");
    // This is the column order of a new database. An upgraded one has the same columns in another
    // order: thumbnail_url is seventh here but comes after updated_at there.
    EXPECT_EQ(column_names(conn, "media_items"),
              "id site_id wp_attachment_id local_path remote_path remote_url thumbnail_url filename mime_type "
              "file_hash local_hash remote_hash ignored_local_hash ignored_remote_hash ignored_status ignored_at "
              "filesize local_modified_at remote_modified_at last_synced_at sync_status conflict_state alt_text "
              "caption description width height created_at updated_at local_stat_size local_stat_mtime_ns "
              "local_stat_ctime_ns local_stat_inode remote_missing_since change_seq in_flight_push in_flight_hash in_flight_at "
              "refresh_cert refresh_cert_seq inserted_seq ");
    // The positional INSERT into site_settings in the next test depends on this order.
    EXPECT_EQ(column_names(conn, "site_settings"),
              "site_id auto_sync_mode local_delete_behavior remote_delete_behavior remote_refresh_interval_seconds "
              "created_at updated_at ");
    // SQLite keeps this setting per connection and not in the file, so it has to be read through
    // the state's own connection.
    EXPECT_EQ(rows(conn, "PRAGMA foreign_keys"), "1\n");
    EXPECT_EQ(rows(conn, "PRAGMA user_version"), "2\n");
}

TEST(StartUp, SecondStartChangesNothing)
{
    test::TempDir tmp;
    std::string before;
    {
        auto state = start(tmp.path());
        ASSERT_TRUE(state);
        auto guard = state->db.lock();
        auto& conn = guard->conn();
        // The settings row is "off" with differing timestamps, the kind of value a migration run
        // again by mistake could alter.
        exec(conn, "INSERT INTO sites (id, name, url, local_root, username, site_icon_url, created_at, updated_at)"
                   " VALUES ('s1', 'n', 'u', 'r', 'a', NULL, 't0', 't0');"
                   "INSERT INTO site_settings VALUES ('s1', 'off', 'ask', 'ask', 60, 't0', 't1');"
                   "INSERT INTO media_items (id, site_id, filename, sync_status, created_at, updated_at)"
                   " VALUES ('m1', 's1', 'a.jpg', 'synced', 't0', 't0');");
        // Taken while the first state is still open, after its migrations and the inserts, so any
        // difference later comes from the second start.
        before = snapshot(conn);
    }
    auto state = start(tmp.path());
    ASSERT_TRUE(state);
    // The temporary guard lives until the end of the full expression, so the lock is held while
    // the snapshot is read.
    EXPECT_EQ(snapshot(state->db.lock()->conn()), before);
}

TEST(StartUp, OlderDatabaseGetsTheMissingColumnsAppendedInMigrationOrder)
{
    test::TempDir tmp;
    {
        auto conn = open_raw(tmp.path());
        exec(conn, kOldSchema);
    }
    auto state = start(tmp.path());
    ASSERT_TRUE(state);
    auto guard = state->db.lock();
    auto& conn = guard->conn();
    // ALTER TABLE ADD COLUMN appends at the end, so the old columns keep their places and the new
    // ones follow in the order the migrations add them. Reordering the migrations would change
    // these texts.
    EXPECT_EQ(column_names(conn, "sites"),
              "id name url local_root username created_at updated_at site_icon_url listed_at folder_device folder_inode "
              "folder_root ");
    EXPECT_EQ(column_names(conn, "site_settings"),
              "site_id local_delete_behavior remote_delete_behavior created_at updated_at auto_sync_mode "
              "remote_refresh_interval_seconds ");
    EXPECT_EQ(column_names(conn, "media_items"),
              "id site_id wp_attachment_id local_path remote_path remote_url filename mime_type file_hash local_hash "
              "remote_hash filesize local_modified_at remote_modified_at last_synced_at sync_status conflict_state "
              "alt_text caption description width height created_at updated_at thumbnail_url ignored_local_hash "
              "ignored_remote_hash ignored_status ignored_at local_stat_size local_stat_mtime_ns local_stat_ctime_ns "
              "local_stat_inode remote_missing_since change_seq in_flight_push in_flight_hash in_flight_at "
              "refresh_cert refresh_cert_seq inserted_seq ");

    const auto settings = db::get_site_settings(conn, "s1");
    ASSERT_TRUE(settings.has_value()) << settings.error();
    // The old row had no sync mode and no interval: "push" and 10 are filled in by the upgrade.
    // The two delete behaviors and both timestamps must come through as stored.
    EXPECT_EQ(*settings, (models::SiteSettings{"s1", "push", "trash_remote", "keep_local", 10,
                                               "2025-01-01T00:00:00Z", "2025-01-01T00:00:00Z"}));
    // The tables created later exist too, and rows are read by column name.
    EXPECT_EQ(rows(conn, "SELECT COUNT(*) FROM sqlite_master WHERE name IN ('sync_events', 'sync_queue')"), "2\n");
    const auto site = db::get_site(conn, "s1");
    ASSERT_TRUE(site.has_value()) << site.error();
    // A column added to an existing row holds NULL, which is read as an absent icon and not as an
    // empty string.
    EXPECT_FALSE(site->site_icon_url.has_value());
}

TEST(StartUp, SettingsDataMigrationRunsOncePerDatabase)
{
    // A database from before the migration: an untouched "off" row becomes "push", an edited one stays.
    test::TempDir tmp;
    {
        auto conn = open_raw(tmp.path());
        exec(conn, kOldSchema);
        // The UPDATE has no WHERE and must run before the second settings row is inserted. It
        // leaves s1 "off" with equal timestamps, while s2 is "off" with updated_at a month after
        // created_at.
        exec(conn, "ALTER TABLE site_settings ADD COLUMN auto_sync_mode TEXT NOT NULL DEFAULT 'push';"
                   "INSERT INTO sites VALUES ('s2', 'n', 'u', 'r', 'a', 't', 't');"
                   "UPDATE site_settings SET auto_sync_mode = 'off';"
                   "INSERT INTO site_settings (site_id, local_delete_behavior, remote_delete_behavior, created_at,"
                   " updated_at, auto_sync_mode) VALUES ('s2', 'ask', 'ask', '2025-01-01T00:00:00Z',"
                   " '2025-02-01T00:00:00Z', 'off');");
    }
    {
        auto state = start(tmp.path());
        ASSERT_TRUE(state);
        auto guard = state->db.lock();
        // Only s1 is changed: its timestamps are equal, so its "off" counts as an old default. The
        // later updated_at of s2 marks a choice to be kept.
        EXPECT_EQ(rows(guard->conn(), "SELECT site_id, auto_sync_mode FROM site_settings ORDER BY site_id"),
                  "s1|push\ns2|off\n");
        EXPECT_EQ(rows(guard->conn(), "PRAGMA user_version"), "2\n");
        // The user now turns automatic uploads off within the row's first second.
        exec(guard->conn(), "UPDATE site_settings SET auto_sync_mode = 'off' WHERE site_id = 's1'");
    }
    // The UPDATE above left updated_at alone, so s1 again looks exactly like a row the migration
    // would convert. Timestamps cannot tell the two cases apart; only a record that the migration
    // has run can keep this "off".
    auto state = start(tmp.path());
    ASSERT_TRUE(state);
    EXPECT_EQ(rows(state->db.lock()->conn(), "SELECT site_id, auto_sync_mode FROM site_settings ORDER BY site_id"),
              "s1|off\ns2|off\n");
}

TEST(StartUp, FirstSaveOfOffOnANewDatabaseSurvivesRestarts)
{
    test::TempDir tmp;
    {
        auto state = start(tmp.path());
        ASSERT_TRUE(state);
        auto guard = state->db.lock();
        auto& conn = guard->conn();
        ASSERT_TRUE(db::upsert_site(conn, {"s1", "n", "https://x.test", "/r", "a", std::nullopt, "t", "t"}));
        // No settings were saved by the test so far; the defaults are read for their created_at,
        // which the save below uses for both timestamps.
        const auto defaults = db::get_site_settings(conn, "s1").value();
        // Saved within the same second as the default row: created_at equals updated_at.
        ASSERT_TRUE(db::upsert_site_settings(conn, {"s1", "off", "ask", "ask", 10, defaults.created_at,
                                                    defaults.created_at}));
    }
    // The saved row matches what the migration looks for, so a new database must already count as
    // migrated. The second round catches a change that would only show after a further start.
    for (int restart = 0; restart < 2; ++restart) {
        auto state = start(tmp.path());
        ASSERT_TRUE(state);
        auto guard = state->db.lock();
        EXPECT_EQ(db::get_site_settings(guard->conn(), "s1").value().auto_sync_mode, "off");
    }
}

// No page holds a change counter at start: the removals kept for pages of the last run are
// forgotten, and a counter from then is answered the whole list.
TEST(StartUp, RemovalsKeptForTheLastRunsPagesAreForgotten)
{
    test::TempDir tmp;
    // Lives outside the block because it plays the counter a page would still hold after the
    // restart.
    std::int64_t held = 0;
    {
        auto state = start(tmp.path());
        ASSERT_TRUE(state);
        auto guard = state->db.lock();
        auto& conn = guard->conn();
        exec(conn, "INSERT INTO sites (id, name, url, local_root, username, created_at, updated_at)"
                   " VALUES ('s1', 'n', 'u', 'r', 'a', 't0', 't0')");
        models::MediaItem item;
        item.id = "m1";
        item.site_id = "s1";
        item.filename = "a.jpg";
        item.sync_status = "synced";
        item.created_at = item.updated_at = "t0";
        ASSERT_TRUE(db::upsert_media(conn, item).has_value());
        // Read after the insert and before the delete, so the removal of m1 is the one change that
        // a holder of this counter has yet to learn.
        held = db::media_change_counter(conn).value();
        ASSERT_TRUE(db::delete_media(conn, "s1", "m1").has_value());
        // Makes sure a removal was really recorded; without it the zero after the restart would
        // prove nothing.
        ASSERT_EQ(rows(conn, "SELECT count(*) FROM media_removals"), "1\n");
    }
    auto state = start(tmp.path());
    ASSERT_TRUE(state);
    auto guard = state->db.lock();
    auto& conn = guard->conn();
    EXPECT_EQ(rows(conn, "SELECT count(*) FROM media_removals"), "0\n");
    // With the removal forgotten, an answer listing only changes could not mention m1, and a page
    // would go on showing it. The reply is therefore marked full, and its empty list says that the
    // site has no media left.
    const auto changes = db::list_media_changes(conn, "s1", held, std::nullopt, std::nullopt);
    ASSERT_TRUE(changes.has_value()) << changes.error();
    EXPECT_TRUE(changes->full);
    EXPECT_TRUE(changes->changed.empty());
}

// Each case uses a folder of its own and fails at a different step: a migration, creating the
// folder, reading the file, opening it. The texts are compared whole, so wrapping or prefixing an
// error on its way up breaks this test.
TEST(StartUp, FailuresCarryTheFailingStepsText)
{
    test::TempDir tmp;
    // A column present under another letter case is not recognised; SQLite refuses the duplicate.
    {
        auto conn = open_raw(tmp / "case");
        exec(conn, "CREATE TABLE sites (id TEXT PRIMARY KEY, name TEXT NOT NULL, url TEXT NOT NULL,"
                   " local_root TEXT NOT NULL, username TEXT NOT NULL, Site_Icon_Url TEXT,"
                   " created_at TEXT NOT NULL, updated_at TEXT NOT NULL)");
    }
    EXPECT_EQ(test::error_text(init_app_state(tmp / "case")), "duplicate column name: site_icon_url");

    // The stream is a temporary, closed at the end of the statement, so the file is on disk before
    // the start runs.
    std::ofstream(tmp / "plain-file") << "x";
    EXPECT_EQ(test::error_text(init_app_state(tmp / "plain-file" / "data")), "Not a directory (os error 20)");

    std::filesystem::create_directories(tmp / "garbage");
    // The file must not be empty, as SQLite takes an empty file for a new database. It opens this
    // one without complaint and reports the bad header only when a statement first reads it.
    std::ofstream(tmp / "garbage" / "ambrel.sqlite3") << std::string(4096, 'g');
    EXPECT_EQ(test::error_text(init_app_state(tmp / "garbage")), "file is not a database");

    // A folder sits where the database file belongs, so here the opening itself fails.
    std::filesystem::create_directories(tmp / "dir-db" / "ambrel.sqlite3");
    EXPECT_EQ(test::error_text(init_app_state(tmp / "dir-db")), "unable to open database file");
}

TEST(StartUp, LockedDatabaseIsWaitedForFiveSecondsThenFails)
{
    test::TempDir tmp;
    // The returned state is a temporary and is gone after this line, so the only lock met below is
    // the one held by the other connection.
    ASSERT_TRUE(start(tmp.path()));
    auto other = open_raw(tmp.path()); // another process's connection, in effect
    exec(other, "BEGIN EXCLUSIVE");
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(test::error_text(init_app_state(tmp.path())), "database is locked");
    // The lower bound stays half a second under the five, leaving room for timer inaccuracy. There
    // is no upper bound, so a slow machine does not fail the test.
    EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(4500));
    exec(other, "ROLLBACK");
}

TEST(StartUp, DataFolderFollowsXdgDataHomeThenHome)
{
    const char* saved_xdg = std::getenv("XDG_DATA_HOME");
    const char* saved_home = std::getenv("HOME");
    // Copied at once, because setenv may invalidate what getenv returned. From here on the two
    // pointers only tell whether a variable was set at all.
    const std::string xdg = saved_xdg ? saved_xdg : "", home = saved_home ? saved_home : "";

    setenv("XDG_DATA_HOME", "/xdg/data", 1);
    setenv("HOME", "/home/someone", 1);
    EXPECT_EQ(app_data_dir().value(), std::filesystem::path("/xdg/data/app.ambrel.companion"));
    // The XDG base directory rules have relative paths ignored, so the result falls back to HOME
    // as if the variable were unset.
    setenv("XDG_DATA_HOME", "relative/ignored", 1);
    EXPECT_EQ(app_data_dir().value(), std::filesystem::path("/home/someone/.local/share/app.ambrel.companion"));
    unsetenv("XDG_DATA_HOME");
    EXPECT_EQ(app_data_dir().value(), std::filesystem::path("/home/someone/.local/share/app.ambrel.companion"));

    // A variable that was unset is removed again and not left empty, so later tests in this
    // process see the environment they started with.
    saved_xdg ? setenv("XDG_DATA_HOME", xdg.c_str(), 1) : unsetenv("XDG_DATA_HOME");
    saved_home ? setenv("HOME", home.c_str(), 1) : unsetenv("HOME");
}
