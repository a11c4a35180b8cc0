#include "db/schema.hpp"

#include <array>
#include <string_view>

namespace ambrel::db {

namespace {

constexpr const char* kSchema = R"sql(
PRAGMA foreign_keys = ON;

CREATE TABLE IF NOT EXISTS sites (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    url TEXT NOT NULL,
    local_root TEXT NOT NULL,
    username TEXT NOT NULL,
    site_icon_url TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS media_items (
    id TEXT PRIMARY KEY,
    site_id TEXT NOT NULL,
    wp_attachment_id INTEGER,
    local_path TEXT,
    remote_path TEXT,
    remote_url TEXT,
    thumbnail_url TEXT,
    filename TEXT NOT NULL,
    mime_type TEXT,
    file_hash TEXT,
    local_hash TEXT,
    remote_hash TEXT,
    ignored_local_hash TEXT,
    ignored_remote_hash TEXT,
    ignored_status TEXT,
    ignored_at TEXT,
    filesize INTEGER,
    local_modified_at TEXT,
    remote_modified_at TEXT,
    last_synced_at TEXT,
    sync_status TEXT NOT NULL,
    conflict_state TEXT,
    alt_text TEXT NOT NULL DEFAULT '',
    caption TEXT NOT NULL DEFAULT '',
    description TEXT NOT NULL DEFAULT '',
    width INTEGER,
    height INTEGER,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    FOREIGN KEY(site_id) REFERENCES sites(id) ON DELETE CASCADE
);

CREATE TABLE IF NOT EXISTS site_settings (
    site_id TEXT PRIMARY KEY,
    auto_sync_mode TEXT NOT NULL DEFAULT 'push',
    local_delete_behavior TEXT NOT NULL DEFAULT 'ask',
    remote_delete_behavior TEXT NOT NULL DEFAULT 'ask',
    remote_refresh_interval_seconds INTEGER NOT NULL DEFAULT 10,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    FOREIGN KEY(site_id) REFERENCES sites(id) ON DELETE CASCADE
);

CREATE TABLE IF NOT EXISTS sync_events (
    id TEXT PRIMARY KEY,
    site_id TEXT NOT NULL,
    media_item_id TEXT,
    event_type TEXT NOT NULL,
    status TEXT NOT NULL,
    message TEXT,
    created_at TEXT NOT NULL,
    FOREIGN KEY(site_id) REFERENCES sites(id) ON DELETE CASCADE
);

CREATE TABLE IF NOT EXISTS sync_queue (
    id TEXT PRIMARY KEY,
    site_id TEXT NOT NULL,
    media_item_id TEXT,
    action TEXT NOT NULL,
    status TEXT NOT NULL,
    attempts INTEGER NOT NULL DEFAULT 0,
    last_error TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    FOREIGN KEY(site_id) REFERENCES sites(id) ON DELETE CASCADE
);

-- Keychain items of removed sites still to be deleted: written with the removal, cleared once
-- the keychain confirms, retried at the next start when the process ended first.
CREATE TABLE IF NOT EXISTS credential_removals (
    site_id TEXT NOT NULL,
    username TEXT NOT NULL,
    PRIMARY KEY (site_id, username)
);

CREATE INDEX IF NOT EXISTS idx_media_items_site_id ON media_items(site_id);
-- The rows waiting for a push or a download: found without visiting the site's other rows.
CREATE INDEX IF NOT EXISTS idx_media_items_site_status ON media_items(site_id, sync_status);
CREATE UNIQUE INDEX IF NOT EXISTS idx_media_items_site_attachment
    ON media_items(site_id, wp_attachment_id) WHERE wp_attachment_id IS NOT NULL;
CREATE UNIQUE INDEX IF NOT EXISTS idx_media_items_site_local_path
    ON media_items(site_id, local_path) WHERE local_path IS NOT NULL;
-- The rows whose file was read and is not known to be gone (db::each_tracked_path): every command
-- asks whether the sync folder holds one of them, and a site whose rows wait for their download
-- has none to visit.
CREATE INDEX IF NOT EXISTS idx_media_items_site_tracked ON media_items(site_id)
    WHERE local_path IS NOT NULL AND local_hash IS NOT NULL AND sync_status <> 'pending_delete';
CREATE INDEX IF NOT EXISTS idx_sync_events_site_created ON sync_events(site_id, created_at DESC);
)sql";

// Indexes over columns that migrations add: created once those columns exist.
constexpr const char* kMigratedIndexes = R"sql(
CREATE INDEX IF NOT EXISTS idx_media_items_unlinked_hash
    ON media_items(site_id, local_hash) WHERE wp_attachment_id IS NULL;
CREATE INDEX IF NOT EXISTS idx_media_items_in_flight_hash
    ON media_items(site_id, in_flight_hash) WHERE in_flight_hash IS NOT NULL;
-- The media list's order (db::list_media): the list, whole or in parts, is read in order, and a
-- part starts where the one before it ended, without visiting the rows before it. Replaces an
-- index on the order's expressions, which a range from a place in the list could not use.
DROP INDEX IF EXISTS idx_media_items_list_order;
CREATE INDEX IF NOT EXISTS idx_media_items_list_place ON media_items(site_id, list_rank, list_name, id);
)sql";

struct ColumnMigration {
    const char* table;
    const char* column;
    const char* definition;
};

// The only text ever spliced into SQL: fixed names and definitions.
constexpr std::array<ColumnMigration, 26> kColumnMigrations{{
    {"sites", "site_icon_url", "TEXT"},
    {"media_items", "thumbnail_url", "TEXT"},
    {"site_settings", "auto_sync_mode", "TEXT NOT NULL DEFAULT 'push'"},
    {"site_settings", "remote_refresh_interval_seconds", "INTEGER NOT NULL DEFAULT 10"},
    {"media_items", "ignored_local_hash", "TEXT"},
    {"media_items", "ignored_remote_hash", "TEXT"},
    {"media_items", "ignored_status", "TEXT"},
    {"media_items", "ignored_at", "TEXT"},
    // What the folder scan saw of the file it hashed (db::FileStamp): size, times in nanoseconds, inode.
    {"media_items", "local_stat_size", "INTEGER"},
    {"media_items", "local_stat_mtime_ns", "INTEGER"},
    {"media_items", "local_stat_ctime_ns", "INTEGER"},
    {"media_items", "local_stat_inode", "INTEGER"},
    // When a whole listing first missed the row's attachment: a whole listing of a later refresh
    // that misses it too confirms it is gone. Cleared once it is listed again.
    {"media_items", "remote_missing_since", "TEXT"},
    // The store's change counter when the row was last inserted or changed (NULL: before the
    // counter existed). Kept by the triggers of kChangeTracking.
    {"media_items", "change_seq", "INTEGER"},
    // When the site's library was first listed whole: until then nothing of it is uploaded.
    {"sites", "listed_at", "TEXT"},
    // A request that creates or replaces the item's attachment, written before it is sent and
    // cleared once its answer is stored: "upload" or "replace", and the hash of the bytes sent.
    {"media_items", "in_flight_push", "TEXT"},
    {"media_items", "in_flight_hash", "TEXT"},
    // When that request was recorded, in milliseconds since the epoch: WordPress may go on
    // storing an upload for a while after its answer was lost.
    {"media_items", "in_flight_at", "INTEGER"},
    // The media list's order as columns: the rank of the state, then the name ignoring ASCII case.
    // Computed when read, never stored in the row; only their index keeps them.
    {"media_items", "list_rank",
     "INTEGER GENERATED ALWAYS AS (CASE sync_status WHEN 'conflict' THEN 0 WHEN 'error' THEN 1 "
     "WHEN 'pending_upload' THEN 2 WHEN 'pending_replace' THEN 3 WHEN 'pending_download' THEN 4 ELSE 5 END) VIRTUAL"},
    {"media_items", "list_name", "TEXT GENERATED ALWAYS AS (filename) VIRTUAL COLLATE NOCASE"},
    // What the last refresh that found the row unchanged was listed (a digest of the attachment's
    // record and the sync folder), and the row's change_seq then: while both still hold and the
    // file matches its stamp, merging that record again leaves the row as it is.
    {"media_items", "refresh_cert", "TEXT"},
    {"media_items", "refresh_cert_seq", "INTEGER"},
    // The sync folder's device and inode as an earlier version recorded them, and the path they
    // were seen at. No longer read or written: another card in the same reader has the same ones,
    // so a folder is told by the site's files it holds (commands/sync_folder.hpp). Kept so that
    // every store has one shape.
    {"sites", "folder_device", "INTEGER"},
    {"sites", "folder_inode", "INTEGER"},
    {"sites", "folder_root", "TEXT"},
    // The store's change counter's value of the write that inserted the row, kept through later
    // writes (NULL: inserted before the column existed). Unlike a row number, no later row takes
    // a value as low again: "stored since" a moment is told by it.
    {"media_items", "inserted_seq", "INTEGER"},
}};

// The store's change counter: every write transaction that inserts a media row, changes a value
// the row's record shows, or deletes one moves it to its next value once, and those rows carry
// that value. The row keeps it in change_seq, a removed row leaves its id with the value in
// media_removals, so a reader holding an earlier value can ask for exactly what changed since
// (db::list_media_changes). Stamps and change_seq itself are not the record's values: writing
// only them changes nothing. The media store's writes keep all of it (db::upsert_media,
// db::delete_media): row triggers would make SQLite keep a statement journal of every page each
// insert touches inside a transaction, which made a first scan of a large folder several times
// slower.
constexpr const char* kChangeTracking = R"sql(
CREATE TABLE IF NOT EXISTS media_change_counter (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    value INTEGER NOT NULL
);
INSERT OR IGNORE INTO media_change_counter (id, value) VALUES (1, 0);

CREATE TABLE IF NOT EXISTS media_removals (
    site_id TEXT NOT NULL,
    media_item_id TEXT NOT NULL,
    change_seq INTEGER NOT NULL,
    PRIMARY KEY (site_id, media_item_id)
) WITHOUT ROWID;

-- Per site, the highest change value of the removals no longer kept (db::prune_media_removals):
-- a reader holding an older counter is answered the whole list.
CREATE TABLE IF NOT EXISTS media_removals_pruned (
    site_id TEXT PRIMARY KEY,
    change_seq INTEGER NOT NULL
) WITHOUT ROWID;

CREATE INDEX IF NOT EXISTS idx_media_items_site_change ON media_items(site_id, change_seq);
CREATE INDEX IF NOT EXISTS idx_media_removals_site_change ON media_removals(site_id, change_seq);

-- The row triggers that kept the counter before the store's writes did.
DROP TRIGGER IF EXISTS media_items_change_on_insert;
DROP TRIGGER IF EXISTS media_items_change_on_update;
DROP TRIGGER IF EXISTS media_items_change_on_delete;
)sql";

// A removed site takes its rows with it (ON DELETE CASCADE) and its removals are forgotten; the
// counter moves, so that no answer kept for the site outlives it. Kept without IF NOT EXISTS:
// the text is compared with the one a database holds, and an earlier text is replaced.
constexpr std::string_view kSiteTriggerName = "sites_removals_forgotten";
constexpr std::string_view kSiteTrigger = R"sql(CREATE TRIGGER sites_removals_forgotten AFTER DELETE ON sites
BEGIN
    DELETE FROM media_removals WHERE site_id = OLD.id;
    DELETE FROM media_removals_pruned WHERE site_id = OLD.id;
    UPDATE media_change_counter SET value = value + 1 WHERE id = 1;
END)sql";

// The connection's page cache, in KiB (negative: a size, not a page count). SQLite's default of
// 2 MiB makes a scan or a refresh of a large library spill dirty pages to the file in the middle
// of its transaction and sort its listing through temporary files. The cache grows only as far
// as the database is actually read.
constexpr const char* kCacheSize = "PRAGMA cache_size = -32768";

// PRAGMA user_version once the settings data migration has run on this database.
constexpr std::int64_t kDataMigratedVersion = 1;
// PRAGMA user_version once the rows that earlier versions judged by rules since changed were
// judged again (kRowsJudgedAgain).
constexpr std::int64_t kRowsJudgedVersion = 2;

// A linked row without a base was never in step with WordPress. Earlier versions took its file
// for a replacement ("pending_replace") or its deletion for one WordPress should follow
// ("pending_delete", also as the state of an accepted difference, which resuming tracking brings
// back); a refresh's certificate may vouch for such a row as it stands. Today it is a conflict, or
// waits for WordPress's file. The rows move the change counter like any write, and their
// certificates go. A mark of an attachment missed by a listing that an earlier version left was
// made by rules that trusted readings no longer trusted: today a miss is counted from scratch.
constexpr const char* kRowsJudgedAgain = R"sql(
UPDATE media_items SET remote_missing_since = NULL WHERE remote_missing_since IS NOT NULL;
CREATE TEMP VIEW judged_again AS SELECT id FROM media_items
    WHERE wp_attachment_id IS NOT NULL AND file_hash IS NULL
        AND (sync_status IN ('pending_replace', 'pending_delete') OR ignored_status = 'pending_delete');
UPDATE media_change_counter SET value = value + 1 WHERE id = 1 AND EXISTS (SELECT 1 FROM judged_again);
UPDATE media_items SET
    sync_status = CASE sync_status WHEN 'pending_replace' THEN 'conflict'
                                   WHEN 'pending_delete' THEN 'pending_download' ELSE sync_status END,
    ignored_status = CASE ignored_status WHEN 'pending_delete' THEN 'pending_download' ELSE ignored_status END,
    updated_at = strftime('%Y-%m-%dT%H:%M:%SZ', 'now'),
    change_seq = (SELECT value FROM media_change_counter WHERE id = 1),
    refresh_cert = NULL
WHERE id IN (SELECT id FROM judged_again);
DROP VIEW judged_again;
)sql";

} // namespace

Status run_schema(Connection& conn) { return conn.execute_batch(kSchema); }

Status add_column_if_missing(Connection& conn, const std::string& table, const std::string& column,
                             const std::string& definition)
{
    // table_xinfo: table_info leaves out generated columns.
    auto info = AMBREL_TRY(conn.prepare("PRAGMA table_xinfo(" + table + ")"));
    while (AMBREL_TRY(info.step())) {
        if (AMBREL_TRY(info.text_at(1)) == column)
            return {};
    }
    auto alter = AMBREL_TRY(conn.prepare("ALTER TABLE " + table + " ADD COLUMN " + column + " " + definition));
    return alter.run();
}

Status run_column_migrations(Connection& conn)
{
    for (const auto& m : kColumnMigrations)
        AMBREL_TRY(add_column_if_missing(conn, m.table, m.column, m.definition));
    return conn.execute_batch(kMigratedIndexes);
}

Status run_data_migration(Connection& conn)
{
    // Settings rows holding "off" that were never edited since their first write become "push".
    // This happens once per database: a user's own first save of "off" within the second the row
    // was created also leaves created_at equal to updated_at, and that choice must survive
    // restarts. The database keeps the fact that the migration ran in its user_version; a new
    // database is marked at its first start too. Rows are judged again the same way, once.
    auto version_query = AMBREL_TRY(conn.prepare("PRAGMA user_version"));
    if (!AMBREL_TRY(version_query.step()))
        return fail("PRAGMA user_version returned no row");
    const std::int64_t version = AMBREL_TRY(version_query.integer_at(0));
    if (version >= kRowsJudgedVersion)
        return {};

    std::string steps;
    if (version < kDataMigratedVersion)
        steps += "UPDATE site_settings SET auto_sync_mode = 'push' "
                 "WHERE auto_sync_mode = 'off' AND created_at = updated_at;";
    steps += kRowsJudgedAgain;
    AMBREL_TRY(conn.execute_batch("BEGIN IMMEDIATE"));
    auto migrated = conn.execute_batch(steps + "PRAGMA user_version = " + std::to_string(kRowsJudgedVersion) + ";"
                                       "COMMIT;");
    if (!migrated) {
        (void)conn.execute_batch("ROLLBACK");
        return migrated;
    }
    return {};
}

// Creates the trigger, or replaces one whose stored text differs (SQLite keeps a trigger's text
// as written, starting "CREATE TRIGGER name"). Both in one transaction: no write of another
// connection runs between the drop and the create.
Status install_trigger(Connection& conn, std::string_view name, std::string_view text)
{
    {
        auto stored = AMBREL_TRY(conn.prepare("SELECT sql FROM sqlite_master WHERE type = 'trigger' AND name = ?1"));
        AMBREL_TRY(stored.bind(1, name));
        if (AMBREL_TRY(stored.step()) && AMBREL_TRY(stored.text_at(0)) == text)
            return {};
    }
    AMBREL_TRY(conn.execute_batch("BEGIN IMMEDIATE"));
    auto replaced = conn.execute_batch("DROP TRIGGER IF EXISTS " + std::string(name) + ";" + std::string(text) +
                                       ";COMMIT;");
    if (!replaced) {
        (void)conn.execute_batch("ROLLBACK");
        return replaced;
    }
    return {};
}

Status migrate(Connection& conn)
{
    AMBREL_TRY(run_schema(conn));
    AMBREL_TRY(run_column_migrations(conn));
    AMBREL_TRY(conn.execute_batch(kChangeTracking));
    AMBREL_TRY(install_trigger(conn, kSiteTriggerName, kSiteTrigger));
    AMBREL_TRY(run_data_migration(conn));
    // A tuning of this connection only; the database file does not keep it, and nothing
    // depends on it taking effect.
    (void)conn.execute_batch(kCacheSize);
    return {};
}

} // namespace ambrel::db
