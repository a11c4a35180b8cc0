// Uploading against the fake plugin: the local file follows the name WordPress gave, the batch
// handles uploads then replacements and stops at the first failure, and two uploads of one item
// at the same time create one attachment.

#include <barrier>
#include <thread>

#include "commands/upload.hpp"
#include "push/push_fixture.hpp"
#include "support/result_text.hpp"

namespace ambrel::test {
namespace {

using commands::upload_media;
using commands::upload_pending;

// Follows one item whose name is taken and one whose name is free, and checks the file on disk,
// the returned item, the stored row and the event log against each other.
TEST_F(PushTest, UploadKeepsOrRenamesTheFileAsWordPressNamedIt)
{
    // WordPress already has a photo.jpg, so the new attachment becomes photo-1.jpg; locally a
    // file no row owns already lies at photo-1.jpg, so the file moves to photo-1-1.jpg.
    server.add("2026/12/photo.jpg", "someone else's");
    write_file(root / "photo.jpg", "mine");
    write_file(root / "photo-1.jpg", "untracked");
    store(item("mine", root / "photo.jpg", "pending_upload"));
    write_file(root / "keep.jpg", "kept in place");
    store(item("keep", root / "keep.jpg", "pending_upload"));

    const auto renamed = upload_media(*state, site.id, "mine");
    ASSERT_TRUE(renamed.has_value()) << renamed.error();
    // Two names are in play: `filename` takes the name WordPress gave, photo-1.jpg, while
    // `local_path` needs a further suffix because that name is occupied on disk.
    EXPECT_EQ(renamed->local_path, (root / "photo-1-1.jpg").string());
    EXPECT_EQ(read_file(root / "photo-1-1.jpg"), "mine");
    EXPECT_FALSE(fs::exists(root / "photo.jpg"));
    // The file no row owns must survive; moving the upload straight to photo-1.jpg would have
    // destroyed it.
    EXPECT_EQ(read_file(root / "photo-1.jpg"), "untracked");
    EXPECT_EQ(renamed->filename, "photo-1.jpg");
    EXPECT_EQ(renamed->sync_status, "synced");
    EXPECT_TRUE(renamed->wp_attachment_id.has_value());
    EXPECT_EQ(server.attachment(*renamed->wp_attachment_id)->bytes, "mine");

    const auto kept = upload_media(*state, site.id, "keep");
    ASSERT_TRUE(kept.has_value()) << kept.error();
    EXPECT_EQ(kept->local_path, (root / "keep.jpg").string());
    EXPECT_EQ(kept->sync_status, "synced");
    EXPECT_EQ(kept->file_hash, hash_of(root / "keep.jpg"));
    // The returned item equals the stored row, so a caller can use it without reading again.
    EXPECT_EQ(row("keep"), *kept);
    // The newest event comes first: keep.jpg was uploaded second and is listed first.
    EXPECT_EQ(events(), (std::vector<std::string>{"uploaded: Uploaded keep.jpg", "uploaded: Uploaded photo-1.jpg"}));
}

TEST_F(PushTest, UploadAgainLinksADeletedOnRemoteItemToANewAttachment)
{
    // WordPress lost the attachment; the row kept its old remote facts but no link or base.
    write_file(root / "photo.jpg", "mine");
    auto gone = item("gone", root / "photo.jpg", "deleted_on_remote");
    // Both hashes match the file, as if the sides agreed. That must not make the upload look
    // unnecessary, because there is no attachment behind the row any more.
    gone.local_hash = gone.remote_hash = hash_of(root / "photo.jpg");
    gone.remote_url = server.base_url() + "/uploads/2026/01/photo.jpg";
    store(gone);

    const auto stored = upload_media(*state, site.id, "gone");
    ASSERT_TRUE(stored.has_value()) << stored.error();
    ASSERT_TRUE(stored->wp_attachment_id.has_value());
    EXPECT_EQ(server.attachment(*stored->wp_attachment_id)->bytes, "mine");
    EXPECT_EQ(stored->sync_status, "synced");
    // The attachment's name matches the file's, so the file is not moved.
    EXPECT_EQ(stored->local_path, (root / "photo.jpg").string());
    EXPECT_EQ(stored->file_hash, hash_of(root / "photo.jpg"));
    EXPECT_EQ(row("gone"), *stored);
    EXPECT_EQ(events(), std::vector<std::string>{"uploaded: Uploaded photo.jpg"});
}

TEST_F(PushTest, UploadCopiesAFileFromOutsideTheFolder)
{
    // Lies beside the site's folder, not in it. The upload puts a copy inside the folder and
    // points the row there, and the original stays where the user had it.
    const fs::path outside = dir / "elsewhere" / "shot.png";
    write_file(outside, "png bytes");
    store(item("shot", outside, "pending_upload"));
    const auto stored = upload_media(*state, site.id, "shot");
    ASSERT_TRUE(stored.has_value()) << stored.error();
    EXPECT_EQ(stored->local_path, (root / "shot.png").string());
    EXPECT_EQ(read_file(root / "shot.png"), "png bytes");
    EXPECT_EQ(read_file(outside), "png bytes");
}

TEST_F(PushTest, UploadRefusesAnItemWithoutLocalPath)
{
    auto row = item("nofile", root / "x.jpg", "pending_upload");
    row.local_path.reset();
    store(row);
    EXPECT_EQ(error_text(upload_media(*state, site.id, "nofile")), "This item has no local file path.");
    // The refusal comes before anything is sent.
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(PushTest, UploadPendingUploadsThenReplaces)
{
    write_file(root / "b.jpg", "b");
    store(item("b", root / "b.jpg", "pending_upload"));
    // Stored after b, yet the order checked below has a.jpg first, so the batch does not follow
    // the order in which the rows were stored.
    write_file(root / "a.jpg", "a");
    store(item("a", root / "a.jpg", "pending_upload"));
    const auto changed = synced_pair("changed", "changed.jpg", "before");
    write_file(root / "changed.jpg", "after");
    auto pending = row("changed");
    // The row is read afresh and set by hand to what a changed file needs: the new local hash and
    // the status that puts it in the batch's second phase.
    pending.local_hash = hash_of(root / "changed.jpg");
    pending.sync_status = "pending_replace";
    store(pending);

    const auto listed = upload_pending(*state, site.id);
    ASSERT_TRUE(listed.has_value()) << listed.error();
    // The result lists the site's items, not just those sent; the test with nothing pending still
    // gets one back.
    ASSERT_EQ(listed->size(), 3u);
    for (const auto& item : *listed)
        EXPECT_EQ(item.sync_status, "synced") << item.filename;
    EXPECT_EQ(server.attachment(*changed.wp_attachment_id)->bytes, "after");
    EXPECT_EQ(read_file(root / "changed.jpg"), "after");

    std::vector<std::string> order;
    // Only POST requests count for the order; other requests are left out of the comparison.
    for (const auto& request : server.requests())
        if (request.method == "POST")
            order.push_back(request.path + " " + request.file_name.value_or(""));
    // Replacements go to the attachment's own /replace path and come after both uploads.
    EXPECT_EQ(order, (std::vector<std::string>{
                         plugin_path("/media") + " a.jpg", plugin_path("/media") + " b.jpg",
                         plugin_path("/media/" + std::to_string(*changed.wp_attachment_id) + "/replace") +
                             " changed.jpg"}));
}

TEST_F(PushTest, UploadPendingReplacesWhatItsUploadsLeftPending)
{
    // WordPress stores the upload but reports other content for it (it changed the file), so
    // the new link is "pending_replace" and the same run sends the local file again.
    const auto altered = server.add("2026/12/new.jpg", "what WordPress made of it");
    // Answers the first upload in place of the fake plugin, with the item of an attachment whose
    // bytes differ from the local file. Because it applies once, it stands in for no further
    // upload.
    server.add_rule({.method = "POST", .path = plugin_path("/media"), .status = 201,
                     .body = server.item_json(altered.id), .content_type = "application/json", .times = 1});
    write_file(root / "new.jpg", "mine");
    store(item("new", root / "new.jpg", "pending_upload"));

    const auto listed = upload_pending(*state, site.id);
    ASSERT_TRUE(listed.has_value()) << listed.error();
    EXPECT_EQ(row("new").wp_attachment_id, altered.id);
    EXPECT_EQ(row("new").sync_status, "synced");
    EXPECT_EQ(server.attachment(altered.id)->bytes, "mine");
    // One replacement settles it: the row ends as synced and is not sent again within the run.
    EXPECT_EQ(requests_to("POST", plugin_path("/media/" + std::to_string(altered.id) + "/replace")).size(), 1u);
    // Newest first, so the replacement stands above the upload that made it necessary.
    EXPECT_EQ(events(), (std::vector<std::string>{"local_replaced: Replaced new.jpg using new.jpg",
                                                  "uploaded: Uploaded new.jpg"}));
}

TEST_F(PushTest, UploadPendingStopsAtTheFirstFailure)
{
    store(item("a", root / "a.jpg", "pending_upload"));
    write_file(root / "a.jpg", "a");
    store(item("b", root / "b.jpg", "pending_upload")); // its file is gone
    write_file(root / "c.jpg", "c");
    store(item("c", root / "c.jpg", "pending_upload"));
    synced_pair("changed", "changed.jpg", "before");
    auto pending = row("changed");
    // Only the status changes here. The row would belong to the second phase, which this run must
    // not reach.
    pending.sync_status = "pending_replace";
    store(pending);

    EXPECT_EQ(error_text(upload_pending(*state, site.id)), "No such file or directory (os error 2)");
    // Nothing is rolled back: what was uploaded before the failure stays linked.
    EXPECT_EQ(row("a").sync_status, "synced");
    // c comes after the failing item, so it keeps its status and remains due for a later run.
    EXPECT_EQ(row("c").sync_status, "pending_upload");
    EXPECT_EQ(row("changed").sync_status, "pending_replace");
    EXPECT_EQ(requests_to("POST", plugin_path("/media")).size(), 1u) << "only a.jpg was sent";
}

TEST_F(PushTest, UploadPendingNeedsALocalPathForEveryReplacement)
{
    write_file(root / "a.jpg", "a");
    store(item("a", root / "a.jpg", "pending_upload"));
    auto orphan = synced_pair("orphan", "orphan.jpg", "x");
    // The row stays linked to its attachment but has no file to send. The error names the item by
    // its file name, since there is no path to show.
    orphan.local_path.reset();
    orphan.sync_status = "pending_replace";
    store(orphan);

    EXPECT_EQ(error_text(upload_pending(*state, site.id)), "orphan.jpg has no local file path.");
    EXPECT_EQ(row("a").sync_status, "synced") << "the uploads ran first";
}

TEST_F(PushTest, UploadPendingWithNothingPendingSendsNothing)
{
    synced_pair("p", "p.jpg", "p");
    const auto listed = upload_pending(*state, site.id);
    ASSERT_TRUE(listed.has_value()) << listed.error();
    // The synced item is returned although nothing was done for it.
    EXPECT_EQ(listed->size(), 1u);
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(PushTest, TwoUploadsOfOneItemAtOnceCreateOneAttachment)
{
    // A file large enough that the first request is still in flight when the second starts. The
    // batch passes over the item once the other upload linked it; the single upload that comes
    // second refuses to send it again.
    const std::string bytes(16 * 1024 * 1024, 'x');
    // Which thread wins can differ from round to round, so the race is run several times. Each
    // round has its own id and file name, such as big0 and big0.jpg, which keeps earlier
    // attachments from forcing a rename.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const std::string id = "big" + std::to_string(round);
        const std::string name = id + ".jpg";
        write_file(root / name, bytes);
        store(item(id, root / name, "pending_upload"));
        // Attachments of earlier rounds remain on the server, so the check is on the increase and
        // not on the total.
        const auto before = server.attachments().size();

        // Holds each thread until both have arrived, so that the two uploads begin as close
        // together as possible.
        std::barrier start(2);
        // Each result is written by one thread and read only after both joins, so it needs no
        // lock. The placeholder error would show if a call had not run.
        Result<models::MediaItem> single = fail("not run");
        Result<std::vector<models::MediaItem>> batch = fail("not run");
        std::thread one([&] {
            start.arrive_and_wait();
            single = upload_media(*state, site.id, id);
        });
        std::thread two([&] {
            start.arrive_and_wait();
            batch = upload_pending(*state, site.id);
        });
        one.join();
        two.join();

        // The batch has to succeed whichever side wins, because finding the item already linked is
        // no failure for it.
        ASSERT_TRUE(batch.has_value()) << batch.error();
        EXPECT_EQ(server.attachments().size(), before + 1);
        const auto linked = row(id).wp_attachment_id;
        ASSERT_TRUE(linked.has_value());
        // Either outcome is right for the single upload: if it won, it returns the shared link; if
        // it lost, its error names the attachment the batch made.
        if (single)
            EXPECT_EQ(single->wp_attachment_id, linked);
        else
            EXPECT_EQ(single.error(), name + " is already in WordPress as attachment " + std::to_string(*linked) +
                                          "; nothing was uploaded.");
        // A second attachment of the same name would have been given a new name, and the local
        // file would have followed it.
        EXPECT_EQ(row(id).local_path, (root / name).string());
    }
}

TEST_F(PushTest, UploadOfALinkedItemSendsNothing)
{
    write_file(root / "photo.jpg", "mine");
    store(item("photo", root / "photo.jpg", "pending_upload"));
    const auto first = upload_media(*state, site.id, "photo");
    ASSERT_TRUE(first.has_value()) << first.error();
    // Forgets the first upload's requests, so the emptiness checked below concerns the second call
    // alone.
    server.clear_requests();

    EXPECT_EQ(error_text(upload_media(*state, site.id, "photo")),
              "photo.jpg is already in WordPress as attachment " + std::to_string(*first->wp_attachment_id) +
                  "; nothing was uploaded.");
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(server.attachments().size(), 1u);
    // The refusal leaves the row exactly as the first upload returned it.
    EXPECT_EQ(row("photo"), *first);
}

TEST_F(PushTest, UploadPendingPassesOverAnItemThatLeftPendingUpload)
{
    // The batch listed both; while it sent the first, the user accepted the second's difference.
    write_file(root / "a.jpg", "a");
    store(item("a", root / "a.jpg", "pending_upload"));
    write_file(root / "b.jpg", "b");
    store(item("b", root / "b.jpg", "pending_upload"));
    // Runs while the request for a.jpg is being answered, so b changes in the middle of the batch.
    // It follows that an item's status has to be looked at again just before sending, not only
    // when the batch begins.
    server.set_before_answer([&](const fake::RecordedRequest& request) {
        // Narrowed to this one upload, so other requests do not touch b.
        if (request.method == "POST" && request.file_name == "a.jpg") {
            auto accepted = row("b");
            accepted.sync_status = "ignored";
            store(accepted);
        }
    });

    const auto listed = upload_pending(*state, site.id);
    ASSERT_TRUE(listed.has_value()) << listed.error();
    const auto sent = requests_to("POST", plugin_path("/media"));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].file_name, "a.jpg");
    // The user's choice stands: the batch neither sends b nor writes its old status back.
    EXPECT_EQ(row("b").sync_status, "ignored");
    EXPECT_FALSE(row("b").wp_attachment_id.has_value());
}

TEST_F(PushTest, AnItemStoredWithAttachmentIdZeroIsUploadedByTheBatch)
{
    // A row written with an attachment id of 0 counts as not uploaded, in the interface and here:
    // the batch uploads it instead of passing over it for ever.
    write_file(root / "photo.jpg", "mine");
    store(item("photo", root / "photo.jpg", "pending_upload"));
    {
        // The block ends the guard's life before the batch starts, so the lock is not still held
        // while upload_pending works.
        auto guard = lock();
        // Written as plain SQL to put the zero straight into the table. No WHERE is needed, since
        // this test stores a single row.
        ASSERT_TRUE(guard.conn().execute_batch("UPDATE media_items SET wp_attachment_id = 0").has_value());
    }

    const auto listed = upload_pending(*state, site.id);
    ASSERT_TRUE(listed.has_value()) << listed.error();
    ASSERT_EQ(server.attachments().size(), 1u);
    const auto uploaded = row("photo");
    ASSERT_TRUE(uploaded.wp_attachment_id.has_value());
    // Having a value is not enough, because 0 is one too; finding the bytes under the id shows
    // that it now names a real attachment.
    EXPECT_EQ(server.attachment(*uploaded.wp_attachment_id)->bytes, "mine");
    EXPECT_EQ(uploaded.sync_status, "synced");
}

} // namespace
} // namespace ambrel::test
