// The whole command table, and the site commands served through command_handler with JSON
// arguments as the page sends them.

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "app/command_table.hpp"
#include "credentials/keychain.hpp"
#include "db/media.hpp"
#include "fake_plugin/fake_plugin.hpp"
#include "sites/site_fixture.hpp"

namespace {

using ambrel::app::Mode;
using nlohmann::json;

// Pins the command table's names and modes, then drives the site commands by name through the
// handler, the way the page does. The fixture's send() turns the reply callback into a wait, so a
// test reads as a plain sequence whether a command is sync or async. Replies are compared mostly
// as raw JSON text, which also fixes key order and formatting. The first handler test walks one
// site through connecting, settings, listing and removal, each step relying on the one before; the
// second puts a site and a media item straight into storage.
TEST(CommandTable, HoldsEveryCommandWithItsMode)
{
    const std::pair<const char*, Mode> expected[] = {
        {"list_sites", Mode::sync},
        {"remove_site", Mode::sync},
        {"get_site_settings", Mode::sync},
        {"update_site_settings", Mode::sync},
        {"connect_site", Mode::async},
        {"refresh_site_icons", Mode::async},
        {"list_media", Mode::async}, // a large library is read off the window's thread
        {"list_events", Mode::sync},
        {"scan_local_folder", Mode::async},
        {"ignore_media_difference", Mode::sync},
        {"unignore_media_difference", Mode::sync},
        {"delete_local_copy", Mode::sync},
        {"import_files", Mode::async},
        {"refresh_remote_media", Mode::async},
        {"upload_media", Mode::async},
        {"upload_pending", Mode::async},
        {"download_media", Mode::async},
        {"download_pending", Mode::async},
        {"replace_remote", Mode::async},
        {"update_metadata", Mode::async},
        {"delete_remote", Mode::async},
        {"restore_remote", Mode::async},
        {"delete_permanently_remote", Mode::async},
    };
    for (const auto& [name, mode] : expected) {
        const auto* command = ambrel::app::find_command(name);
        // Asserted rather than expected, because the mode is read through this pointer on the next
        // line.
        ASSERT_NE(command, nullptr) << name;
        EXPECT_EQ(command->mode, mode) << name;
    }
    // The names above are all different and each was found, so an equal size means the table holds
    // no further command. A new command has to be added here as well.
    EXPECT_EQ(ambrel::app::command_table().size(), std::size(expected));
}

class SiteCommandsThroughTheHandler : public ambrel::test::SiteFixture {
protected:
    // The one reply to a request, waited for; a request the handler does not take fails.
    ambrel::shell::Reply send(const std::string& name, json args)
    {
        // A promise can only be moved, while the callback may need to be copied. Sharing it also
        // keeps it alive for as long as any copy of the callback exists. A second reply would make
        // set_value throw.
        auto promise = std::make_shared<std::promise<ambrel::shell::Reply>>();
        auto reply = promise->get_future();
        ambrel::shell::CommandRequest request{name, std::move(args),
                                              [promise](ambrel::shell::Reply r) { promise->set_value(std::move(r)); }};
        // EXPECT is used because the ASSERT macros return without a value and so do not compile in
        // a function that returns a Reply.
        EXPECT_TRUE(ambrel::app::command_handler(state(), request)) << name;
        EXPECT_EQ(reply.wait_for(std::chrono::seconds(30)), std::future_status::ready) << name;
        return reply.get();
    }
};

TEST_F(SiteCommandsThroughTheHandler, ConnectSettingsListAndRemove)
{
    ambrel::fake::Options options;
    // Set before the server is built from these options, so that the server and the request below
    // agree on the user.
    options.user = ambrel::test::unique_username("bridge");
    ambrel::fake::PluginServer server(options);
    ASSERT_TRUE(server.start());

    const auto connected = send("connect_site", {{"input",
                                                  {{"site_url", server.base_url()},
                                                   {"username", options.user},
                                                   {"application_password", options.password},
                                                   {"local_root", (dir_ / "sync").string()}}}});
    ASSERT_TRUE(connected.has_value()) << connected.error();
    const auto site = json::parse(*connected);
    const auto id = site.at("id").get<std::string>();
    // Keys in the record's declared order.
    std::vector<std::string> keys;
    // Plain json sorts its keys, which would put created_at first whatever the reply said.
    // ordered_json keeps them as they stand in the text.
    const auto ordered = nlohmann::ordered_json::parse(*connected);
    for (const auto& item : ordered.items())
        keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "url", "local_root", "username", "site_icon_url",
                                              "created_at", "updated_at"}));
    EXPECT_EQ(site.at("username"), options.user);

    const auto settings = send("update_site_settings",
                               {{"siteId", id},
                                {"input",
                                 {{"auto_sync_mode", "pull"},
                                  {"local_delete_behavior", "ask"},
                                  {"remote_delete_behavior", "keep_local"},
                                  {"remote_refresh_interval_seconds", 30}}}});
    ASSERT_TRUE(settings.has_value()) << settings.error();
    // The stored settings must read back as the very text the update returned, not merely as equal
    // values.
    EXPECT_EQ(send("get_site_settings", {{"siteId", id}}).value(), *settings);
    EXPECT_EQ(json::parse(*settings).at("remote_refresh_interval_seconds"), 30);

    // An update has to carry the whole record: with only auto_sync_mode given, the arguments are
    // refused before anything is changed. rfind from position 0 returns 0 only when the text
    // starts with the prefix, which leaves the parser's own wording after it open.
    EXPECT_EQ(send("update_site_settings", {{"siteId", id}, {"input", {{"auto_sync_mode", "pull"}}}}).error().rfind(
                  "invalid args `input` for command `update_site_settings`: ", 0),
              0u);
    // The list must repeat the record exactly as connect_site returned it, wrapped in an array.
    EXPECT_EQ(send("list_sites", json::object()).value(), "[" + *connected + "]");
    EXPECT_EQ(send("refresh_site_icons", json::object()).value(), "[" + *connected + "]");
    // A command with nothing to return answers with the JSON text null, not with an empty reply.
    EXPECT_EQ(send("remove_site", {{"siteId", id}}).value(), "null");
    EXPECT_EQ(send("list_sites", json::object()).value(), "[]");
    // Removing the same site again is an error rather than a silent success.
    EXPECT_EQ(send("remove_site", {{"siteId", id}}).error(), "Query returned no rows");
}

TEST_F(SiteCommandsThroughTheHandler, ReplaceWithoutAllowConversionCountsAsRefused)
{
    // A GIF attachment and a PNG replacement: refused without permission, not convertible with it.
    const auto user = ambrel::test::unique_username("replace");
    // No fake server is started for this site, so the expected refusals have to come without any
    // answer from WordPress.
    const auto site = put_site("http://127.0.0.1:1", std::nullopt, user);
    std::filesystem::create_directories(site.local_root);
    // With a password stored, a missing keychain item cannot be the reason a command fails.
    ASSERT_TRUE(ambrel::credentials::save(site.id, user, "secret").has_value());
    {
        // The guard lives only to the end of this block. The commands sent below work on the same
        // state while this thread waits for them, so the lock must be released first.
        auto guard = state().db.lock();
        ASSERT_TRUE(guard.has_value());
        // The extension of this filename is what the replacement is measured against, and it is
        // the .gif named in the expected message.
        ambrel::models::MediaItem item{.id = "item", .site_id = site.id, .wp_attachment_id = 7,
                                       .filename = "anim.gif", .sync_status = "synced",
                                       .created_at = site.created_at, .updated_at = site.created_at};
        ASSERT_TRUE(ambrel::db::upsert_media(guard->conn(), item).has_value());
    }
    const std::string keep_extension = "Replacement must keep the same file extension to preserve existing WordPress "
                                       "post URLs. Approve conversion to .gif or add this as new media instead.";
    // A missing, null or false allowConversion must all count as no permission. Only true gets
    // past the extension check, and then fails on the conversion itself.
    const std::pair<json, std::string> cases[] = {
        {json::object(), keep_extension},
        {{{"allowConversion", nullptr}}, keep_extension},
        {{{"allowConversion", false}}, keep_extension},
        {{{"allowConversion", true}}, "This image format cannot be converted automatically."},
    };
    for (const auto& [extra, expected] : cases) {
        SCOPED_TRACE(extra.dump());
        // Built anew in each round, so that a value of allowConversion from one case cannot carry
        // over into the next.
        json args = {{"siteId", site.id}, {"mediaItemId", "item"}, {"replacementPath", (dir_ / "new.png").string()}};
        // Merges the case's keys into the top level. For the empty object nothing is added, so the
        // key is really absent from the request.
        args.update(extra);
        EXPECT_EQ(send("replace_remote", args).error(), expected);
    }
}

} // namespace
