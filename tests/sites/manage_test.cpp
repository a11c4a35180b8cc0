// The site list, removing a site (rows first, keychain item after, files kept) and the icon
// refresh, against the session's keychain and fake plugins on real sockets.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <gtest/gtest.h>

#include "commands/settings.hpp"
#include "commands/sites.hpp"
#include "credentials/keychain.hpp"
#include "db/events.hpp"
#include "db/media.hpp"
#include "fake_plugin/fake_plugin.hpp"
#include "sites/site_fixture.hpp"
#include "support/result_text.hpp"
#include "support/silent_bus.hpp"

namespace {

namespace fs = std::filesystem;
using ambrel::commands::get_site_settings;
using ambrel::commands::list_sites;
using ambrel::commands::refresh_site_icons;
using ambrel::commands::remove_site;
using ambrel::fake::PluginServer;
using ambrel::models::SiteRecord;
using ambrel::test::error_text;
using ambrel::test::unique_username;

// A complete site made by full_site counts 5 in rows_of, one row in each of five tables, and a
// fully removed one counts 0. Its keychain item lies outside the database and is checked
// separately.
class ManageSites : public ambrel::test::SiteFixture {
protected:
    // A site with a keychain item, a settings row, a media row, a logged event and a queued row.
    SiteRecord full_site(const std::string& username)
    {
        auto site = put_site("https://example.test", std::nullopt, username);
        EXPECT_TRUE(ambrel::credentials::save(site.id, username, "secret").has_value());
        // The first read of the settings is what inserts their row. It takes the database lock
        // itself, so it has to run before the guard below is held.
        EXPECT_TRUE(get_site_settings(state(), site.id).has_value());
        auto guard = state().db.lock();
        EXPECT_TRUE(guard.has_value());
        // The id is built from the site's id, so two full sites in one test get separate media
        // rows.
        ambrel::models::MediaItem item{.id = "item-" + site.id, .site_id = site.id, .filename = "a.jpg",
                                       .sync_status = "synced", .created_at = site.created_at,
                                       .updated_at = site.created_at};
        EXPECT_TRUE(ambrel::db::upsert_media(guard->conn(), item).has_value());
        EXPECT_TRUE(ambrel::db::insert_event(guard->conn(), site.id, item.id, "uploaded", "success", "Uploaded a.jpg",
                                             site.created_at)
                        .has_value());
        // Only the existence of this row matters to the tests, so its times are plain 'x'.
        EXPECT_TRUE(guard->conn()
                        .execute_batch("INSERT INTO sync_queue (id, site_id, action, status, created_at, updated_at) "
                                       "VALUES ('q-" + site.id + "', '" + site.id + "', 'upload', 'queued', 'x', 'x')")
                        .has_value());
        return site;
    }

    // Each entry carries its own key column, so the first query becomes "SELECT COUNT(*) FROM
    // sites WHERE id = '<id>'". count() locks the database on each pass, so the caller must not
    // hold a guard.
    long long rows_of(const std::string& site_id)
    {
        long long total = 0;
        for (const char* table : {"sites WHERE id", "site_settings WHERE site_id", "media_items WHERE site_id",
                                  "sync_events WHERE site_id", "sync_queue WHERE site_id"})
            total += count(std::string("SELECT COUNT(*) FROM ") + table + " = '" + site_id + "'");
        return total;
    }
};

// An empty store is a success with an empty list for both commands, not an error.
TEST_F(ManageSites, EmptyStoreListsAndRefreshesNothing)
{
    EXPECT_EQ(list_sites(state()).value(), std::vector<SiteRecord>{});
    EXPECT_EQ(refresh_site_icons(state()).value(), std::vector<SiteRecord>{});
}

TEST_F(ManageSites, RemovalDeletesRowsAndKeychainItemAndKeepsFiles)
{
    // Both sites share one username on purpose: the removal has to pick the keychain item by site
    // id as well, or the kept site would lose its password too.
    const auto user = unique_username("remove");
    const auto gone = full_site(user);
    const auto kept = full_site(user);
    // put_site records this same "sync" directory as the local root of both sites, so these files
    // belong to the removed site's folder.
    fs::create_directories(dir_ / "sync" / "Trash");
    std::ofstream(dir_ / "sync" / "a.jpg") << "a";
    std::ofstream(dir_ / "sync" / "Trash" / "b.jpg") << "b";
    // Without this check, the count of 0 after the removal could also come from rows that were
    // never written.
    ASSERT_EQ(rows_of(gone.id), 5);

    ASSERT_TRUE(remove_site(state(), gone.id).has_value());
    EXPECT_EQ(rows_of(gone.id), 0);
    // The keychain item goes in the background.
    ASSERT_TRUE(state().background.wait_idle(std::chrono::seconds(20)));
    // This lookup is reliable only after the wait above; before it, the item might still be there.
    EXPECT_EQ(error_text(ambrel::credentials::load(gone.id, user)),
              "Credential store error: No matching credential found");
    // A row here stands for a keychain deletion still to be done, so it has to disappear once the
    // item is gone.
    EXPECT_EQ(count("SELECT COUNT(*) FROM credential_removals"), 0);
    EXPECT_TRUE(fs::exists(dir_ / "sync" / "a.jpg"));
    EXPECT_TRUE(fs::exists(dir_ / "sync" / "Trash" / "b.jpg"));

    // The other site is untouched.
    EXPECT_EQ(rows_of(kept.id), 5);
    // A failed load becomes an empty string, which differs from "secret" and so fails the check
    // without a separate test for the error.
    EXPECT_EQ(ambrel::credentials::load(kept.id, user).value_or(""), "secret");
    EXPECT_EQ(site_ids(), std::vector<std::string>{kept.id});
}

TEST_F(ManageSites, UnknownIdFailsAndMissingKeychainItemIsNoFailure)
{
    const auto user = unique_username("remove");
    const auto kept = full_site(user);
    // The error comes back for an id without a row, and the next line checks that the other site's
    // password survived the attempt.
    EXPECT_EQ(error_text(remove_site(state(), "no-such-site")), "Query returned no rows");
    EXPECT_EQ(ambrel::credentials::load(kept.id, user).value_or(""), "secret");

    // put_site writes only the sites row, so this site has no password to delete, and its removal
    // must still succeed.
    const auto bare = put_site("https://bare.test", std::nullopt, unique_username("bare"));
    EXPECT_TRUE(remove_site(state(), bare.id).has_value());
    EXPECT_EQ(site_ids(), std::vector<std::string>{kept.id});
}

TEST_F(ManageSites, FailedRowDeleteKeepsThePassword)
{
    const auto user = unique_username("remove");
    const auto site = full_site(user);
    // RAISE(ABORT) makes SQLite refuse the delete with this text, which remove_site passes on as
    // its error. The count of 5 below shows that the dependent rows survive together with the
    // site.
    exec("CREATE TRIGGER keep_sites BEFORE DELETE ON sites BEGIN SELECT RAISE(ABORT, 'sites are kept'); END;");
    EXPECT_EQ(error_text(remove_site(state(), site.id)), "sites are kept");
    EXPECT_EQ(rows_of(site.id), 5);
    // A leftover row here would make a later start delete the password of a site that still
    // exists.
    EXPECT_EQ(count("SELECT COUNT(*) FROM credential_removals"), 0);
    EXPECT_EQ(ambrel::credentials::load(site.id, user).value_or(""), "secret");
}

TEST_F(ManageSites, UnaddressableKeychainItemKeepsTheRows)
{
    // The byte 0xff cannot occur in valid UTF-8, so no keychain account can be named for this user
    // and the removal has to fail before it deletes rows.
    const auto site = put_site("https://example.test", std::nullopt, "bad\xff");
    ASSERT_TRUE(get_site_settings(state(), site.id).has_value());
    EXPECT_EQ(error_text(remove_site(state(), site.id)),
              "Credential store error: the account name is not valid UTF-8 text");
    // The two rows are the site itself and the settings row made by the read above.
    EXPECT_EQ(rows_of(site.id), 2);
    // The store is still usable afterwards.
    EXPECT_EQ(list_sites(state()).value().size(), 1u);
}

// A keychain that is gone, or frozen (a bus that never answers): the removal answers without
// waiting for it, and the password it may still hold is reported on standard error.
// Each case runs in a fresh process, whose session bus is the one given.
TEST_F(ManageSites, RemovalDoesNotWaitForAKeychainThatIsGoneOrFrozen)
{
    // In this style the child runs the test again from its start up to the EXPECT_EXIT, rather
    // than going on from a fork of a process that may already have threads. The fixture, the
    // silent bus and its address are therefore the child's own.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ambrel::test::SilentBus frozen(dir_ / "frozen.sock");
    // If the socket did not listen, the frozen case would turn into a second case of a bus that is
    // gone.
    ASSERT_TRUE(frozen.listening());
    for (const std::string& bus : {std::string("unix:path=/nonexistent/ambrel-bus"), frozen.address()}) {
        SCOPED_TRACE(bus);
        // The variable is set in the child only, and before remove_site can reach for the
        // keychain. Exit code 0 needs all four conditions. With the frozen bus, wait_idle(0) must
        // return false, as the call is still pending; with the missing bus the work may already
        // have failed, so that check is skipped. The wait of up to a minute lets the report reach
        // standard error before the exit, where the pattern expects the site's id and username as
        // the account.
        EXPECT_EXIT(
            {
                ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
                const auto site = put_site("https://example.test", std::nullopt, unique_username("frozen"));
                const bool removed = remove_site(state(), site.id).has_value();
                // The frozen keychain holds its call until the call's own time limit: the removal
                // has answered while that call still waits.
                const bool at_once = bus != frozen.address() || !state().background.wait_idle(std::chrono::milliseconds(0));
                const bool rows_gone = rows_of(site.id) == 0;
                const bool reported = state().background.wait_idle(std::chrono::minutes(1));
                std::exit(removed && at_once && rows_gone && reported ? 0 : 1);
            },
            ::testing::ExitedWithCode(0),
            "the password of the removed site \"Site\" stays in the keychain \\(account [0-9a-f-]+:frozen-[^)]*\\): "
            "Credential store error: ");
    }
}

// Remove, then quit before the keychain has answered (its bus is frozen): the item is remembered
// and deleted by the next start, each in a fresh process ended as the window ends.
TEST_F(ManageSites, RemovalThenQuitLeavesNoPasswordAfterTheNextStart)
{
    ambrel::test::SilentBus frozen(dir_ / "frozen.sock");
    ASSERT_TRUE(frozen.listening());
    // This process keeps the real session bus, so it can store the password here and look it up
    // after each run of the probe.
    const auto user = unique_username("quit");
    const auto site = full_site(user);
    const std::string probe = std::string(AMBREL_SITE_REMOVAL_PROBE) + " ";
    // The quotes keep the path one shell word. It is the directory that SetUp opened, so the probe
    // works on the same database as the fixture.
    const std::string data = "'" + (dir_ / "data").string() + "'";

    // The assignment before the command gives the frozen bus to this one process only. The result
    // is 0 only if the probe reported success, which means the removal was accepted although the
    // keychain had not answered.
    ASSERT_EQ(std::system(("DBUS_SESSION_BUS_ADDRESS='" + frozen.address() + "' " + probe + "remove " + data + " " +
                           site.id + " >/dev/null 2>&1")
                              .c_str()),
              0);
    // After the quit the rows are gone and the password remains, with one row remembering that it
    // still has to be deleted.
    EXPECT_EQ(rows_of(site.id), 0);
    EXPECT_EQ(ambrel::credentials::load(site.id, user).value_or(""), "secret");
    EXPECT_EQ(count("SELECT COUNT(*) FROM credential_removals"), 1);

    // This run uses the normal bus and ends only after its background work has, so the keychain
    // can be checked as soon as the command returns.
    ASSERT_EQ(std::system((probe + "start " + data + " >/dev/null 2>&1").c_str()), 0);
    EXPECT_EQ(error_text(ambrel::credentials::load(site.id, user)),
              "Credential store error: No matching credential found");
    EXPECT_EQ(count("SELECT COUNT(*) FROM credential_removals"), 0);
}

// An empty string in reported means that the plugin answers but the test sets no icon for it. The
// flag changed tells whether the refresh must give the site a new updated_at.
struct IconCase {
    const char* name;
    std::optional<std::string> reported; // none: the plugin cannot be reached
    std::optional<std::string> stored;
    std::optional<std::string> expected;
    bool changed;
};

TEST_F(ManageSites, IconRefreshStoresOnlyChangedIcons)
{
    const IconCase cases[] = {
        {"new icon", "https://a.test/icon.png", std::nullopt, "https://a.test/icon.png", true},
        {"blank clears", " \t ", "https://b.test/old.png", std::nullopt, true},
        {"absent clears", std::string(), "https://b.test/old.png", std::nullopt, true},
        {"unreachable keeps", std::nullopt, "https://c.test/icon.png", "https://c.test/icon.png", false},
        {"blanks around are the same", " https://d.test/i.png ", "https://d.test/i.png", "https://d.test/i.png", false},
        {"letter case differs", "https://E.test/i.png", "https://e.test/i.png", "https://E.test/i.png", true},
        {"both none", std::string(), std::nullopt, std::nullopt, false},
    };
    // The servers have to outlive the refresh and the count of their requests at the end.
    std::vector<std::unique_ptr<PluginServer>> servers;
    std::vector<SiteRecord> sites;
    for (const auto& c : cases) {
        std::string url = "http://127.0.0.1:1";  // nothing listens there
        if (c.reported) {
            ambrel::fake::Options options;
            if (!c.reported->empty())
                options.site_icon_url = c.reported;
            servers.push_back(std::make_unique<PluginServer>(options));
            EXPECT_TRUE(servers.back()->start());
            url = servers.back()->base_url();
        }
        // One site is added per case and in the same order, so sites[i] belongs to cases[i] below.
        sites.push_back(put_site(url, c.stored));
    }

    const auto answered = refresh_site_icons(state());
    ASSERT_TRUE(answered.has_value()) << answered.error();
    // Unchanged and unreachable sites are in the answer too, so one dead plugin neither fails the
    // refresh nor drops its site.
    ASSERT_EQ(answered->size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        // The match goes by id, so the test does not depend on the order of the answer.
        const auto it = std::find_if(answered->begin(), answered->end(),
                                     [&](const SiteRecord& s) { return s.id == sites[i].id; });
        ASSERT_NE(it, answered->end());
        EXPECT_EQ(it->site_icon_url, cases[i].expected);
        // put_site stamps a fixed time in 2020, so any write of the current time shows as a
        // difference.
        EXPECT_EQ(it->updated_at != sites[i].updated_at, cases[i].changed);
        // Nothing else of the site changes.
        auto expected = sites[i];
        // The two fields checked above are copied over, so the comparison of whole records covers
        // all the others.
        expected.site_icon_url = it->site_icon_url;
        expected.updated_at = it->updated_at;
        EXPECT_EQ(*it, expected);
    }
    // Each of the six reachable plugins is asked exactly once.
    for (const auto& server : servers)
        EXPECT_EQ(server->requests().size(), 1u);
}

TEST_F(ManageSites, SiteRemovedDuringIconRefreshStaysRemoved)
{
    // A plugin whose status request removes the site before it answers with a new icon.
    httplib::Server plugin;
    // The connection closes after one answer, so stopping the server does not have to wait for an
    // idle one.
    plugin.set_keep_alive_max_count(1);
    std::string doomed;
    plugin.Get("/wp-json/ambrel/v1/status", [&](const httplib::Request&, httplib::Response& response) {
        // This runs on a server thread while the refresh waits for the answer. It can finish only
        // if the refresh does not hold the database lock during its request.
        EXPECT_TRUE(remove_site(state(), doomed).has_value());
        response.set_content(R"({"site_name":"S","site_url":"u","site_icon_url":"https://x.test/new.png",)"
                             R"("plugin_version":"1","wordpress_version":"6","max_upload_size":1,)"
                             R"("supports_replace":true,"supports_delete":true})",
                             "application/json");
    });
    const int port = plugin.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    // The socket already listens: a request waits in its queue until the loop runs.
    std::thread serving([&] { plugin.listen_after_bind(); });

    // The site needs the port, so the id is filled in only now, still before the refresh sends the
    // request whose handler reads it.
    doomed = put_site("http://127.0.0.1:" + std::to_string(port)).id;
    const auto answered = refresh_site_icons(state());
    // The thread is joined before the assertions, because an ASSERT that returned early would
    // destroy a joinable thread and end the program.
    plugin.stop();
    serving.join();

    ASSERT_TRUE(answered.has_value()) << answered.error();
    // The late answer must neither report the removed site nor write it back into the store.
    EXPECT_TRUE(answered->empty());
    EXPECT_TRUE(site_ids().empty());
}

} // namespace
