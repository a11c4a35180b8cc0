/*
 * Gives each test a database file of its own: the fixture opens it in a temporary folder, migrates
 * it and keeps the one connection that the tests and helpers share. The sample builders only fill
 * records in memory, while add_site also stores one, so it needs SetUp to have run. A derived
 * fixture with its own SetUp has to call this one first.
 */
#pragma once
// A migrated state database in a temporary folder, with helpers to make rows.

#include <gtest/gtest.h>

#include "db/connection.hpp"
#include "db/schema.hpp"
#include "db/sites.hpp"
#include "models/records.hpp"
#include "support/raw_sql.hpp"
#include "support/temp_dir.hpp"

namespace ambrel::test {

inline models::SiteRecord sample_site(const std::string& id, const std::string& created_at = "2026-01-01T00:00:00Z")
{
    return {id, "Site " + id, "https://" + id + ".test", "/sync/" + id, "admin", std::nullopt, created_at, created_at};
}

inline models::MediaItem sample_item(const std::string& site_id, const std::string& id, const std::string& filename,
                                     const std::string& status = "synced")
{
    models::MediaItem item;
    item.id = id;
    item.site_id = site_id;
    item.filename = filename;
    item.sync_status = status;
    item.created_at = "2026-01-01T00:00:00Z";
    item.updated_at = "2026-01-01T00:00:00Z";
    return item;
}

class DbTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto opened = db::Connection::open(dir.path() / "ambrel.sqlite3");
        ASSERT_TRUE(opened.has_value()) << opened.error();
        conn = std::move(*opened);
        auto migrated = db::migrate(conn);
        ASSERT_TRUE(migrated.has_value()) << migrated.error();
    }

    void add_site(const std::string& id, const std::string& created_at = "2026-01-01T00:00:00Z")
    {
        auto stored = db::upsert_site(conn, sample_site(id, created_at));
        ASSERT_TRUE(stored.has_value()) << stored.error();
    }

    // Declared before the connection, so the connection is destroyed first and the folder after
    // it.
    TempDir dir;
    db::Connection conn;
};

} // namespace ambrel::test
