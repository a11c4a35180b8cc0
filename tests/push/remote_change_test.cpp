// Metadata, trash, restore and permanent delete against the fake plugin, each with its guards
// and with the local side following WordPress's answer.

#include <nlohmann/json.hpp>

#include "commands/metadata.hpp"
#include "commands/trash.hpp"
#include "push/push_fixture.hpp"
#include "support/result_text.hpp"

namespace ambrel::test {
namespace {

using namespace commands;

// Works in two rounds: the fake first handles the PATCH itself, then a canned answer differs from
// what was sent. A client that stored its own input instead of WordPress's answer would pass the
// first round and fail the second.
TEST_F(PushTest, MetadataRoundTripKeepsThePluginsTexts)
{
    const auto photo = synced_pair("photo", "photo.jpg", "bytes");
    const std::string id = std::to_string(*photo.wp_attachment_id);

    const auto stored = update_metadata(*state, site.id, "photo", {"A dog", "On the beach", ""});
    ASSERT_TRUE(stored.has_value()) << stored.error();
    EXPECT_EQ(stored->alt_text, "A dog");
    EXPECT_EQ(stored->caption, "On the beach");
    EXPECT_EQ(stored->sync_status, "synced");
    // Compares every field of the returned item with the row read back from the database, so a
    // result that was returned but not stored fails here.
    EXPECT_EQ(row("photo"), *stored);
    const auto sent = requests_to("PATCH", plugin_path("/media/" + id));
    ASSERT_EQ(sent.size(), 1u);
    // The exact text matters: the empty description is sent as "" and not left out, so clearing a
    // field reaches WordPress too.
    EXPECT_EQ(sent[0].body, R"({"alt_text":"A dog","caption":"On the beach","description":""})");
    EXPECT_TRUE(events().empty()) << "metadata updates are not in the activity log";

    // WordPress filters what it was sent: the stored item carries WordPress's texts.
    auto answer = nlohmann::json::parse(server.item_json(*photo.wp_attachment_id));
    // Only the alt text is altered. The rest stays the fake's own JSON for this attachment, so the
    // answer is still a complete item.
    answer["alt_text"] = "A dog (filtered)";
    server.add_rule({.method = "PATCH", .path = plugin_path("/media/" + id), .status = 200, .body = answer.dump(),
                     .content_type = "application/json"});
    // The input has spaces around it and the answer says "(filtered)", so neither the raw nor a
    // trimmed input can pass for the expected text.
    const auto filtered = update_metadata(*state, site.id, "photo", {"  A dog  ", "", ""});
    ASSERT_TRUE(filtered.has_value()) << filtered.error();
    EXPECT_EQ(filtered->alt_text, "A dog (filtered)");
}

TEST_F(PushTest, EveryAttachmentCommandRefusesAnUnlinkedItem)
{
    write_file(root / "local.jpg", "x");
    // Already "trashed", so that permanent delete cannot refuse because of the status, which has a
    // message of its own. The missing link is then the one reason left for all four commands.
    auto local = item("local", root / "local.jpg", "trashed");
    store(local);
    const std::string message = "This item is not linked to a WordPress attachment.";
    EXPECT_EQ(error_text(update_metadata(*state, site.id, "local", {"a", "b", "c"})), message);
    EXPECT_EQ(error_text(delete_remote(*state, site.id, "local")), message);
    EXPECT_EQ(error_text(restore_remote(*state, site.id, "local")), message);
    EXPECT_EQ(error_text(delete_permanently_remote(*state, site.id, "local")), message);
    // The refusals are decided locally: nothing was sent, and the row below is the same as before
    // in every field.
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(row("local"), local);
}

TEST_F(PushTest, TrashMovesTheLocalCopyIntoTrash)
{
    const auto photo = synced_pair("photo", "photo.jpg", "bytes");
    const auto stored = delete_remote(*state, site.id, "photo");
    // An ASSERT and not an EXPECT, because the lines below dereference the result, which is
    // undefined when it holds an error.
    ASSERT_TRUE(stored.has_value()) << stored.error();
    EXPECT_EQ(stored->sync_status, "trashed");
    EXPECT_EQ(stored->local_path, (root / "Trash" / "photo.jpg").string());
    EXPECT_EQ(read_file(root / "Trash" / "photo.jpg"), "bytes");
    EXPECT_FALSE(fs::exists(root / "photo.jpg"));
    EXPECT_EQ(server.attachment(*photo.wp_attachment_id)->status, "trash");
    // The fake serves the public files under /uploads/, so a GET there would mean the file was
    // downloaded although it could simply be moved.
    EXPECT_TRUE(requests_to("GET", "/uploads/").empty()) << "a local copy needs no mirror";
    EXPECT_EQ(events(), std::vector<std::string>{"remote_trashed: Moved photo.jpg to trash"});
}

// With the local file gone, the copy for Trash has to be fetched from the attachment's URL instead
// of being moved.
TEST_F(PushTest, TrashMirrorsAMissingLocalCopy)
{
    synced_pair("photo", "photo.jpg", "bytes");
    fs::remove(root / "photo.jpg");
    // Occupies the obvious name in Trash, so the mirror has to become photo-1.jpg and must leave
    // these bytes alone.
    write_file(root / "Trash" / "photo.jpg", "somebody's file"); // no row owns it

    const auto stored = delete_remote(*state, site.id, "photo");
    ASSERT_TRUE(stored.has_value()) << stored.error();
    EXPECT_EQ(stored->sync_status, "trashed");
    EXPECT_EQ(stored->local_path, (root / "Trash" / "photo-1.jpg").string());
    EXPECT_EQ(read_file(root / "Trash" / "photo-1.jpg"), "bytes");
    EXPECT_EQ(read_file(root / "Trash" / "photo.jpg"), "somebody's file");
    const auto mirror = requests_to("GET", "/uploads/");
    ASSERT_EQ(mirror.size(), 1u);
    EXPECT_EQ(mirror[0].target, "/uploads/2026/12/photo.jpg") << "the URL exactly as reported";
    // The site's password goes with calls to the plugin, not with a fetch of a public upload.
    EXPECT_FALSE(mirror[0].header("Authorization").has_value());
}

TEST_F(PushTest, AFailedOrMismatchingMirrorLeavesNoFileButTheItemIsTrashed)
{
    keep_a_file();
    // One round for a fetch that fails and one for a fetch that succeeds with the wrong bytes. In
    // both, trashing in WordPress has worked, so a bad mirror must not turn the command into an
    // error.
    for (const auto& [status, body] : {std::pair{404, "<html>Not Found</html>"}, std::pair{200, "tampered"}}) {
        SCOPED_TRACE(status);
        // Drops the previous round's rule for the same path, so the 404 cannot answer in the round
        // that is meant to get a 200.
        server.clear_rules();
        const auto photo = synced_pair("photo", "photo.jpg", "bytes");
        fs::remove(root / "photo.jpg");
        // Covers just the public file URL; the plugin's routes keep their normal behaviour, so the
        // attachment itself can still be trashed.
        server.add_rule({.method = "GET", .path = "/uploads/2026/12/photo.jpg", .status = status, .body = body});

        const auto stored = delete_remote(*state, site.id, "photo");
        ASSERT_TRUE(stored.has_value()) << stored.error();
        EXPECT_EQ(stored->sync_status, "trashed");
        EXPECT_TRUE(fs::is_empty(root / "Trash")) << "nothing half-written or mismatching is left";
        EXPECT_EQ(server.attachment(*photo.wp_attachment_id)->status, "trash");
        auto guard = lock();
        // Takes the row away so that the next round starts from a new item under the same id. The
        // lock taken above ends with the loop body.
        ASSERT_TRUE(db::delete_media(guard.conn(), site.id, "photo").has_value());
    }
    // The log is not cleared between rounds, hence one entry for each of the two.
    EXPECT_EQ(events(), (std::vector<std::string>{"remote_trashed: Moved photo.jpg to trash",
                                                  "remote_trashed: Moved photo.jpg to trash"}));
}

TEST_F(PushTest, RestoreMovesTheFileOutOfTrashToAFreeName)
{
    const auto attachment = server.add("2026/12/photo.jpg", "bytes");
    auto trashed = attachment;
    trashed.status = "trash";
    // The attachment from add() is a copy; its changed status counts on the fake's side only after
    // this update.
    server.update(trashed);
    write_file(root / "Trash" / "photo.jpg", "bytes");
    store(linked("photo", root / "Trash" / "photo.jpg", attachment.id, "trashed"));
    // A file without a row holds the live name, so the restored one must go to photo-1.jpg instead
    // of overwriting it.
    write_file(root / "photo.jpg", "somebody's file");

    const auto stored = restore_remote(*state, site.id, "photo");
    ASSERT_TRUE(stored.has_value()) << stored.error();
    EXPECT_EQ(stored->local_path, (root / "photo-1.jpg").string());
    EXPECT_EQ(stored->sync_status, "synced");
    EXPECT_EQ(read_file(root / "photo-1.jpg"), "bytes");
    EXPECT_EQ(read_file(root / "photo.jpg"), "somebody's file");
    EXPECT_FALSE(fs::exists(root / "Trash" / "photo.jpg"));
    // "inherit" is the usual status of a WordPress attachment that is not in the trash.
    EXPECT_EQ(server.attachment(attachment.id)->status, "inherit");
    EXPECT_EQ(events(), std::vector<std::string>{"remote_restored: Restored photo.jpg from trash"});
}

TEST_F(PushTest, RestoreOfAGoneFileLeavesTheItemWaitingForDownload)
{
    const auto attachment = server.add("2026/12/photo.jpg", "bytes");
    // The row names a file in Trash that was never written, which stands for one deleted behind
    // the app's back.
    store(linked("photo", root / "Trash" / "photo.jpg", attachment.id, "trashed"));
    const auto stored = restore_remote(*state, site.id, "photo");
    ASSERT_TRUE(stored.has_value()) << stored.error();
    // The path already points at the live name although nothing lies there yet; the status below
    // tells that the file is still to be fetched.
    EXPECT_EQ(stored->local_path, (root / "photo.jpg").string());
    EXPECT_EQ(stored->sync_status, "pending_download");
}

// The same command runs three times: refused for its status, then unconfirmed by WordPress, then
// carried out. The first two must leave the item usable for the next.
TEST_F(PushTest, PermanentDeleteNeedsTrashedAndWordPressConfirmation)
{
    const auto photo = synced_pair("photo", "photo.jpg", "bytes");
    EXPECT_EQ(error_text(delete_permanently_remote(*state, site.id, "photo")),
              "Only trashed WordPress attachments can be deleted permanently.");
    EXPECT_TRUE(server.requests().empty());

    auto trashed = row("photo");
    // Only the row changes. The file stays at root/photo.jpg, which is why the checks below look
    // there and not in Trash.
    trashed.sync_status = "trashed";
    store(trashed);
    const std::string path = plugin_path("/media/" + std::to_string(*photo.wp_attachment_id) + "/permanent-delete");
    // A 200 that says deleted is false: the HTTP status alone must not count as success. With
    // times = 1 the rule is used up by the first call, and the second reaches the fake's real
    // delete.
    server.add_rule({.method = "POST", .path = path, .status = 200, .body = R"({"deleted":false})",
                     .content_type = "application/json", .times = 1});
    EXPECT_EQ(error_text(delete_permanently_remote(*state, site.id, "photo")),
              "WordPress did not confirm permanent delete.");
    EXPECT_EQ(read_file(root / "photo.jpg"), "bytes");
    // File and row are both as they were, so the user can simply try again, as the next call does.
    EXPECT_EQ(row("photo"), trashed);

    ASSERT_TRUE(delete_permanently_remote(*state, site.id, "photo").has_value());
    EXPECT_FALSE(server.attachment(*photo.wp_attachment_id).has_value());
    EXPECT_FALSE(fs::exists(root / "photo.jpg"));
    auto guard = lock();
    EXPECT_EQ(error_text(db::get_media(guard.conn(), site.id, "photo")), "Query returned no rows");
    // The lock is given up before the test goes on to another helper in the same scope; helpers
    // such as row() take it themselves.
    guard.unlock();
    EXPECT_EQ(events(), std::vector<std::string>{"remote_permanently_deleted: Permanently deleted photo.jpg"});
}

TEST_F(PushTest, PermanentDeleteWithoutALocalFileStillRemovesTheRowAndLogs)
{
    const auto own = keep_a_file();
    for (const bool has_path : {true, false}) {
        SCOPED_TRACE(has_path);
        const auto photo = synced_pair("photo", "photo.jpg", "bytes");
        fs::remove(root / "photo.jpg");
        auto trashed = row("photo");
        trashed.sync_status = "trashed";
        // Two ways to have no local file: a path where nothing exists, and no path at all. Neither
        // may stop the row's removal or the log entry.
        trashed.local_path = has_path ? std::optional((root / "Trash" / "photo.jpg").string()) : std::nullopt;
        store(trashed);

        ASSERT_TRUE(delete_permanently_remote(*state, site.id, "photo").has_value());
        EXPECT_FALSE(server.attachment(*photo.wp_attachment_id).has_value());
        // The item's row is gone in each round, while the unrelated one from keep_a_file() is
        // untouched.
        EXPECT_EQ(rows(), std::vector<models::MediaItem>{own});
    }
    EXPECT_EQ(events(), (std::vector<std::string>{"remote_permanently_deleted: Permanently deleted photo.jpg",
                                                  "remote_permanently_deleted: Permanently deleted photo.jpg"}));
}

// Shows the order of the steps: WordPress deletes first, and the check on the local path comes
// after. The error therefore leaves the attachment gone, but the outside file and the row still
// there.
TEST_F(PushTest, PermanentDeleteRefusesAFileOutsideTheFolderAfterWordPressDeleted)
{
    const auto attachment = server.add("2026/12/photo.jpg", "bytes");
    const fs::path outside = dir / "elsewhere" / "photo.jpg";
    write_file(outside, "bytes");
    store(linked("photo", outside, attachment.id, "trashed"));
    EXPECT_EQ(error_text(delete_permanently_remote(*state, site.id, "photo")),
              "Refusing to delete a file outside the selected local folder.");
    EXPECT_FALSE(server.attachment(attachment.id).has_value());
    EXPECT_TRUE(fs::exists(outside));
    EXPECT_EQ(row("photo").sync_status, "trashed");
}

} // namespace
} // namespace ambrel::test
