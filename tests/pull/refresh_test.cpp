// The remote refresh against the fake plugin: paging of both listings, the trash mirror, the
// events, the reconcile of vanished attachments by setting, and failures part-way.

#include <gtest/gtest.h>

#include <set>

#include "commands/refresh.hpp"
#include "pull_fixture.hpp"
#include "support/result_text.hpp"
#include "wp/client.hpp"

namespace ambrel::test {
namespace {

using commands::refresh_remote_media;

// Both listings are read from this one path and differ only in the status parameter, "active" or
// "trash". A canned answer given by path and page number therefore meets whichever listing asks
// for that page.
constexpr const char* kMediaPath = "/wp-json/ambrel/v1/media";

// Shared ground for the tests below. A test changes the fake WordPress with add, set_status or
// delete_for_good, the local side with store and write_file, then refreshes and compares rows,
// files, events and the listing requests that were made. The parameterised suites derive from it,
// so a change to a helper here reaches them too.
class Refresh : public PullTest {
protected:
    // Callers must go on with the returned attachment, not with what they passed in: it is the one
    // whose id leads to the row. The file name is whatever follows the last slash, so
    // "2026/12/a.jpg" gives "a.jpg". "inherit" is the status WordPress gives a live attachment.
    fake::Attachment add(const std::string& relative_path, const std::string& bytes,
                         const std::string& status = "inherit")
    {
        fake::Attachment attachment;
        attachment.relative_path = relative_path;
        attachment.filename = relative_path.substr(relative_path.rfind('/') + 1);
        attachment.bytes = bytes;
        attachment.status = status;
        return server.add(attachment);
    }

    // Takes the server's present copy and changes nothing but its status, so bytes and paths
    // altered earlier in a test survive. A failed ASSERT leaves only this helper; the calling test
    // runs on.
    void set_status(std::int64_t id, const std::string& status)
    {
        auto attachment = server.attachment(id);
        ASSERT_TRUE(attachment);
        attachment->status = status;
        server.update(*attachment);
    }

    // For refreshes that are meant to succeed; tests of a failure call refresh_remote_media
    // themselves to get at the error. EXPECT is used because ASSERT returns without a value and
    // would not compile here. After a failure the caller gets an empty list.
    std::vector<models::MediaItem> refresh()
    {
        auto result = refresh_remote_media(*state, site.id);
        EXPECT_TRUE(result.has_value()) << result.error();
        return result.value_or(std::vector<models::MediaItem>{});
    }

    // `count` live attachments, each with its synced local copy and row, in listing order, on a
    // site read whole before.
    std::vector<models::MediaItem> library(int count)
    {
        std::vector<models::MediaItem> stored;
        for (int i = 0; i < count; ++i) {
            // Number i is also the place in the returned vector: stored[5] is "file-5.jpg" holding
            // "bytes 5". Tests count on this to tell which page an attachment is on.
            auto attachment = add("2026/12/file-" + std::to_string(i) + ".jpg", "bytes " + std::to_string(i));
            write_file(root / attachment.filename, attachment.bytes);
            stored.push_back(synced_row(attachment, root / attachment.filename));
            store(stored.back());
        }
        // With this mark the tests built on library() expect refresh() to succeed even on a
        // listing that comes up short. AnEmptyPageEndsTheListingWhateverItsTotalSays makes no such
        // call, and there a short listing is an error.
        auto guard = lock();
        EXPECT_TRUE(db::mark_site_listed(guard.conn(), site.id, kOldTime).has_value());
        return stored;
    }

    // Every row but the one with id `except` is still linked to its attachment, with its file.
    void expect_still_linked(const std::vector<models::MediaItem>& stored, const std::string& except = "")
    {
        // The status is left out of the check on purpose: a row whose attachment went to the trash
        // and whose file moved with it still counts as linked. Rows are found by their own id, so
        // losing the link shows up as a difference and not as a missing row.
        for (const auto& row : stored) {
            if (row.id == except)
                continue;
            auto after = row_by_id(row.id);
            ASSERT_TRUE(after) << row.filename;
            EXPECT_EQ(after->wp_attachment_id, row.wp_attachment_id) << row.filename;
            // A row without a local path turns into the empty path here, which does not exist, so
            // it fails the check instead of throwing.
            EXPECT_TRUE(fs::exists(after->local_path.value_or(""))) << row.filename;
        }
    }

    void delete_for_good(std::int64_t attachment_id)
    {
        // The deletion goes through the program's own client and is thus a request like the
        // others. A test that compares requests afterwards clears the record first.
        auto deleted = wp::permanently_delete_media(*state->http, site.url, site.username, fake::Options{}.password,
                                                    attachment_id);
        ASSERT_TRUE(deleted) << deleted.error();
    }

    // "status page" of every listing request, in order.
    std::vector<std::string> listing_requests()
    {
        std::vector<std::string> pages;
        for (const auto& request : requests_to(kMediaPath)) {
            // Only the listing itself counts; requests to longer paths below it are passed over.
            if (request.path != kMediaPath)
                continue;
            // A missing parameter reads as "-", so a request without a page becomes "active -" and
            // fails the comparison in the test instead of ending the run on a bad iterator.
            auto param = [&](const char* key) {
                auto found = request.params.find(key);
                return found == request.params.end() ? std::string("-") : found->second;
            };
            EXPECT_EQ(param("per_page"), "100");
            pages.push_back(param("status") + " " + param("page"));
        }
        return pages;
    }
};

TEST_F(Refresh, FirstRefreshReadsEveryPageOfBothListingsAndLogsNothing)
{
    // At 100 records a page, 130 live attachments take two pages and the 3 trashed ones a single
    // page: three requests and 133 rows.
    for (int i = 0; i < 130; ++i)
        add("2026/12/file-" + std::to_string(i) + ".jpg", "bytes " + std::to_string(i));
    for (int i = 0; i < 3; ++i)
        add("2026/11/old-" + std::to_string(i) + ".jpg", "old " + std::to_string(i), "trash");

    auto listed = refresh();
    EXPECT_EQ(listed.size(), 133u);
    EXPECT_EQ(listing_requests(), (std::vector<std::string>{"active 1", "active 2", "trash 1"}));

    auto live = row_of(server.attachments().front().id);
    ASSERT_TRUE(live);
    EXPECT_EQ(live->sync_status, "pending_download");
    // Nothing has been downloaded yet. The path is only the place chosen for the file, which is
    // why the status beside it is "pending_download".
    EXPECT_EQ(live->local_path, (root / live->filename).string());
    EXPECT_EQ(live->remote_path, server.attachments().front().relative_path);
    auto trashed = row_of(server.attachments().back().id);
    ASSERT_TRUE(trashed);
    EXPECT_EQ(trashed->sync_status, "trashed");
    // The last attachment added is "old-2.jpg". A trashed attachment gets its place under "Trash"
    // from the start, even with no file there.
    EXPECT_EQ(trashed->local_path, (root / "Trash" / "old-2.jpg").string());
    EXPECT_TRUE(events().empty()) << "a site without rows records no additions";

    // The site has rows now: a new attachment is logged, the others stay as they were.
    auto added = add("2026/12/new.jpg", "new bytes");
    server.clear_requests();
    // 133 rows from before and the new one. Only this one may be logged, since the site is no
    // longer without rows.
    EXPECT_EQ(refresh().size(), 134u);
    EXPECT_EQ(events(), (std::vector<std::string>{"remote_media_added: Found new WordPress media new.jpg"}));
    EXPECT_EQ(row_of(added.id)->sync_status, "pending_download");
    // The row's own id must outlast a refresh: the known attachment is updated in place, not
    // removed and stored anew.
    EXPECT_EQ(row_of(live->wp_attachment_id.value())->id, live->id);
}

// A synced local copy follows its attachment into the WordPress trash and back, beside an
// untracked file that may already hold the plain name in "Trash".
struct TrashMirrorCase {
    const char* name;
    std::optional<std::string> already_in_trash;  // an untracked file at Trash/photo.jpg
    // The name the copy is expected to get inside "Trash", which differs from the plain one when
    // that is taken.
    const char* trash_name;
};

class TrashMirror : public Refresh, public ::testing::WithParamInterface<TrashMirrorCase> {};

// One row is followed through both moves by its own id. After each the row's path, the bytes on
// disk and the emptied old place are checked together, because a row that names one place while
// the file lies in another would look missing at the next refresh.
TEST_P(TrashMirror, LocalCopyFollowsTheAttachmentIntoTheTrashAndBack)
{
    const auto& c = GetParam();
    auto attachment = add("2026/12/photo.jpg", "photo bytes");
    write_file(root / "photo.jpg", "photo bytes");
    auto row = synced_row(attachment, root / "photo.jpg");
    store(row);
    if (c.already_in_trash)
        write_file(root / "Trash" / "photo.jpg", *c.already_in_trash);

    set_status(attachment.id, "trash");
    refresh();
    auto trashed = row_by_id(row.id);
    ASSERT_TRUE(trashed);
    EXPECT_EQ(trashed->sync_status, "trashed");
    EXPECT_EQ(trashed->local_path, (root / "Trash" / c.trash_name).string());
    EXPECT_EQ(read_file(root / "Trash" / c.trash_name), "photo bytes");
    EXPECT_FALSE(fs::exists(root / "photo.jpg"));
    // The base hash has to come through the move unchanged; it is what later tells an edited copy
    // from an untouched one.
    EXPECT_EQ(trashed->file_hash, fake::PluginServer::sha256_text("photo bytes"));
    EXPECT_TRUE(trashed->last_synced_at.has_value());

    set_status(attachment.id, "inherit");
    refresh();
    auto restored = row_by_id(row.id);
    ASSERT_TRUE(restored);
    EXPECT_EQ(restored->sync_status, "synced");
    // The number added in the trash is not carried back: "Trash/photo-1.jpg" returns to plain
    // "photo.jpg", which is free again.
    EXPECT_EQ(restored->local_path, (root / "photo.jpg").string());
    EXPECT_EQ(read_file(root / "photo.jpg"), "photo bytes");
    EXPECT_FALSE(fs::exists(root / "Trash" / c.trash_name));
    // The untracked file belongs to no row, so neither move may overwrite, rename or remove it.
    if (c.already_in_trash)
        EXPECT_EQ(read_file(root / "Trash" / "photo.jpg"), *c.already_in_trash);

    // The expected list is not in order of time: the trashing came first, though it stands second
    // here.
    EXPECT_EQ(events(), (std::vector<std::string>{
                            "remote_restored_detected: photo.jpg was restored from WordPress Trash",
                            "remote_trashed_detected: photo.jpg was moved to WordPress Trash",
                        }));
}

// Equal bytes are no reason to share a file. The second case expects "photo-1.jpg" just like the
// third, since taking over the untracked file would make the row the owner of something it never
// placed.
INSTANTIATE_TEST_SUITE_P(Targets, TrashMirror,
                         ::testing::Values(TrashMirrorCase{"free_target", std::nullopt, "photo.jpg"},
                                           TrashMirrorCase{"equal_bytes_there", "photo bytes", "photo-1.jpg"},
                                           TrashMirrorCase{"other_bytes_there", "other bytes", "photo-1.jpg"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The way back has the same rule as the way in: a taken name is stepped around with a number and
// the file that holds it stays as it is.
TEST_F(Refresh, RestoreLandsBesideAFileThatTookTheLiveName)
{
    auto attachment = add("2026/12/photo.jpg", "photo bytes", "trash");
    write_file(root / "Trash" / "photo.jpg", "photo bytes");
    auto row = synced_row(attachment, root / "Trash" / "photo.jpg");
    // synced_row gives a "synced" row; the status has to agree with the path in "Trash" for the
    // restore to be seen as one.
    row.sync_status = "trashed";
    store(row);
    write_file(root / "photo.jpg", "someone else's photo");

    set_status(attachment.id, "inherit");
    refresh();
    auto restored = row_by_id(row.id);
    ASSERT_TRUE(restored);
    EXPECT_EQ(restored->local_path, (root / "photo-1.jpg").string());
    EXPECT_EQ(restored->sync_status, "synced");
    EXPECT_EQ(read_file(root / "photo.jpg"), "someone else's photo");
    EXPECT_EQ(read_file(root / "photo-1.jpg"), "photo bytes");
}

TEST_F(Refresh, PendingDeleteWaitsForTheUserWhileTheFileIsMissing)
{
    // The files of all three rows below are missing, so another file of the site must be present
    // to show that the folder is the site's own.
    keep_a_file();
    auto attachment = add("2026/12/gone.jpg", "gone bytes");
    auto waiting = synced_row(attachment, root / "gone.jpg");
    waiting.sync_status = "pending_delete";
    store(waiting);
    auto other = add("2026/12/lost.jpg", "lost bytes");
    store(synced_row(other, root / "lost.jpg"));  // synced, but its file is missing too
    // A file never in step with WordPress (no base) gives WordPress no deletion to follow.
    auto never = add("2026/12/never.jpg", "never bytes");
    auto unsynced = synced_row(never, root / "never.jpg");
    unsynced.file_hash.reset();
    unsynced.local_hash.reset();
    unsynced.sync_status = "pending_delete";
    store(unsynced);

    // Three missing files, two outcomes. Only the row that has a base and was already
    // "pending_delete" keeps waiting; the synced one and the one without a base are to be
    // downloaded again.
    refresh();
    EXPECT_EQ(row_by_id(waiting.id)->sync_status, "pending_delete");
    EXPECT_EQ(row_of(other.id)->sync_status, "pending_download");
    EXPECT_EQ(row_by_id(unsynced.id)->sync_status, "pending_download");

    // The file came back: the ordinary rule decides again.
    write_file(root / "gone.jpg", "gone bytes");
    refresh();
    EXPECT_EQ(row_by_id(waiting.id)->sync_status, "synced");

    // In the WordPress trash the attachment is "trashed" whatever was pending.
    fs::remove(root / "gone.jpg");
    // Works on the row as the last refresh left it, so that only the status is put back to
    // "pending_delete".
    auto again = *row_by_id(waiting.id);
    again.sync_status = "pending_delete";
    store(again);
    set_status(attachment.id, "trash");
    refresh();
    EXPECT_EQ(row_by_id(waiting.id)->sync_status, "trashed");
}

TEST_F(Refresh, AFailingPageKeepsEarlierPagesAndSkipsTheReconcile)
{
    // One live attachment makes the active listing a single page, while 101 trashed ones need two.
    // Page 2 is thus asked for by the trash listing alone, and the failing answer below can hit
    // nothing else.
    add("2026/12/live.jpg", "live");
    for (int i = 0; i < 101; ++i)
        add("2026/10/t-" + std::to_string(i) + ".jpg", "t " + std::to_string(i), "trash");
    write_file(root / "vanished.jpg", "vanished");
    // This attachment is never added to the server. Only the row knows its id, which is how the
    // tests make one that has vanished from WordPress.
    fake::Attachment missing;
    missing.id = 999'999;
    missing.relative_path = "2026/01/vanished.jpg";
    missing.filename = "vanished.jpg";
    missing.bytes = "vanished";
    auto vanished = synced_row(missing, root / "vanished.jpg");
    store(vanished);
    server.add_rule({.method = "GET", .path = kMediaPath, .page = "2", .status = 500, .body = "boom"});

    auto result = refresh_remote_media(*state, site.id);
    EXPECT_EQ(error_text(result), "WordPress returned HTTP 500 Internal Server Error: boom");
    EXPECT_EQ(listing_requests(), (std::vector<std::string>{"active 1", "trash 1", "trash 2"}));
    // Active and the first trash page are stored; the vanished row is left alone.
    EXPECT_EQ(rows().size(), 1u + 100u + 1u);
    // The whole row is compared, not just its status: a refresh that failed part-way may not even
    // mark the attachment as missed.
    EXPECT_EQ(row_by_id(vanished.id), vanished);
    EXPECT_EQ(read_file(root / "vanished.jpg"), "vanished");
}

TEST_F(Refresh, AFailingAttachmentKeepsTheRowsBeforeItOnItsPage)
{
    keep_a_file();
    // The order of the three calls matters: "a" comes before the failing "b" on the page and must
    // be stored, "c" comes after it and must not be reached.
    auto first = add("2026/12/a.jpg", "a");
    auto broken = add("2026/12/b.jpg", "b");
    auto last = add("2026/12/c.jpg", "c");
    // b's row names a folder: hashing it fails.
    fs::create_directories(root / "b.jpg");
    auto row = synced_row(broken, root / "b.jpg");
    store(row);

    auto result = refresh_remote_media(*state, site.id);
    // Error 21 is EISDIR, what the system reports when a folder is read as a file.
    EXPECT_EQ(error_text(result), "Is a directory (os error 21)");
    ASSERT_TRUE(row_of(first.id));
    EXPECT_EQ(row_of(first.id)->sync_status, "pending_download");
    EXPECT_EQ(row_by_id(row.id), row);
    EXPECT_FALSE(row_of(last.id));
    // The connection is usable again: no transaction was left open.
    fs::remove(root / "b.jpg");
    // With the folder gone, "b.jpg" is simply a missing file, and the same page now goes through
    // to "c".
    refresh();
    EXPECT_TRUE(row_of(last.id));
}

TEST_F(Refresh, AFailingAttachmentOnAPageWhoseCommitIsRefusedLeavesNoTransactionOpen)
{
    keep_a_file();
    add("2026/12/a.jpg", "a");
    auto broken = add("2026/12/b.jpg", "b");
    fs::create_directories(root / "b.jpg");
    auto row = synced_row(broken, root / "b.jpg");
    store(row);
    {
        // Another reader of the state file keeps the page's COMMIT from taking the file.
        auto reader = db::Connection::open(dir / "data" / "ambrel.sqlite3");
        ASSERT_TRUE(reader.has_value()) << reader.error();
        // In SQLite a plain BEGIN takes no lock; the SELECT is what starts the read and holds the
        // shared lock. Without it the refresh could commit undisturbed and the test would show
        // nothing.
        ASSERT_TRUE(reader->execute_batch("BEGIN; SELECT COUNT(*) FROM media_items;").has_value());
        // The attachment's own error has to come out, not the one from the refused commit. The
        // reader goes at the end of this block, so the next refresh finds the state file free.
        EXPECT_EQ(error_text(refresh_remote_media(*state, site.id)), "Is a directory (os error 21)");
    }
    fs::remove(root / "b.jpg");
    // This refresh has to open a transaction of its own, which SQLite refuses while an earlier one
    // is still open on the connection.
    refresh();
    EXPECT_EQ(row_by_id(row.id)->sync_status, "pending_download");
}

TEST_F(Refresh, AnEmptyPageEndsTheListingWhateverItsTotalSays)
{
    add("2026/12/a.jpg", "a");
    // The answer claims 9 records on four billion pages yet holds none. Following the page count
    // would practically never end, so the empty page has to stop the reading. The rule is used
    // once.
    server.add_rule({.method = "GET",
                     .path = kMediaPath,
                     .page = "1",
                     .status = 200,
                     .body = R"({"items":[],"pagination":{"page":1,"per_page":100,"total":9,"total_pages":4000000000}})",
                     .content_type = "application/json",
                     .times = 1});
    EXPECT_EQ(error_text(refresh_remote_media(*state, site.id)),
              "WordPress listed 0 of the 9 media items it reported for Site; nothing was reconciled and new files "
              "wait until a whole list is read.");
    // The trash listing is still read after the short active one; the missing records are reported
    // only once both have been asked for.
    EXPECT_EQ(listing_requests(), (std::vector<std::string>{"active 1", "trash 1"}));
}

// One vanished attachment per run, by setting and by what lies at its local path.
struct ReconcileCase {
    const char* name;
    const char* behavior;
    // What lies at the row's path. "unedited" and "edited" differ only in the bytes written,
    // "missing" has a path but no file, and "no_path" has neither.
    enum class Local { unedited, edited, missing, in_trash, no_path } local;
    std::optional<const char*> status;  // none: the row is removed
    bool file_stays;
    const char* message;
};

class Reconcile : public Refresh, public ::testing::WithParamInterface<ReconcileCase> {};

// Takes three refreshes: the first only notes that the attachment is missing, the second acts on
// it by setting and local file, the third must find nothing left to do.
TEST_P(Reconcile, HandlesTheVanishedAttachmentBySetting)
{
    const auto& c = GetParam();
    using Local = ReconcileCase::Local;
    set_remote_delete_behavior(c.behavior);
    // One attachment stays in WordPress, so the listing is whole but not empty, and the vanished
    // one is the only difference.
    add("2026/12/kept.jpg", "still there");

    fake::Attachment missing;
    missing.id = 424'242;
    missing.relative_path = "2026/01/gone.jpg";
    missing.filename = "gone.jpg";
    missing.bytes = "base bytes";
    const fs::path path = c.local == Local::in_trash ? root / "Trash" / "gone.jpg" : root / "gone.jpg";
    auto row = synced_row(missing, path);
    if (c.local == Local::no_path)
        row.local_path.reset();
    if (c.local == Local::in_trash)
        row.sync_status = "trashed";
    // The row's base is always the hash of "base bytes". Writing "edited bytes" therefore makes a
    // copy that WordPress never had.
    const std::string bytes = c.local == Local::edited ? "edited bytes" : "base bytes";
    if (c.local != Local::missing && c.local != Local::no_path)
        write_file(path, bytes);
    row.ignored_status = "pending_replace";  // stale fields are dropped with the link
    store(row);
    // Where the vanished attachment's file is gone too, another file of the site shows that the
    // folder is the site's own.
    const bool own = c.local == Local::missing;
    if (own)
        keep_a_file();

    // A first whole listing that misses the attachment only marks it.
    refresh();
    EXPECT_EQ(row_by_id(row.id), row);
    EXPECT_EQ(fs::exists(path), c.local != Local::missing && c.local != Local::no_path);
    EXPECT_EQ(events(), std::vector<std::string>{"remote_media_added: Found new WordPress media kept.jpg"});

    auto listed = refresh();
    // The row of "kept.jpg" always counts, the vanished one only if it stays, and the extra file's
    // row where there is one. For "file_missing" that is 1 + 1 = 2, for "ask" it is 2 + 0.
    EXPECT_EQ(listed.size(), (c.status ? 2u : 1u) + own);
    auto after = row_by_id(row.id);
    if (!c.status) {
        EXPECT_FALSE(after);
    } else {
        ASSERT_TRUE(after);
        EXPECT_EQ(after->sync_status, *c.status);
        // What remains is a purely local item: everything that described the WordPress side or the
        // last sync is gone, while the path, size and hash of the file below still hold.
        EXPECT_EQ(after->wp_attachment_id, std::nullopt);
        EXPECT_EQ(after->remote_url, std::nullopt);
        EXPECT_EQ(after->remote_hash, std::nullopt);
        EXPECT_EQ(after->file_hash, std::nullopt);
        EXPECT_EQ(after->last_synced_at, std::nullopt);
        EXPECT_EQ(after->ignored_status, std::nullopt);
        // Hash and size must fit the bytes on disk, so for the edited cases they are those of
        // "edited bytes" and not of the base.
        EXPECT_EQ(after->local_hash, fake::PluginServer::sha256_text(bytes));
        EXPECT_EQ(after->filesize, bytes.size());
        EXPECT_EQ(after->local_path, row.local_path);
    }
    // In the "no_path" case nothing was ever written at this path, so false there means that no
    // file appeared.
    EXPECT_EQ(fs::exists(path), c.file_stays);
    if (c.file_stays)
        EXPECT_EQ(read_file(path), bytes);
    const std::vector<std::string> logged = {
        "remote_media_added: Found new WordPress media kept.jpg",
        std::string("remote_permanent_delete_detected: ") + c.message,
    };
    EXPECT_EQ(events(), logged);

    // An unlinked row is never reconciled again.
    refresh();
    EXPECT_EQ(events(), logged);
}

using Local = ReconcileCase::Local;
// The setting does not decide alone. An unedited trash mirror is removed even under "keep_local",
// and a row without a file goes even under "ask", as there is nothing to keep. An unknown setting
// is treated like "ask", the choice that deletes nothing.
INSTANTIATE_TEST_SUITE_P(
    Settings, Reconcile,
    ::testing::Values(
        ReconcileCase{"keep_local", "keep_local", Local::unedited, "pending_upload", true,
                      "gone.jpg was permanently deleted in WordPress; kept local copy as local only"},
        ReconcileCase{"ask", "ask", Local::unedited, "deleted_on_remote", true,
                      "gone.jpg was permanently deleted in WordPress; kept local copy for confirmation"},
        ReconcileCase{"unknown_setting", "sometimes", Local::unedited, "deleted_on_remote", true,
                      "gone.jpg was permanently deleted in WordPress; kept local copy for confirmation"},
        ReconcileCase{"delete_local", "delete_local", Local::unedited, std::nullopt, false,
                      "Deleted local copy of gone.jpg after WordPress permanent delete"},
        // A copy with unsynced edits is never deleted by a refresh: it waits like under "ask".
        ReconcileCase{"delete_local_keeps_edits", "delete_local", Local::edited, "deleted_on_remote", true,
                      "gone.jpg was permanently deleted in WordPress; kept local copy for confirmation"},
        ReconcileCase{"keep_local_with_edits", "keep_local", Local::edited, "pending_upload", true,
                      "gone.jpg was permanently deleted in WordPress; kept local copy as local only"},
        ReconcileCase{"trash_mirror", "keep_local", Local::in_trash, std::nullopt, false,
                      "Removed local trash mirror for gone.jpg after WordPress permanent delete"},
        ReconcileCase{"file_missing", "ask", Local::missing, std::nullopt, false,
                      "Removed gone.jpg because the WordPress attachment no longer exists"},
        ReconcileCase{"no_local_path", "delete_local", Local::no_path, std::nullopt, false,
                      "Removed gone.jpg because the WordPress attachment no longer exists"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Refresh, ATrashMirrorReachedThroughALinkIsNotRemovedOutsideTheFolder)
{
    TempDir outside;
    write_file(outside / "victim.jpg", "not ours");
    // Clears the way for the link, which cannot be created while a folder of that name exists.
    fs::remove_all(root / "Trash");
    fs::create_directory_symlink(outside.path(), root / "Trash");
    fake::Attachment missing;
    missing.id = 77;
    missing.relative_path = "2026/01/victim.jpg";
    missing.filename = "victim.jpg";
    missing.bytes = "not ours";
    // By its text the path lies inside the site's folder; only following the link shows that the
    // file is elsewhere. The bytes equal the base, so it is not an edit that holds the deletion
    // back.
    auto row = synced_row(missing, root / "Trash" / "victim.jpg");
    store(row);

    ASSERT_TRUE(refresh_remote_media(*state, site.id).has_value()); // the first whole listing to miss it
    auto result = refresh_remote_media(*state, site.id);
    EXPECT_EQ(error_text(result), "Refusing to delete a file outside the selected local folder.");
    EXPECT_EQ(read_file(outside / "victim.jpg"), "not ours");
    // The row stays as long as its file could not be removed.
    EXPECT_TRUE(row_by_id(row.id));
}

TEST_F(Refresh, OnlyRowsUntouchedSinceTheStartAreReconciled)
{
    set_remote_delete_behavior("ask");
    // All three files and rows are alike and none has an attachment on the server. What separates
    // them is only what the snapshot below says about each.
    auto make = [&](std::int64_t id, const std::string& name) {
        fake::Attachment attachment;
        attachment.id = id;
        attachment.relative_path = "2026/01/" + name;
        attachment.filename = name;
        attachment.bytes = name;
        write_file(root / name, name);
        auto row = synced_row(attachment, root / name);
        store(row);
        return row;
    };
    auto untouched = make(1, "untouched.jpg");
    auto linked_meanwhile = make(2, "uploaded.jpg");
    auto restored_meanwhile = make(3, "restored.jpg");
    // The rows as they were when the refresh began. "uploaded.jpg" is absent, having been linked
    // since, and "restored.jpg" was "trashed" then but is "synced" now. Only "untouched.jpg"
    // agrees with its present row, so it alone may be reconciled.
    const commands::LinkedRows at_start = {{untouched.id, {1, "synced", true}},
                                           {restored_meanwhile.id, {3, "trashed", true}}};

    auto guard = lock();
    // Called directly, since a change in the middle of a refresh can then be given as plain data.
    // None of the three attachments is named as listed.
    auto done = commands::reconcile_missing_remote_media(guard.conn(), site, {}, at_start);
    ASSERT_TRUE(done.has_value()) << done.error();
    EXPECT_EQ(db::get_media(guard.conn(), site.id, untouched.id)->sync_status, "deleted_on_remote");
    EXPECT_EQ(db::get_media(guard.conn(), site.id, linked_meanwhile.id).value(), linked_meanwhile);
    EXPECT_EQ(db::get_media(guard.conn(), site.id, restored_meanwhile.id).value(), restored_meanwhile);
}

// WordPress trashes attachments of the first page while the refresh reads the second: the
// attachments after them move up onto the page already read and are in no listing this time.
TEST_F(Refresh, AListingThatShiftsWhilePagingReconcilesNothingUntilTheNextRefresh)
{
    // Under this setting a live attachment wrongly taken for deleted would cost its local file, so
    // the mistake could not go unseen.
    set_remote_delete_behavior("delete_local");
    const auto stored = library(150);
    // The three must be trashed once page 1 is already drawn up. Then 100, 101 and 102 move to
    // places 97 to 99, and page 2, starting at place 100, opens with what was 103. Those three are
    // in no listing although they are still live.
    server.set_before_answer([&](const fake::RecordedRequest& request) {
        auto param = request.params.find("page");
        if (request.path != kMediaPath || param == request.params.end() || param->second != "1" ||
            request.params.find("status")->second != "active")
            return;
        server.set_before_answer(nullptr);
        for (int i = 0; i < 3; ++i)
            set_status(stored[static_cast<std::size_t>(i)].wp_attachment_id.value(), "trash");
    });

    refresh();
    for (const auto& row : stored) {
        auto after = row_by_id(row.id);
        ASSERT_TRUE(after) << row.filename;
        EXPECT_EQ(after->wp_attachment_id, row.wp_attachment_id) << row.filename;
        EXPECT_TRUE(fs::exists(*after->local_path)) << row.filename;
    }
    for (const auto& event : events())
        EXPECT_EQ(event.find("remote_permanent_delete_detected"), std::string::npos) << event;

    // The next refresh reads a steady listing: every attachment in its place, nothing deleted.
    refresh();
    for (std::size_t i = 0; i < stored.size(); ++i) {
        auto after = row_by_id(stored[i].id);
        ASSERT_TRUE(after);
        // The first three were trashed on purpose and must have followed into the trash. The rest,
        // among them the three that were skipped, must be back to "synced".
        EXPECT_EQ(after->sync_status, i < 3 ? "trashed" : "synced") << stored[i].filename;
        EXPECT_EQ(read_file(*after->local_path), "bytes " + std::to_string(i));
    }
    for (const auto& event : events())
        EXPECT_EQ(event.find("remote_permanent_delete_detected"), std::string::npos) << event;
}

// Listings that promise more records than they hold. Attachment 6 is really gone; it waits for
// a listing that can be believed, and every other row keeps its link and its file meanwhile.
struct MissingRecordsCase {
    const char* name;
    const char* page;     // the page the fake answers with `body`
    const char* body;     // "{item}": the first attachment's record
    std::vector<std::string> requests;
    // GoogleTest finds this by argument lookup and uses it to print the parameter; otherwise it
    // would show the raw bytes of the struct.
    friend void PrintTo(const MissingRecordsCase& c, std::ostream* out) { *out << c.name; }
};

class MissingRecords : public Refresh, public ::testing::WithParamInterface<MissingRecordsCase> {};

TEST_P(MissingRecords, ReconcileNothingUntilAWholeListing)
{
    const auto& c = GetParam();
    set_remote_delete_behavior("delete_local");
    // Without the one deleted below, 249 attachments remain: three pages, and the total that both
    // canned answers report.
    const auto stored = library(250);
    const auto& gone = stored[5];
    delete_for_good(*gone.wp_attachment_id);
    std::string body = c.body;
    // The placeholder is six characters long, hence the 6. A real record is put in so that the
    // page can be read like one from the server; a body without the placeholder is used as it is.
    if (auto at = body.find("{item}"); at != std::string::npos)
        body.replace(at, 6, server.item_json(*stored[0].wp_attachment_id));
    server.clear_requests();
    // Used for one request only, so the refreshes after the first see the true listing.
    server.add_rule({.method = "GET", .path = kMediaPath, .page = c.page, .status = 200, .body = body,
                     .content_type = "application/json", .times = 1});

    refresh();
    EXPECT_EQ(listing_requests(), c.requests);
    expect_still_linked(stored);
    EXPECT_TRUE(events().empty());

    // The short listing before must not count as a miss. If it did, this first whole one would
    // already be the second and the row would be gone here.
    refresh();
    expect_still_linked(stored); // the first whole listing to miss it
    refresh();
    expect_still_linked(stored, gone.id);
    EXPECT_FALSE(row_by_id(gone.id));
    EXPECT_FALSE(fs::exists(root / gone.filename));
}

// The first case stops at the empty page 2 and never asks for page 3. In the second the paging
// looks complete, one page of one, and only the total of 249 against a single record shows that
// something is missing.
INSTANTIATE_TEST_SUITE_P(
    Listings, MissingRecords,
    ::testing::Values(
        MissingRecordsCase{"empty_middle_page", "2",
                           R"({"items":[],"pagination":{"page":2,"per_page":100,"total":249,"total_pages":3}})",
                           {"active 1", "active 2", "trash 1"}},
        MissingRecordsCase{"fewer_records_than_total", "1",
                           R"({"items":[{item}],"pagination":{"page":1,"per_page":100,"total":249,"total_pages":1}})",
                           {"active 1", "trash 1"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Refresh, ListingPagesThatNeverEndStopAtTheFirstPageCountAndFail)
{
    // Every listing request finds 100 more attachments: each page reports one page more.
    for (int i = 0; i < 150; ++i)
        add("2026/12/file-" + std::to_string(i) + ".jpg", "x");
    // Continues the numbering after the first 150, so each added attachment has a name of its own.
    int added = 150;
    server.set_before_answer([&](const fake::RecordedRequest& request) {
        if (request.path != kMediaPath)
            return;
        for (int i = 0; i < 100; ++i, ++added)
            add("2026/12/file-" + std::to_string(added) + ".jpg", "x");
    });
    auto result = refresh_remote_media(*state, site.id);
    // The hook refers to a local variable of this test and is taken off before that goes out of
    // scope.
    server.set_before_answer(nullptr);
    EXPECT_EQ(error_text(result),
              "WordPress kept reporting more pages of its active media list; the refresh stopped after page 4.");
    // No "trash 1" follows: unlike a short listing, one that keeps growing ends the refresh at
    // once.
    EXPECT_EQ(listing_requests(), (std::vector<std::string>{"active 1", "active 2", "active 3", "active 4"}));
}

// WordPress trashes an attachment of the first page during every reading of the live listing,
// so that no listing is whole: the attachment deleted for good stays linked with every other row
// while it lasts, and the first whole listing reconciles it alone.
TEST_F(Refresh, AListingThatShiftsOnEveryRefreshReconcilesNothingUntilAWholeOne)
{
    set_remote_delete_behavior("delete_local");
    const auto stored = library(250);
    // Place 220 is on the third page, well behind the attachments trashed from the front, so its
    // absence is real while others are missing only through the shift.
    const auto& gone = stored[220];
    delete_for_good(*gone.wp_attachment_id);
    std::size_t next_to_trash = 0;
    // Each refresh asks for active page 1 once and so trashes exactly one more attachment, taken
    // from the front in order.
    server.set_before_answer([&](const fake::RecordedRequest& request) {
        auto page = request.params.find("page");
        auto status = request.params.find("status");
        if (request.path == kMediaPath && page != request.params.end() && page->second == "1" &&
            status != request.params.end() && status->second == "active")
            set_status(*stored[next_to_trash++].wp_attachment_id, "trash");
    });

    // Three refreshes in a row miss the deleted attachment. Two whole listings would be enough to
    // remove it, so this shows that short ones do not add up.
    for (int refreshes = 0; refreshes < 3; ++refreshes) {
        refresh();
        expect_still_linked(stored);
    }
    server.set_before_answer(nullptr);
    const auto trashed = next_to_trash;
    for (const auto& event : events())
        EXPECT_EQ(event.find("remote_permanent_delete_detected"), std::string::npos) << event;

    refresh();
    expect_still_linked(stored); // the first whole listing to miss it
    refresh();
    EXPECT_FALSE(row_by_id(gone.id));
    EXPECT_FALSE(fs::exists(root / gone.filename));
    expect_still_linked(stored, gone.id);
    // With three refreshes under the hook that makes 3 + 1 = 4 events.
    EXPECT_EQ(events().size(), trashed + 1) << "one trash event for each trashed and one for the deleted";
}

// An attachment restored after the live listing was read, before its page of the trash listing:
// it is in neither, and the refresh must not take it for deleted.
TEST_F(Refresh, ARestoreBetweenTheListingsIsNoticed)
{
    set_remote_delete_behavior("delete_local");
    const auto live = library(1);
    auto trashed_attachment = add("2026/12/back.jpg", "back bytes", "trash");
    write_file(root / "Trash" / "back.jpg", "back bytes");
    auto trashed = synced_row(trashed_attachment, root / "Trash" / "back.jpg");
    trashed.sync_status = "trashed";
    store(trashed);
    bool restored = false;
    // The first listing request is the one for live attachments. The flag limits the restore to
    // that moment, after which the trash listing no longer holds the attachment either.
    server.set_before_answer([&](const fake::RecordedRequest& request) {
        if (request.path == kMediaPath && !restored) {
            restored = true;
            set_status(trashed_attachment.id, "inherit");
        }
    });

    refresh();
    server.set_before_answer(nullptr);
    auto after = row_by_id(trashed.id);
    ASSERT_TRUE(after);
    // As the attachment was in neither listing, nothing is known about it, and the file must still
    // lie where it was.
    EXPECT_EQ(read_file(root / "Trash" / "back.jpg"), "back bytes");
    EXPECT_TRUE(events().empty());

    refresh();
    after = row_by_id(trashed.id);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->sync_status, "synced");
    EXPECT_EQ(after->local_path, (root / "back.jpg").string());
    EXPECT_EQ(read_file(root / "back.jpg"), "back bytes");
    expect_still_linked(live);
}

// A local edit not yet pushed when WordPress trashes the attachment: the edit follows the file
// into "Trash", and when WordPress deletes the attachment for good it is kept whatever the
// setting, its item waiting for the user.
class PendingEditThroughTrash : public Refresh, public ::testing::WithParamInterface<const char*> {};

// Two attachments go the same way, one with a local edit and one without. The second shows that
// the refresh does remove trash mirrors, so the first is kept because of its edit and not because
// nothing was cleaned up.
TEST_P(PendingEditThroughTrash, IsNeverRemoved)
{
    set_remote_delete_behavior(GetParam());
    auto edited = add("2026/12/photo.jpg", "wordpress bytes");
    auto plain = add("2026/12/plain.jpg", "plain bytes");
    write_file(root / "photo.jpg", "wordpress bytes");
    write_file(root / "plain.jpg", "plain bytes");
    auto edited_row = synced_row(edited, root / "photo.jpg");
    auto plain_row = synced_row(plain, root / "plain.jpg");
    store(edited_row);
    store(plain_row);
    write_file(root / "photo.jpg", "my edit");
    // This refresh lets the row take note of the edit before the attachment is trashed.
    refresh();
    ASSERT_EQ(row_by_id(edited_row.id)->sync_status, "pending_replace");

    set_status(edited.id, "trash");
    set_status(plain.id, "trash");
    refresh();
    EXPECT_EQ(row_by_id(edited_row.id)->sync_status, "trashed");
    EXPECT_EQ(read_file(root / "Trash/photo.jpg"), "my edit");

    for (auto id : {edited.id, plain.id}) {
        auto deleted = wp::permanently_delete_media(*state->http, site.url, site.username,
                                                    fake::Options{}.password, id);
        ASSERT_TRUE(deleted) << deleted.error();
    }
    refresh(); // the first whole listing to miss them
    EXPECT_EQ(row_by_id(edited_row.id)->wp_attachment_id, edited.id);
    refresh();
    auto kept = row_by_id(edited_row.id);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->sync_status, "deleted_on_remote");
    EXPECT_EQ(kept->wp_attachment_id, std::nullopt);
    // The kept edit stays in "Trash"; losing the attachment does not move it back to the live
    // folder.
    EXPECT_EQ(kept->local_path, (root / "Trash/photo.jpg").string());
    EXPECT_EQ(read_file(root / "Trash/photo.jpg"), "my edit");
    // The mirror that holds WordPress's own bytes goes with the attachment.
    EXPECT_FALSE(row_by_id(plain_row.id));
    EXPECT_FALSE(fs::exists(root / "Trash/plain.jpg"));
}

// The expectations do not depend on the parameter: all three settings must end alike, even
// "delete_local".
INSTANTIATE_TEST_SUITE_P(Settings, PendingEditThroughTrash, ::testing::Values("ask", "keep_local", "delete_local"));

// A local copy that differs from WordPress when the attachment goes to the trash keeps its
// base: back from the trash, the difference is told as it was before.
TEST_F(Refresh, ADifferenceSurvivesTheTrashAndTheRestore)
{
    struct Case {
        const char* what;
        const char* local;
        const char* remote;
        const char* after_restore;
    };
    // The outcome follows from comparing each side with the base. Only the local side differs:
    // upload it. Only WordPress differs: download it. Both differ: conflict. With the base lost in
    // the trash, these three could not be told apart.
    const Case cases[] = {
        {"local edit", "edited", "base", "pending_replace"},
        {"changed in WordPress", "base", "changed", "pending_download"},
        {"changed on both sides", "edited", "changed", "conflict"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The attachment starts with the base bytes so that synced_row records their hash. Its
        // bytes are changed only further down, after the row is stored, which leaves the row with
        // the older base. The case's text in the name keeps files and rows of one round apart from
        // the next.
        auto attachment = add(std::string("2026/12/") + c.what + ".jpg", "base");
        const fs::path path = root / attachment.filename;
        write_file(path, c.local);
        auto row = synced_row(attachment, path);
        row.local_hash = fake::PluginServer::sha256_text(c.local);
        store(row);
        attachment.bytes = c.remote;
        attachment.status = "trash";
        server.update(attachment);
        refresh();
        EXPECT_EQ(row_by_id(row.id)->sync_status, "trashed");

        set_status(attachment.id, "inherit");
        refresh();
        auto restored = row_by_id(row.id);
        EXPECT_EQ(restored->sync_status, c.after_restore);
        // The refresh only tells the difference; in none of the cases may it touch the bytes of
        // the local copy.
        EXPECT_EQ(read_file(*restored->local_path), c.local);
    }
}

TEST_F(Refresh, AttachmentNamesLongerThanAFileNameGetAShortenedLocalName)
{
    std::string name;
    // 148 characters of two bytes and ".jpg" make 300 bytes, over the 255 that common file systems
    // allow for one name, although it is only 152 characters long.
    for (int i = 0; i < 148; ++i)
        name += "\u00E9"; // 296 bytes of two-byte characters
    name += ".jpg";
    // The two names are the same and only the month folders differ. Shortening them alike would
    // give both attachments one local file.
    auto first = add("2026/12/" + name, "first");
    auto second = add("2026/11/" + name, "second");
    add("2026/12/short.jpg", "short");

    EXPECT_EQ(refresh().size(), 3u);
    std::set<std::string> paths;
    for (auto id : {first.id, second.id}) {
        auto row = row_of(id);
        ASSERT_TRUE(row);
        const std::string local_name = fs::path(*row->local_path).filename().string();
        EXPECT_LE(local_name.size(), 255u);
        EXPECT_TRUE(local_name.ends_with(".jpg")) << local_name;
        // A cut at a fixed byte count could split a two-byte character, so the shortened name is
        // checked for being whole text.
        EXPECT_TRUE(files::is_valid_utf8(local_name)) << local_name;
        // Only the local file is renamed; the row keeps the full name that WordPress uses.
        EXPECT_EQ(row->filename, name);
        paths.insert(*row->local_path);
    }
    EXPECT_EQ(paths.size(), 2u) << "two attachments, two local names";
}

TEST_F(Refresh, UnknownSiteAndMissingPasswordFailBeforeAnyRequest)
{
    EXPECT_EQ(error_text(refresh_remote_media(*state, "no-such-site")), "Query returned no rows");
    ASSERT_TRUE(credentials::remove(site.id, site.username));
    EXPECT_EQ(error_text(refresh_remote_media(*state, site.id)),
              "Credential store error: No matching credential found");
    // Checked once for both failures: the site and its password have to be looked up before
    // WordPress is contacted.
    EXPECT_TRUE(server.requests().empty());
}

} // namespace
} // namespace ambrel::test
