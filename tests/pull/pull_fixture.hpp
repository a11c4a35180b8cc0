#pragma once
// A started application state in a temporary folder, the fake plugin on 127.0.0.1, and one
// site connected to it: its sync folder in the same temporary folder and its password in the
// keychain. Helpers write files and rows and read them back.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "credentials/keychain.hpp"
#include "db/events.hpp"
#include "db/media.hpp"
#include "db/sites.hpp"
#include "fake_plugin/fake_plugin.hpp"
#include "files/content.hpp"
#include "files/paths.hpp"
#include "models/ids.hpp"
#include "models/records.hpp"
#include "state/app_state.hpp"
#include "support/file_bytes.hpp"
#include "support/temp_dir.hpp"

namespace ambrel::test {

namespace fs = std::filesystem;

// Every entry of a folder (hidden ones included), by name.
inline std::vector<std::string> names_in(const fs::path& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

inline constexpr const char* kOldTime = "2026-01-01T00:00:00Z";

class PullTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server.start());
        auto started = init_app_state(dir / "data");
        ASSERT_TRUE(started.has_value()) << started.error();
        state = std::move(*started);
        root = dir / "sync";
        fs::create_directories(root / "Trash");
        site = {models::new_uuid(), "Site", server.base_url(), root.string(), "editor", std::nullopt, kOldTime,
                kOldTime};
        {
            auto guard = lock();
            ASSERT_TRUE(db::upsert_site(guard.conn(), site).has_value());
        }
        auto saved = credentials::save(site.id, site.username, fake::Options{}.password);
        ASSERT_TRUE(saved.has_value()) << saved.error();
    }

    void TearDown() override
    {
        (void)credentials::remove(site.id, site.username);
        // The client's idle connections go first, so the server need not wait them out.
        state.reset();
        server.stop();
    }

    DbGuard lock()
    {
        auto guard = state->db.lock();
        EXPECT_TRUE(guard.has_value());
        return std::move(*guard);
    }

    void set_remote_delete_behavior(const std::string& behavior)
    {
        auto guard = lock();
        auto settings = db::get_site_settings(guard.conn(), site.id);
        ASSERT_TRUE(settings.has_value()) << settings.error();
        settings->remote_delete_behavior = behavior;
        ASSERT_TRUE(db::upsert_site_settings(guard.conn(), *settings).has_value());
    }

    // A stored row for an attachment, in sync with a local file at `path` holding `bytes`.
    models::MediaItem synced_row(const fake::Attachment& attachment, const fs::path& path)
    {
        models::MediaItem row;
        row.id = models::new_uuid();
        row.site_id = site.id;
        row.wp_attachment_id = attachment.id;
        row.local_path = files::path_to_string(path);
        row.remote_path = attachment.relative_path;
        row.remote_url = server.base_url() + "/uploads/" + attachment.relative_path;
        row.filename = attachment.filename;
        const auto hash = fake::PluginServer::sha256_text(attachment.bytes);
        row.file_hash = row.local_hash = row.remote_hash = hash;
        row.sync_status = "synced";
        row.created_at = row.updated_at = kOldTime;
        return row;
    }

    // A file of the site, not linked to WordPress, that stays in its folder while the other files
    // a test tracks are gone: a folder holding none of the site's files is taken for a folder put
    // in its place, and changes nothing.
    void keep_a_file()
    {
        const std::string bytes = "own bytes";
        write_file(root / "own.jpg", bytes);
        models::MediaItem row;
        row.id = "own";
        row.site_id = site.id;
        row.local_path = files::path_to_string(root / "own.jpg");
        row.filename = "own.jpg";
        row.local_hash = fake::PluginServer::sha256_text(bytes);
        row.sync_status = "pending_upload";
        row.created_at = row.updated_at = kOldTime;
        store(row);
    }

    void store(const models::MediaItem& row)
    {
        auto guard = lock();
        auto stored = db::upsert_media(guard.conn(), row);
        ASSERT_TRUE(stored.has_value()) << stored.error();
    }

    std::vector<models::MediaItem> rows()
    {
        auto guard = lock();
        auto listed = db::list_media(guard.conn(), site.id);
        EXPECT_TRUE(listed.has_value());
        return listed.value_or(std::vector<models::MediaItem>{});
    }

    std::optional<models::MediaItem> row_of(std::int64_t attachment_id)
    {
        auto guard = lock();
        auto found = db::find_media_by_attachment_id(guard.conn(), site.id, attachment_id);
        EXPECT_TRUE(found.has_value());
        return found.value_or(std::nullopt);
    }

    std::optional<models::MediaItem> row_by_id(const std::string& id)
    {
        auto guard = lock();
        auto found = db::get_media(guard.conn(), site.id, id);
        if (!found)
            return std::nullopt;
        return *found;
    }

    // The logged events of the site as "type: message", sorted (times tie within a second).
    std::vector<std::string> events()
    {
        auto guard = lock();
        auto page = db::list_events(guard.conn(), site.id, 1, 100, "", "", "");
        EXPECT_TRUE(page.has_value());
        std::vector<std::string> texts;
        if (page)
            for (const auto& event : page->items)
                texts.push_back(event.event_type + ": " + event.message.value_or(""));
        std::sort(texts.begin(), texts.end());
        return texts;
    }

    // Requests the fake received whose path starts with `prefix`.
    std::vector<fake::RecordedRequest> requests_to(const std::string& prefix)
    {
        std::vector<fake::RecordedRequest> found;
        for (auto& request : server.requests())
            if (request.path.rfind(prefix, 0) == 0)
                found.push_back(std::move(request));
        return found;
    }

    TempDir dir;
    fake::PluginServer server;
    std::unique_ptr<AppState> state;
    fs::path root;
    models::SiteRecord site;
};

} // namespace ambrel::test
