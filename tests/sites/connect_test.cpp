// Connecting a site against the fake plugin and the session's keychain: the order of the
// checks, what a refused request leaves (nothing), what a connection makes, a site that moved
// to another address, connecting a removed site's folder again, and that a site that cannot be
// stored takes its keychain item with it.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "commands/download.hpp"
#include "commands/refresh.hpp"
#include "commands/sites.hpp"
#include "credentials/keychain.hpp"
#include "db/sites.hpp"
#include "fake_plugin/fake_plugin.hpp"
#include "sites/site_fixture.hpp"
#include "support/base64.hpp"
#include "support/bind_mount.hpp"
#include "support/result_text.hpp"

namespace {

namespace fs = std::filesystem;
using ambrel::commands::connect_site;
using ambrel::commands::list_sites;
using ambrel::fake::PluginServer;
using ambrel::models::ConnectSiteInput;
using ambrel::test::base64;
using ambrel::test::BindMount;
using ambrel::test::error_text;
using ambrel::test::keychain_accounts_for;
using ambrel::test::unique_username;

class ConnectSite : public ambrel::test::SiteFixture {
protected:
    void SetUp() override
    {
        SiteFixture::SetUp();
        options_.user = unique_username("editor");
        options_.password = "  abcd efgh ijkl mnop ";
        options_.site_icon_url = "  https://example.test/icon.png\t";
        server_ = std::make_unique<PluginServer>(options_);
        ASSERT_TRUE(server_->start());
    }

    ConnectSiteInput good_input()
    {
        return {.site_url = " " + server_->base_url() + "/// ",
                .username = " " + options_.user + "\u00a0",
                .application_password = options_.password,
                .local_root = " " + folder().string() + " "};
    }
    fs::path folder() { return dir_ / "My Sync" / "site"; }

    // Connecting at `path` is refused as overlapping the folder of `first`, connected at folder().
    void expect_overlap_refused(const fs::path& path, const ambrel::models::SiteRecord& first)
    {
        SCOPED_TRACE(path);
        auto input = good_input();
        input.local_root = path.string();
        EXPECT_EQ(error_text(connect_site(state(), input)),
                  "The folder " + path.string() + " overlaps the sync folder of " + first.name + " (" +
                      folder().string() + "). Choose a folder of its own.");
    }

    ambrel::fake::Options options_;
    std::unique_ptr<PluginServer> server_;
};

TEST_F(ConnectSite, ChecksTheUrlThenTheFolderBeforeAnyRequest)
{
    struct Case {
        std::string url, folder, message;
    };
    const Case cases[] = {
        {"", "", "Enter a WordPress site URL."},
        {" /// ", "  ", "Enter a WordPress site URL."},
        {server_->base_url(), " \t ", "Choose a local sync folder first."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url + "|" + c.folder);
        auto input = good_input();
        input.site_url = c.url;
        input.local_root = c.folder;
        EXPECT_EQ(error_text(connect_site(state(), input)), c.message);
    }
    EXPECT_TRUE(server_->requests().empty());
    EXPECT_TRUE(site_ids().empty());
}

TEST_F(ConnectSite, RefusedRequestsLeaveNothingBehind)
{
    // The status fails first; then the status answers but the credentials are refused.
    server_->add_rule({.method = "GET", .path = "/wp-json/ambrel/v1/status", .status = 503, .body = " down ", .times = 1});
    auto input = good_input();
    EXPECT_EQ(error_text(connect_site(state(), input)), "WordPress returned HTTP 503 Service Unavailable: down");
    ASSERT_EQ(server_->requests().size(), 1u);

    input.application_password = "wrong";
    const auto refused = connect_site(state(), input);
    EXPECT_TRUE(error_text(refused).starts_with("WordPress returned HTTP 401 ")) << error_text(refused);

    EXPECT_FALSE(fs::exists(dir_ / "My Sync"));
    EXPECT_TRUE(keychain_accounts_for(options_.user).empty());
    EXPECT_TRUE(site_ids().empty());
}

// The site's address answers every request with a redirect to another port. The credentials
// stay behind, so the other port refuses the check: the text names the new address, and
// connecting there works.
TEST_F(ConnectSite, ASiteMovedToAnotherPortIsNamedAndGetsNoPassword)
{
    PluginServer moved(options_);
    ASSERT_TRUE(moved.start());
    for (const std::string path : {"/status", "/media"})
        server_->add_rule({.path = "/blog/wp-json/ambrel/v1" + path, .status = 302,
                           .location = moved.plugin_url(path + (path == "/media" ? "?page=1&per_page=1&status=active" : ""))});
    auto input = good_input();
    input.site_url = " " + server_->base_url() + "/blog/ ";

    EXPECT_EQ(error_text(connect_site(state(), input)),
              server_->base_url() + "/blog redirected to " + moved.base_url() +
                  "; your password is not sent to another address. Connect the site at " + moved.base_url() + ".");
    const auto seen = moved.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].path, "/wp-json/ambrel/v1/media");
    EXPECT_EQ(seen[1].response_status, 401);
    for (const auto& request : seen)
        EXPECT_FALSE(request.header("Authorization").has_value()) << request.path;
    EXPECT_FALSE(fs::exists(dir_ / "My Sync"));
    EXPECT_TRUE(keychain_accounts_for(options_.user).empty());
    EXPECT_TRUE(site_ids().empty());

    // The advice holds: the site connects at the address the text names.
    input.site_url = moved.base_url();
    const auto site = connect_site(state(), input);
    ASSERT_TRUE(site.has_value()) << site.error();
    EXPECT_EQ(site->url, moved.base_url());
    EXPECT_EQ(moved.requests().back().header("Authorization"), "Basic " + base64(options_.user + ":" + options_.password));
}

TEST_F(ConnectSite, ConnectsWithFoldersKeychainItemAndRow)
{
    const auto site = connect_site(state(), good_input());
    ASSERT_TRUE(site.has_value()) << site.error();

    EXPECT_EQ(site->id.size(), 36u);
    EXPECT_EQ(site->id[14], '4');
    EXPECT_EQ(site->name, "Fake Site");
    EXPECT_EQ(site->url, server_->base_url());
    EXPECT_EQ(site->local_root, folder().string());
    EXPECT_EQ(site->username, options_.user);
    EXPECT_EQ(site->site_icon_url, "https://example.test/icon.png");
    EXPECT_EQ(site->created_at, site->updated_at);
    EXPECT_EQ(site->created_at.size(), 20u);

    EXPECT_TRUE(fs::is_directory(folder()));
    EXPECT_TRUE(fs::is_directory(folder() / "Trash"));
    // The password is kept exactly as typed, blanks included, under the trimmed user name.
    EXPECT_EQ(ambrel::credentials::load(site->id, options_.user).value_or("(none)"), options_.password);
    const auto stored = list_sites(state());
    ASSERT_TRUE(stored.has_value());
    ASSERT_EQ(stored->size(), 1u);
    EXPECT_EQ(stored->front(), *site);

    // The probe used the same trimmed user name that was stored, and asked for one item.
    const auto requests = server_->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].path, "/wp-json/ambrel/v1/status");
    EXPECT_FALSE(requests[0].header("Authorization").has_value());
    EXPECT_EQ(requests[1].path, "/wp-json/ambrel/v1/media");
    EXPECT_EQ(requests[1].header("Authorization"), "Basic " + base64(options_.user + ":" + options_.password));
    EXPECT_EQ(requests[1].params, (std::multimap<std::string, std::string>{{"page", "1"}, {"per_page", "1"}, {"status", "active"}}));
}

TEST_F(ConnectSite, SameUrlTwiceGivesTwoSitesAndExistingFoldersAreKept)
{
    fs::create_directories(folder() / "Trash");
    std::ofstream(folder() / "kept.jpg") << "bytes";
    const auto first = connect_site(state(), good_input());
    auto other_folder = good_input();
    other_folder.local_root = (dir_ / "My Sync" / "site-2").string();
    const auto second = connect_site(state(), other_folder);
    ASSERT_TRUE(first.has_value() && second.has_value());
    EXPECT_NE(first->id, second->id);
    EXPECT_EQ(site_ids().size(), 2u);
    EXPECT_TRUE(fs::exists(folder() / "kept.jpg"));
    EXPECT_EQ(keychain_accounts_for(options_.user).size(), 2u);
}

// What a site that needs a new password takes: it is removed, which leaves its files, and is
// connected again with the same folder, whose files are linked to their attachments again
// instead of being downloaded a second time.
TEST_F(ConnectSite, ARemovedSiteConnectedAgainWithItsFolderTakesUpItsFiles)
{
    server_->add("2026/12/kept.jpg", "kept bytes");
    server_->add("2026/12/other.png", "other bytes");
    const auto files_in_folder = [&] {
        std::map<std::string, std::string> files;
        for (const auto& entry : fs::recursive_directory_iterator(folder()))
            if (entry.is_regular_file())
                files[fs::relative(entry.path(), folder()).string()] = (std::stringstream() << std::ifstream(entry.path()).rdbuf()).str();
        return files;
    };
    const auto file_fetches = [&] {
        std::size_t n = 0;
        for (const auto& request : server_->requests())
            n += request.path.starts_with("/uploads/") || request.path.ends_with("/file");
        return n;
    };
    const auto first = connect_site(state(), good_input());
    ASSERT_TRUE(first.has_value()) << first.error();
    ASSERT_TRUE(ambrel::commands::refresh_remote_media(state(), first->id).has_value());
    ASSERT_TRUE(ambrel::commands::download_pending(state(), first->id).has_value());
    const auto downloaded = files_in_folder();
    ASSERT_EQ(downloaded.size(), 2u);
    const std::size_t fetched = file_fetches();
    ASSERT_EQ(fetched, 2u);

    ASSERT_TRUE(ambrel::commands::remove_site(state(), first->id).has_value());
    ASSERT_TRUE(state().background.wait_idle(std::chrono::seconds(20)));
    EXPECT_EQ(files_in_folder(), downloaded);

    const auto again = connect_site(state(), good_input());
    ASSERT_TRUE(again.has_value()) << again.error();
    const auto listed = ambrel::commands::refresh_remote_media(state(), again->id);
    ASSERT_TRUE(listed.has_value()) << listed.error();
    ASSERT_EQ(listed->size(), 2u);
    for (const auto& item : *listed) {
        EXPECT_EQ(item.sync_status, "synced") << item.filename;
        ASSERT_TRUE(item.local_path.has_value()) << item.filename;
        EXPECT_TRUE(downloaded.contains(fs::relative(*item.local_path, folder()).string())) << *item.local_path;
    }
    ASSERT_TRUE(ambrel::commands::download_pending(state(), again->id).has_value());
    EXPECT_EQ(file_fetches(), fetched);
    EXPECT_EQ(files_in_folder(), downloaded);
    EXPECT_EQ(site_ids(), std::vector<std::string>{again->id});
}

TEST_F(ConnectSite, FolderOverlappingAnotherSitesFolderIsRefused)
{
    const auto first = connect_site(state(), good_input());
    ASSERT_TRUE(first.has_value()) << first.error();
    fs::create_directory_symlink(folder(), dir_ / "link-to-site");
    fs::create_directory_symlink(dir_ / "My Sync", dir_ / "link-to-parent");
    const std::size_t requests_before = server_->requests().size();

    const fs::path cases[] = {
        folder(),                                      // the same folder
        dir_ / "My Sync" / "new" / ".." / "site",      // the same, through ".."
        folder() / "photos" / "2024",                  // inside it
        dir_ / "My Sync",                              // around it
        dir_ / "link-to-site" / "inner",               // inside it, through a link
        dir_ / "link-to-parent",                       // around it, through a link
    };
    for (const auto& path : cases)
        expect_overlap_refused(path, *first);
    EXPECT_FALSE(fs::exists(folder() / "photos"));
    EXPECT_FALSE(fs::exists(dir_ / "My Sync" / "new"));
    EXPECT_EQ(server_->requests().size(), requests_before);
    EXPECT_EQ(site_ids(), std::vector<std::string>{first->id});
    EXPECT_EQ(keychain_accounts_for(options_.user).size(), 1u);

    // A sibling whose name merely begins with the other folder's name is a folder of its own.
    auto sibling = good_input();
    sibling.local_root = folder().string() + "-2";
    EXPECT_TRUE(connect_site(state(), sibling).has_value());
}

TEST_F(ConnectSite, AnotherSitesFolderSeenThroughABindMountIsRefused)
{
    const auto first = connect_site(state(), good_input());
    ASSERT_TRUE(first.has_value()) << first.error();
    fs::create_directories(dir_ / "mnt");
    BindMount mount(folder(), dir_ / "mnt");
    if (!mount.made())
        GTEST_SKIP() << mount.reason();
    // The paths share nothing; the folders are one.
    for (const auto& path : {dir_ / "mnt", dir_ / "mnt" / "inner"})
        expect_overlap_refused(path, *first);
    EXPECT_FALSE(fs::exists(folder() / "inner"));
    EXPECT_EQ(site_ids(), std::vector<std::string>{first->id});
}

TEST_F(ConnectSite, FileInTheWayOfTheFolderFailsWithTheSystemText)
{
    fs::create_directories(dir_ / "My Sync");
    std::ofstream(folder()) << "a file";
    EXPECT_EQ(error_text(connect_site(state(), good_input())), "File exists (os error 17)");
    EXPECT_TRUE(keychain_accounts_for(options_.user).empty());
    EXPECT_TRUE(site_ids().empty());
}

TEST_F(ConnectSite, SiteThatCannotBeStoredTakesItsKeychainItemAlong)
{
    exec("CREATE TRIGGER refuse_sites BEFORE INSERT ON sites BEGIN SELECT RAISE(ABORT, 'sites are read-only'); END;");
    EXPECT_EQ(error_text(connect_site(state(), good_input())), "sites are read-only");
    EXPECT_TRUE(keychain_accounts_for(options_.user).empty());
    // The folders were made before the failure and stay.
    EXPECT_TRUE(fs::is_directory(folder() / "Trash"));
}

TEST_F(ConnectSite, PoisonedLockTakesTheKeychainItemAlong)
{
    {
        auto guard = state().db.lock();
        ASSERT_TRUE(guard.has_value());
        guard->poison();
    }
    EXPECT_EQ(error_text(connect_site(state(), good_input())), "poisoned lock: another task failed inside");
    EXPECT_TRUE(keychain_accounts_for(options_.user).empty());
}

} // namespace
