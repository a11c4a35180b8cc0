#pragma once
// A started application state in a temporary data folder, one site whose sync folder lies in the
// same temporary folder, and helpers to write files and rows.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "db/events.hpp"
#include "db/media.hpp"
#include "db/sites.hpp"
#include "files/content.hpp"
#include "files/paths.hpp"
#include "models/records.hpp"
#include "state/app_state.hpp"
#include "support/file_bytes.hpp"
#include "support/temp_dir.hpp"

namespace ambrel::test {

namespace fs = std::filesystem;

inline std::string hash_of(const fs::path& path)
{
    auto hash = files::sha256_file(path);
    EXPECT_TRUE(hash.has_value()) << hash.error();
    return hash.value_or("");
}

inline constexpr const char* kSiteId = "site-1";
inline constexpr const char* kOldTime = "2026-01-01T00:00:00Z";

class LocalTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto started = init_app_state(dir / "data");
        ASSERT_TRUE(started.has_value()) << started.error();
        state = std::move(*started);
        root = dir / "sync";
        site = {kSiteId, "Site", "https://site.test", root.string(), "admin", std::nullopt, kOldTime, kOldTime};
        auto guard = lock();
        ASSERT_TRUE(db::upsert_site(guard.conn(), site).has_value());
    }

    DbGuard lock()
    {
        auto guard = state->db.lock();
        EXPECT_TRUE(guard.has_value());
        return std::move(*guard);
    }

    models::MediaItem item(const std::string& id, const fs::path& path, const std::string& status)
    {
        models::MediaItem row;
        row.id = id;
        row.site_id = site.id;
        row.local_path = files::path_to_string(path);
        row.filename = path.filename().string();
        row.sync_status = status;
        row.created_at = row.updated_at = kOldTime;
        return row;
    }

    // A row linked to an attachment whose file (when it exists) is in sync on both sides.
    models::MediaItem linked(const std::string& id, const fs::path& path, std::int64_t attachment,
                             const std::string& status = "synced")
    {
        models::MediaItem row = item(id, path, status);
        row.wp_attachment_id = attachment;
        if (fs::exists(path))
            row.local_hash = row.remote_hash = row.file_hash = hash_of(path);
        return row;
    }

    void store(const models::MediaItem& row)
    {
        auto guard = lock();
        auto stored = db::upsert_media(guard.conn(), row);
        ASSERT_TRUE(stored.has_value()) << stored.error();
    }

    // A file of the site, not linked to WordPress, that stays in its folder while the other files
    // a test tracks are gone: a folder holding none of the site's files is taken for a folder put
    // in its place, and changes nothing.
    models::MediaItem keep_a_file()
    {
        write_file(root / "own.jpg", "own bytes");
        auto row = item("own", root / "own.jpg", "pending_upload");
        row.local_hash = hash_of(root / "own.jpg");
        store(row);
        return row;
    }

    std::optional<models::MediaItem> row_at(const fs::path& path)
    {
        auto guard = lock();
        auto found = db::find_media_by_local_path(guard.conn(), site.id, files::path_to_string(path));
        EXPECT_TRUE(found.has_value()) << found.error();
        return found.value_or(std::nullopt);
    }

    std::vector<models::MediaItem> rows()
    {
        auto guard = lock();
        auto listed = db::list_media(guard.conn(), site.id);
        EXPECT_TRUE(listed.has_value()) << listed.error();
        return listed.value_or(std::vector<models::MediaItem>{});
    }

    // The logged events as "{type}: {message}", sorted (several share one second).
    std::vector<std::string> events()
    {
        auto guard = lock();
        auto page = db::list_events(guard.conn(), site.id, 1, 100, "", "all", "all");
        EXPECT_TRUE(page.has_value()) << page.error();
        std::vector<std::string> out;
        if (page)
            for (auto& event : page->items)
                out.push_back(event.event_type + ": " + event.message.value_or(""));
        std::ranges::sort(out);
        return out;
    }

    TempDir dir;
    std::unique_ptr<AppState> state;
    fs::path root;
    models::SiteRecord site;
};

} // namespace ambrel::test
