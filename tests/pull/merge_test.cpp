// The merge's choice of place and its neighbours on the same path, through save_remote_result,
// and the events it leads to.

#include <gtest/gtest.h>

#include "commands/merge.hpp"
#include "pull_fixture.hpp"
#include "support/result_text.hpp"

namespace ambrel::test {
namespace {

using commands::MediaEvent;
using commands::remote_refresh_event;
using commands::save_remote_result;

// Feeds save_remote_result a hand-built remote record, with or without a prior row and an override
// path, and checks the item it returns against the row and file left behind. The fixture provides
// the started state, the connected site and its folder, so a case first writes the files and rows
// it needs and only then merges, since the outcome depends on both. The closing case needs none of
// that: it passes in-memory items to remote_refresh_event and compares the event chosen.
class Merge : public PullTest {
protected:
    // The record is built in memory and never added to the fake server, so the id need not exist
    // there; the hash is derived from the bytes, which lets a case make it match or differ from a
    // local file.
    models::RemoteMediaItem remote(std::int64_t id, const std::string& relative_path, const std::string& bytes)
    {
        models::RemoteMediaItem item;
        item.id = id;
        item.status = "inherit";
        item.relative_path = relative_path;
        // "/2026/12/photo.jpg" gives "photo.jpg"; without any slash, npos + 1 wraps to 0 and the
        // whole text is the name.
        item.filename = relative_path.substr(relative_path.rfind('/') + 1);
        item.mime_type = "image/jpeg";
        item.url = server.base_url() + "/uploads" + relative_path;
        item.hash = fake::PluginServer::sha256_text(bytes);
        item.modified_at = "2026-12-01T10:00:00";
        return item;
    }

    // wp_attachment_id stays unset, which is what makes the row unlinked. Nothing is stored until
    // the caller passes the row to store().
    models::MediaItem unlinked(const fs::path& path)
    {
        models::MediaItem row;
        row.id = models::new_uuid();
        row.site_id = site.id;
        row.local_path = path.string();
        row.filename = path.filename().string();
        row.sync_status = "pending_upload";
        row.created_at = row.updated_at = kOldTime;
        return row;
    }
};

TEST_F(Merge, NewAttachmentTakesTheFreeNameAndAnUnlinkedRowThereGivesWay)
{
    // No row names this file, yet its presence on disk is enough to take the name, so the merge
    // moves on to "photo-1.jpg" and leaves these bytes alone.
    write_file(root / "photo.jpg", "someone else's");
    auto placed = save_remote_result(*state, site, std::nullopt, remote(5, "/2026/12/photo.jpg", "p"), std::nullopt);
    ASSERT_TRUE(placed.has_value()) << placed.error();
    EXPECT_EQ(placed->local_path, (root / "photo-1.jpg").string());
    EXPECT_EQ(placed->remote_path, "/2026/12/photo.jpg") << "the leading slash is kept";
    EXPECT_EQ(placed->sync_status, "pending_download");
    EXPECT_EQ(placed->file_hash, std::nullopt);
    EXPECT_EQ(placed->last_synced_at, std::nullopt);

    // The caller put the file at the override already; an unlinked row naming that path goes.
    auto stale = unlinked(root / "chosen.jpg");
    store(stale);
    write_file(root / "chosen.jpg", "q");
    // The file at the override holds "q", the very bytes the record's hash was made from, so the
    // item is synced at once and that hash becomes its base. The first item above had no file yet,
    // hence pending_download and no base.
    auto chosen = save_remote_result(*state, site, std::nullopt, remote(6, "2026/12/q.jpg", "q"), root / "chosen.jpg");
    ASSERT_TRUE(chosen.has_value()) << chosen.error();
    EXPECT_EQ(chosen->local_path, (root / "chosen.jpg").string());
    EXPECT_EQ(chosen->sync_status, "synced");
    EXPECT_EQ(chosen->file_hash, fake::PluginServer::sha256_text("q"));
    EXPECT_FALSE(row_by_id(stale.id));
    EXPECT_EQ(row_by_id(chosen->id), *chosen);
}

// Unlike the unlinked row above, this one carries an attachment id, so the merge may not drop it
// to free the path. The store's unique constraint then fails, and the failure comes back as an
// error value with the existing row untouched.
TEST_F(Merge, ALinkedRowOnTheSamePathStaysAndTheStoreRefusesTheMergedItem)
{
    write_file(root / "taken.jpg", "t");
    auto other = synced_row(server.add("2026/12/taken.jpg", "t"), root / "taken.jpg");
    store(other);
    auto refused = save_remote_result(*state, site, std::nullopt, remote(9, "2026/12/x.jpg", "x"), root / "taken.jpg");
    EXPECT_NE(error_text(refused).find("UNIQUE constraint failed"), std::string::npos) << error_text(refused);
    EXPECT_EQ(row_by_id(other.id), other);
}

TEST_F(Merge, TheAnswerOfAnExistingRowIsTheRowAsStored)
{
    auto attachment = server.add("2026/12/kept.jpg", "k");
    auto row = synced_row(attachment, root / "kept.jpg");
    write_file(root / "kept.jpg", "k");
    store(row);
    auto answered = save_remote_result(*state, site, row, remote(attachment.id, "/2026/12/kept.jpg", "k"), std::nullopt);
    // The answer must equal the stored row in every field, and created_at must come from the prior
    // row, not from the time of the merge.
    ASSERT_TRUE(answered.has_value()) << answered.error();
    EXPECT_EQ(answered->created_at, kOldTime);
    EXPECT_EQ(row_by_id(row.id), *answered);
}

TEST_F(Merge, AnExistingFileKeepsItsPlaceAndNoHashMeansTheBaseDecides)
{
    write_file(root / "mine.jpg", "content");
    auto row = synced_row(server.add("2026/12/mine.jpg", "content"), root / "mine.jpg");
    store(row);
    // The reported name differs from the local one on purpose: a file that exists is not moved to
    // "renamed.jpg".
    auto answer = remote(*row.wp_attachment_id, "2026/12/renamed.jpg", "content");
    answer.hash.reset();

    // The local file still holds the base: WordPress may have changed, so download again.
    auto merged = save_remote_result(*state, site, row, answer, std::nullopt);
    ASSERT_TRUE(merged.has_value()) << merged.error();
    EXPECT_EQ(merged->local_path, row.local_path);
    EXPECT_EQ(merged->sync_status, "pending_download");
    EXPECT_EQ(merged->file_hash, row.file_hash);

    // Without a base nothing tells that the file holds WordPress's bytes: a conflict, the user's
    // to settle, and no base is made up from the file.
    auto no_base = row;
    // Only the copy handed in loses its base; the stored row is not rewritten first, so the result
    // shows that the merge goes by the row it is given.
    no_base.file_hash.reset();
    merged = save_remote_result(*state, site, no_base, answer, std::nullopt);
    ASSERT_TRUE(merged.has_value()) << merged.error();
    EXPECT_EQ(merged->sync_status, "conflict");
    EXPECT_EQ(merged->file_hash, std::nullopt);
    EXPECT_EQ(read_file(root / "mine.jpg"), "content");
}

TEST_F(Merge, ATrashedAttachmentWithoutAnyLocalCopyIsTrashedWithNothingToDownload)
{
    // The row still gets a path in "Trash", though no file is created there. The reported hash
    // serves as the base and local_hash stays empty, as there are no local bytes to hash.
    auto trashed = remote(12, "2026/12/nowhere.jpg", "n");
    trashed.status = "trash";
    auto merged = save_remote_result(*state, site, std::nullopt, trashed, std::nullopt);
    ASSERT_TRUE(merged.has_value()) << merged.error();
    EXPECT_EQ(merged->sync_status, "trashed");
    EXPECT_EQ(merged->local_path, (root / "Trash" / "nowhere.jpg").string());
    EXPECT_FALSE(fs::exists(root / "Trash" / "nowhere.jpg"));
    EXPECT_EQ(merged->local_hash, std::nullopt);
    EXPECT_EQ(merged->file_hash, trashed.hash);
    EXPECT_TRUE(merged->last_synced_at.has_value());
}

// An accepted difference lasts through a merge only while the local file and the reported hash
// stay as accepted and the derived status is still one a user can accept.
TEST_F(Merge, AnAcceptedDifferenceLastsWhileBothHashesStay)
{
    // Each case has its own file name, so their rows never compete for one path. reported_bytes
    // only feeds the reported hash: "base" equals the stored remote hash, "newer" does not.
    struct Case {
        const char* name;
        const char* file;
        const char* reported_bytes;
        const char* status;
        const char* expected;
    };
    // The file holds "edited" in each case. Reported "base" means only the local side moved, which
    // derives the accepted pending_replace, so "ignored" holds. Reported "newer" means both sides
    // left the base, a conflict. In the trash case both hashes still match, but the derived status
    // is trashed, so the acceptance ends all the same.
    const Case cases[] = {
        {"unchanged", "a.jpg", "base", "inherit", "ignored"},
        {"WordPress changed too", "b.jpg", "newer", "inherit", "conflict"},
        {"moved to the trash", "c.jpg", "base", "trash", "trashed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string relative = std::string("2026/12/") + c.file;
        write_file(root / c.file, "edited");
        auto row = synced_row(server.add(relative, "base"), root / c.file);
        // synced_row sets all three hashes to that of "base"; the local one must follow the edited
        // file, or the accepted hash would not match what is on disk.
        row.local_hash = fake::PluginServer::sha256_text("edited");
        row.sync_status = "ignored";
        row.ignored_local_hash = row.local_hash;
        row.ignored_remote_hash = row.remote_hash;
        row.ignored_status = "pending_replace";
        row.ignored_at = kOldTime;
        store(row);
        auto answer = remote(*row.wp_attachment_id, relative, c.reported_bytes);
        answer.status = c.status;

        auto merged = save_remote_result(*state, site, row, answer, std::nullopt);
        ASSERT_TRUE(merged.has_value()) << merged.error();
        EXPECT_EQ(merged->sync_status, c.expected);
        if (std::string(c.expected) == "ignored") {
            EXPECT_EQ(merged->ignored_local_hash, row.local_hash);
            EXPECT_EQ(merged->ignored_remote_hash, row.remote_hash);
            EXPECT_EQ(merged->ignored_status, "pending_replace");
            EXPECT_EQ(merged->ignored_at, kOldTime);
            EXPECT_EQ(merged->file_hash, row.file_hash);
        } else {
            // The four fields go together: a single one left set would be a remnant of an
            // acceptance that no longer applies.
            EXPECT_FALSE(merged->ignored_local_hash || merged->ignored_remote_hash || merged->ignored_status ||
                         merged->ignored_at);
        }
    }
}

TEST(RemoteRefreshEvent, ChoosesByStoredAndMergedStatus)
{
    models::MediaItem prior, merged;
    merged.filename = "a.jpg";
    // Takes the item by value, so prior and merged stay unchanged between checks. Only merged has
    // a filename, so the expected messages also show that the name is read from the merged item.
    auto with = [](models::MediaItem item, const char* status) {
        item.sync_status = status;
        return item;
    };
    using Event = std::optional<MediaEvent>;
    EXPECT_EQ(remote_refresh_event(with(prior, "synced"), with(merged, "trashed"), true),
              (Event{{"remote_trashed_detected", "a.jpg was moved to WordPress Trash"}}));
    EXPECT_EQ(remote_refresh_event(with(prior, "trashed"), with(merged, "pending_download"), false),
              (Event{{"remote_restored_detected", "a.jpg was restored from WordPress Trash"}}));
    // The event marks a change of status: an attachment already stored as trashed is not announced
    // again at the next refresh.
    EXPECT_EQ(remote_refresh_event(with(prior, "trashed"), with(merged, "trashed"), true), Event{});
    EXPECT_EQ(remote_refresh_event(with(prior, "synced"), with(merged, "conflict"), true), Event{});
    // Without a prior row there is no change to report, so even a trashed attachment counts as
    // newly found, not as moved to the trash.
    EXPECT_EQ(remote_refresh_event(std::nullopt, with(merged, "trashed"), true),
              (Event{{"remote_media_added", "Found new WordPress media a.jpg"}}));
    EXPECT_EQ(remote_refresh_event(std::nullopt, with(merged, "synced"), false), Event{});
}

} // namespace
} // namespace ambrel::test
