#pragma once
// The tables of the first released database, before any column migration: what an older
// database file holds when a newer application opens it.

namespace ambrel::test {

inline constexpr const char* kFirstSchema = R"sql(
CREATE TABLE sites (id TEXT PRIMARY KEY, name TEXT NOT NULL, url TEXT NOT NULL, local_root TEXT NOT NULL,
    username TEXT NOT NULL, created_at TEXT NOT NULL, updated_at TEXT NOT NULL);
CREATE TABLE media_items (id TEXT PRIMARY KEY, site_id TEXT NOT NULL, wp_attachment_id INTEGER, local_path TEXT,
    remote_path TEXT, remote_url TEXT, filename TEXT NOT NULL, mime_type TEXT, file_hash TEXT, local_hash TEXT,
    remote_hash TEXT, filesize INTEGER, local_modified_at TEXT, remote_modified_at TEXT, last_synced_at TEXT,
    sync_status TEXT NOT NULL, conflict_state TEXT, alt_text TEXT NOT NULL DEFAULT '',
    caption TEXT NOT NULL DEFAULT '', description TEXT NOT NULL DEFAULT '', width INTEGER, height INTEGER,
    created_at TEXT NOT NULL, updated_at TEXT NOT NULL,
    FOREIGN KEY(site_id) REFERENCES sites(id) ON DELETE CASCADE);
CREATE TABLE site_settings (site_id TEXT PRIMARY KEY, local_delete_behavior TEXT NOT NULL DEFAULT 'ask',
    remote_delete_behavior TEXT NOT NULL DEFAULT 'ask', created_at TEXT NOT NULL, updated_at TEXT NOT NULL,
    FOREIGN KEY(site_id) REFERENCES sites(id) ON DELETE CASCADE);
)sql";

} // namespace ambrel::test
