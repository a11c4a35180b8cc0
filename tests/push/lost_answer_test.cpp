// Requests that WordPress carried out but whose answer never arrived (the fake drops the
// connection once it has stored the upload or the replacement): the next push or refresh finds
// what was done and does not do it again.

#include <map>

#include "commands/download.hpp"
#include "commands/refresh.hpp"
#include "commands/scan.hpp"
#include "commands/upload.hpp"
#include "push/push_fixture.hpp"

namespace ambrel::test {
namespace {

using namespace commands;

struct LostCase {
    const char* name;
    bool refresh_next; // a refresh comes next, else a push
    bool hashes;       // the plugin reports hashes
};

class LostUploadAnswer : public PushTest, public ::testing::WithParamInterface<LostCase> {};

TEST_P(LostUploadAnswer, IsFoundNotUploadedAgain)
{
    server.set_report_hashes(GetParam().hashes);
    write_file(root / "photo.jpg", "photo bytes");
    store(item("photo", root / "photo.jpg", "pending_upload"));
    server.drop_answers("POST", plugin_path("/media"));

    EXPECT_FALSE(upload_pending(*state, site.id).has_value()); // carried out, never answered
    ASSERT_EQ(server.attachments().size(), 1u);

    if (GetParam().refresh_next)
        ASSERT_TRUE(refresh_remote_media(*state, site.id).has_value());
    for (int pulse = 0; pulse < 2; ++pulse) {
        const auto pushed = upload_pending(*state, site.id);
        ASSERT_TRUE(pushed.has_value()) << pushed.error();
        ASSERT_TRUE(scan_local_folder(*state, site.id).has_value());
    }

    const auto attachments = server.attachments();
    ASSERT_EQ(attachments.size(), 1u);
    EXPECT_EQ(requests_to("POST", plugin_path("/media")).size(), 1u);
    EXPECT_EQ(files_in(root), std::vector<std::string>{"photo.jpg"});
    const auto items = rows();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].id, "photo");
    EXPECT_EQ(items[0].wp_attachment_id, attachments[0].id);
}

INSTANTIATE_TEST_SUITE_P(Next, LostUploadAnswer,
                         ::testing::Values(LostCase{"push", false, true}, LostCase{"refresh", true, true},
                                           LostCase{"push_without_hashes", false, false},
                                           LostCase{"refresh_without_hashes", true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A proxy gave up on the upload (504) while WordPress went on storing it: it is not sent again
// while WordPress may still be at work, is linked once it appears, and is sent again only when it
// has not appeared by the end of the wait.
TEST_F(PushTest, AnUploadLostWhileWordPressWorksIsNotSentAgainMeanwhile)
{
    const auto row = [this](const std::string& id) {
        for (auto& item : rows())
            if (item.id == id)
                return item;
        ADD_FAILURE() << "no row " << id;
        return models::MediaItem{};
    };
    for (const bool appears : {true, false}) {
        SCOPED_TRACE(appears ? "stored late" : "never stored");
        const std::string name = appears ? "late.jpg" : "never.jpg";
        write_file(root / name, "bytes of " + name);
        store(item(name, root / name, "pending_upload"));
        server.clear_requests();
        server.add_rule({.method = "POST", .path = plugin_path("/media"), .status = 504, .times = 1});
        state->lost_upload_wait = std::chrono::minutes(10);
        EXPECT_FALSE(upload_pending(*state, site.id).has_value());
        ASSERT_TRUE(upload_pending(*state, site.id).has_value());
        const auto single = upload_media(*state, site.id, name);
        ASSERT_FALSE(single.has_value());
        EXPECT_NE(single.error().find("may still be storing it"), std::string::npos) << single.error();
        EXPECT_EQ(requests_to("POST", plugin_path("/media")).size(), 1u);

        if (appears) {
            const auto late = server.add("2026/12/" + name, "bytes of " + name);
            ASSERT_TRUE(refresh_remote_media(*state, site.id).has_value());
            ASSERT_TRUE(upload_pending(*state, site.id).has_value());
            EXPECT_EQ(row(name).wp_attachment_id, late.id);
        } else {
            state->lost_upload_wait = std::chrono::milliseconds(0);
            ASSERT_TRUE(upload_pending(*state, site.id).has_value());
            EXPECT_TRUE(row(name).wp_attachment_id.has_value());
            EXPECT_EQ(requests_to("POST", plugin_path("/media")).size(), 2u);
        }
    }
    std::map<std::string, int> held;
    for (const auto& attachment : server.attachments())
        ++held[attachment.bytes];
    EXPECT_EQ(held, (std::map<std::string, int>{{"bytes of late.jpg", 1}, {"bytes of never.jpg", 1}}));
}

// After the answer was lost, the listings hold another attachment twice in place of the one the
// upload stored: they are not whole, so the upload is neither found in them nor sent again,
// however long ago it was lost, until a whole listing holds it and links it.
TEST_F(PushTest, ALostUploadIsNotSentAgainAfterListingsThatAreNotWhole)
{
    const auto other = server.add("2026/12/other.jpg", "other bytes");
    write_file(root / "photo.jpg", "photo bytes");
    store(item("photo", root / "photo.jpg", "pending_upload"));
    server.drop_answers("POST", plugin_path("/media"));
    EXPECT_FALSE(upload_pending(*state, site.id).has_value()); // carried out, never answered
    ASSERT_EQ(server.attachments().size(), 2u);
    const auto stored = server.attachments().back().id;
    server.repeat_in_listing(other.id, stored);
    state->lost_upload_wait = std::chrono::milliseconds(0); // the wait is over

    for (int pulse = 0; pulse < 3; ++pulse) {
        const auto pushed = upload_pending(*state, site.id);
        ASSERT_TRUE(pushed.has_value()) << pushed.error();
        ASSERT_TRUE(refresh_remote_media(*state, site.id).has_value());
    }
    // No refresh settles it while no listing is whole: the advice is to try again later.
    const auto single = upload_media(*state, site.id, "photo");
    ASSERT_FALSE(single.has_value());
    EXPECT_EQ(single.error(),
              "The last upload of photo.jpg got no answer, and WordPress's library could not be read whole since, so "
              "it is not known whether the file arrived. Each try reads the library again: once a whole reading "
              "holds the file it is linked, and once one does not it is sent again. Try again later.");
    EXPECT_EQ(requests_to("POST", plugin_path("/media")).size(), 1u);
    EXPECT_EQ(server.attachments().size(), 2u);
    EXPECT_FALSE(row("photo").wp_attachment_id);

    server.repeat_in_listing(0, 0);
    const auto again = upload_media(*state, site.id, "photo"); // later, as the advice says
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_EQ(again->wp_attachment_id, stored);
    const auto pushed = upload_pending(*state, site.id);
    ASSERT_TRUE(pushed.has_value()) << pushed.error();
    EXPECT_EQ(requests_to("POST", plugin_path("/media")).size(), 1u);
    EXPECT_EQ(server.attachments().size(), 2u);
    EXPECT_EQ(row("photo").wp_attachment_id, stored);
    EXPECT_EQ(files_in(root), std::vector<std::string>{"photo.jpg"});
    EXPECT_EQ(rows().size(), 2u); // the photo, and the other attachment waiting for its download
}

TEST_F(PushTest, AnUploadWordPressRefusedIsSentAgainWithoutALook)
{
    write_file(root / "photo.jpg", "photo bytes");
    store(item("photo", root / "photo.jpg", "pending_upload"));
    server.add_rule({.method = "POST", .path = plugin_path("/media"), .status = 413, .times = 1});
    EXPECT_FALSE(upload_pending(*state, site.id).has_value());

    ASSERT_TRUE(upload_pending(*state, site.id).has_value());
    EXPECT_EQ(server.attachments().size(), 1u);
    EXPECT_TRUE(requests_to("GET", plugin_path("/media")).empty()); // nothing to look for
}

TEST_F(PushTest, ALostReplacementAnswerIsCheckedNotSentAgain)
{
    auto synced = synced_pair("photo", "photo.jpg", "old bytes");
    write_file(root / "photo.jpg", "new bytes");
    ASSERT_TRUE(scan_local_folder(*state, site.id).has_value());
    ASSERT_EQ(row("photo").sync_status, "pending_replace");
    const std::string replace_path = plugin_path("/media/" + std::to_string(*synced.wp_attachment_id) + "/replace");
    server.drop_answers("POST", replace_path);

    EXPECT_FALSE(upload_pending(*state, site.id).has_value());
    EXPECT_EQ(server.attachment(*synced.wp_attachment_id)->bytes, "new bytes");

    const auto pushed = upload_pending(*state, site.id);
    ASSERT_TRUE(pushed.has_value()) << pushed.error();
    EXPECT_EQ(requests_to("POST", replace_path).size(), 1u);
    EXPECT_EQ(row("photo").sync_status, "synced");
    EXPECT_EQ(row("photo").remote_hash, hash_of(root / "photo.jpg"));

    // Edited again: the settled replacement does not hold the next one back.
    write_file(root / "photo.jpg", "newer bytes");
    ASSERT_TRUE(scan_local_folder(*state, site.id).has_value());
    ASSERT_TRUE(upload_pending(*state, site.id).has_value());
    EXPECT_EQ(server.attachment(*synced.wp_attachment_id)->bytes, "newer bytes");
    EXPECT_EQ(row("photo").sync_status, "synced");
}

TEST_F(PushTest, AnAttachmentIdHandedOutAgainTakesNoOtherItemsRowOrFile)
{
    // Two files with the same bytes. WordPress answers the second upload with the id it gave the
    // first within the same second: the first item's row and file were there before the second
    // upload began, so they are not a concurrent refresh's to take over.
    write_file(root / "a.jpg", "same bytes");
    write_file(root / "b.jpg", "same bytes");
    store(item("a", root / "a.jpg", "pending_upload"));
    store(item("b", root / "b.jpg", "pending_upload"));
    const auto first = upload_media(*state, site.id, "a");
    ASSERT_TRUE(first.has_value()) << first.error();
    server.set_next_id(*first->wp_attachment_id);

    EXPECT_FALSE(upload_media(*state, site.id, "b").has_value()); // the id is the first item's
    EXPECT_EQ(row("a").wp_attachment_id, first->wp_attachment_id);
    EXPECT_EQ(read_file(*row("a").local_path), "same bytes");
    EXPECT_EQ(read_file(root / "b.jpg"), "same bytes");
    EXPECT_EQ(rows().size(), 2u);
}

} // namespace
} // namespace ambrel::test
