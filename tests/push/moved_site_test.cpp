// A site that moves while files wait to go to it: its address answers an upload or a
// replacement with a redirect that the change does not follow. That redirect is WordPress's
// answer, and nothing was stored: the failure names it at once, nothing is held back as a lost
// answer, and once the site answers again the file goes exactly once.

#include "commands/replace.hpp"
#include "commands/scan.hpp"
#include "commands/upload.hpp"
#include "push/push_fixture.hpp"
#include "support/result_text.hpp"
#include "wp/answer.hpp"

namespace ambrel::test {
namespace {

using namespace commands;

struct MovedCase {
    const char* name;
    bool replacement; // the photo waits as "pending_replace", else as "pending_upload"
    bool single;      // the page's own command for the item, else the push pulse (upload_pending)
    bool unfollowable; // the redirect names an address no request goes to, else another port
};

class MovedSite : public PushTest, public ::testing::WithParamInterface<MovedCase> {
protected:
    // The push's failure text, or "(succeeded)".
    std::string push()
    {
        const auto& c = GetParam();
        if (!c.single)
            return error_text(upload_pending(*state, site.id));
        if (c.replacement)
            return error_text(replace_remote(*state, site.id, "photo", (root / "photo.jpg").string(), true));
        return error_text(upload_media(*state, site.id, "photo"));
    }

    std::optional<db::InFlightPush> in_flight()
    {
        auto guard = lock();
        auto push = db::in_flight_push(guard.conn(), site.id, "photo");
        EXPECT_TRUE(push.has_value()) << push.error();
        return push.value_or(std::nullopt);
    }

    // The changes WordPress took: requests to `path` it answered with success.
    std::size_t carried_out(const std::string& path)
    {
        std::size_t count = 0;
        for (const auto& request : requests_to("POST", path))
            count += request.response_status >= 200 && request.response_status <= 299;
        return count;
    }
};

TEST_P(MovedSite, SaysSoAtOnceAndSendsTheFileOnceItIsBack)
{
    const auto& c = GetParam();
    fake::PluginServer other; // the same account, at another port
    ASSERT_TRUE(other.start());
    std::string path = plugin_path("/media");
    std::optional<std::int64_t> attachment;
    if (c.replacement) {
        attachment = synced_pair("photo", "photo.jpg", "old bytes").wp_attachment_id;
        write_file(root / "photo.jpg", "new bytes");
        ASSERT_TRUE(scan_local_folder(*state, site.id).has_value());
        ASSERT_EQ(row("photo").sync_status, "pending_replace");
        path = plugin_path("/media/" + std::to_string(*attachment) + "/replace");
    } else {
        write_file(root / "photo.jpg", "new bytes");
        store(item("photo", root / "photo.jpg", "pending_upload"));
    }
    const auto events_before = events();
    const std::string away = c.unfollowable ? "gopher://127.0.0.1/" : other.plugin_url(path.substr(plugin_path("").size()));
    server.add_rule({.method = "POST", .path = path, .status = 302, .location = away});

    for (int pulse = 0; pulse < 2; ++pulse) {
        SCOPED_TRACE(pulse);
        EXPECT_EQ(push(), c.unfollowable ? "error following redirect for url (" + away + ")"
                                         : wp::moved_site_message(site.url, other.base_url()));
        EXPECT_EQ(in_flight(), std::nullopt);
        EXPECT_EQ(row("photo").sync_status, c.replacement ? "pending_replace" : "pending_upload");
        EXPECT_EQ(events(), events_before);
    }
    EXPECT_TRUE(other.requests().empty()); // neither the file nor the password went there
    EXPECT_EQ(carried_out(path), 0u);
    if (c.replacement)
        EXPECT_EQ(server.attachment(*attachment)->bytes, "old bytes");
    else
        EXPECT_TRUE(server.attachments().empty());

    server.clear_rules(); // the site answers at its address again
    ASSERT_EQ(push(), "(succeeded)");
    ASSERT_TRUE(upload_pending(*state, site.id).has_value()); // the next pulse has nothing to do

    EXPECT_EQ(carried_out(path), 1u);
    const auto attachments = server.attachments();
    ASSERT_EQ(attachments.size(), 1u);
    EXPECT_EQ(attachments[0].bytes, "new bytes");
    const auto stored = row("photo");
    EXPECT_EQ(stored.wp_attachment_id, attachments[0].id);
    EXPECT_EQ(stored.sync_status, "synced");
    EXPECT_EQ(in_flight(), std::nullopt);
    EXPECT_EQ(files_in(root), std::vector<std::string>{"photo.jpg"});
    auto expected = events_before;
    expected.push_back(c.replacement ? "local_replaced: Replaced photo.jpg using photo.jpg" : "uploaded: Uploaded photo.jpg");
    std::ranges::sort(expected);
    EXPECT_EQ(events(), expected);
    EXPECT_TRUE(other.requests().empty());
    state.reset(); // its idle connections close before `other` stops
}

INSTANTIATE_TEST_SUITE_P(Roads, MovedSite,
                         ::testing::Values(MovedCase{"upload_pulse", false, false, false},
                                           MovedCase{"upload_media", false, true, false},
                                           MovedCase{"replacement_pulse", true, false, false},
                                           MovedCase{"replace_remote", true, true, false},
                                           MovedCase{"upload_pulse_unfollowable", false, false, true},
                                           MovedCase{"replacement_pulse_unfollowable", true, false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace ambrel::test
