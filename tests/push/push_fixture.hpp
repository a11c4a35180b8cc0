#pragma once
// The local fixture (a started state, one site with its sync folder) pointed at a fake plugin
// on 127.0.0.1, with the site's password in the keychain, and helpers for the fake's side.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "credentials/keychain.hpp"
#include "fake_plugin/fake_plugin.hpp"
#include "local/local_fixture.hpp"
#include "models/ids.hpp"
#include "models/json.hpp"

namespace ambrel::models {

// Failures show an item as its JSON.
inline void PrintTo(const MediaItem& item, std::ostream* out)
{
    *out << dump(to_json(item));
}

} // namespace ambrel::models

namespace ambrel::test {

// The names of the files in a folder (hidden ones included), sorted; folders are left out.
inline std::vector<std::string> files_in(const fs::path& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        if (!entry.is_directory())
            names.push_back(entry.path().filename().string());
    std::ranges::sort(names);
    return names;
}

class PushTest : public LocalTest {
protected:
    void SetUp() override
    {
        LocalTest::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(server.start());
        // A site of its own, so suites running at once never share a keychain item. It takes the
        // sync folder over from the local fixture's site: two sites never share one.
        site.id = models::new_uuid();
        site.url = server.base_url() + "/";
        site.username = "editor";
        {
            auto guard = lock();
            ASSERT_TRUE(db::delete_site(guard.conn(), kSiteId).has_value());
            ASSERT_TRUE(db::upsert_site(guard.conn(), site).has_value());
            // Pushes are tested on a site whose library has been listed (upload.hpp).
            ASSERT_TRUE(db::mark_site_listed(guard.conn(), site.id, kOldTime).has_value());
        }
        auto saved = credentials::save(site.id, site.username, "abcd efgh ijkl mnop");
        ASSERT_TRUE(saved.has_value()) << saved.error();
        fs::create_directories(root / "Trash");
        fs::create_directories(tmp);
        setenv("TMPDIR", tmp.c_str(), 1);
    }

    void TearDown() override
    {
        unsetenv("TMPDIR");
        state.reset(); // closes the client's kept-alive connections before the server stops
        server.stop();
        (void)credentials::remove(site.id, site.username);
    }

    // An attachment in WordPress and its synced local copy at root/{name}.
    models::MediaItem synced_pair(const std::string& id, const std::string& name, const std::string& bytes,
                                  const std::string& status = "synced")
    {
        const auto attachment = server.add("2026/12/" + name, bytes);
        write_file(root / name, bytes);
        auto row = linked(id, root / name, attachment.id, status);
        row.remote_url = server.base_url() + "/uploads/2026/12/" + name;
        row.remote_path = "2026/12/" + name;
        store(row);
        return row;
    }

    models::MediaItem row(const std::string& id)
    {
        auto guard = lock();
        auto found = db::get_media(guard.conn(), site.id, id);
        EXPECT_TRUE(found.has_value()) << found.error();
        return found.value_or(models::MediaItem{});
    }

    std::vector<fake::RecordedRequest> requests_to(const std::string& method, const std::string& path_start)
    {
        std::vector<fake::RecordedRequest> found;
        for (auto& request : server.requests())
            if (request.method == method && request.path.starts_with(path_start))
                found.push_back(request);
        return found;
    }

    std::string plugin_path(const std::string& path) const { return "/wp-json/ambrel/v1" + path; }

    std::vector<fs::path> temp_files() const
    {
        std::vector<fs::path> found;
        for (const auto& entry : fs::directory_iterator(tmp))
            found.push_back(entry.path());
        return found;
    }

    fake::PluginServer server;
    fs::path tmp = dir / "tmp";
};

} // namespace ambrel::test
