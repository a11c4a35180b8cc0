// The folder scan over a real sync folder and a real state database.

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <chrono>
#include <functional>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>

#include "commands/import.hpp"
#include "commands/scan.hpp"
#include "local_fixture.hpp"
#include "state/store_lock.hpp"
#include "support/exfat_mount.hpp"
#include "support/old_schema.hpp"
#include "support/raw_sql.hpp"

namespace ambrel::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Each test arranges files under root and rows in the database, runs the scan, and then compares
// rows, events and files. Rows passed to store() stand for what earlier runs or other commands
// left behind. Tests that expect a failure call commands::scan_local_folder directly, because
// scan() reports a failure as a test error.
class ScanTest : public LocalTest {
protected:
    std::vector<models::MediaItem> scan()
    {
        auto scanned = commands::scan_local_folder(*state, site.id);
        // The streamed error() is evaluated only when the check fails, so it is not read from a
        // result that holds a value. EXPECT lets the test go on, with the empty list from the next
        // line.
        EXPECT_TRUE(scanned.has_value()) << scanned.error();
        return scanned.value_or(std::vector<models::MediaItem>{});
    }
};

// Sorts the paths by their bytes, so a test can list what it expects without depending on the
// scan's own order. A row without a local path shows up as "-".
std::vector<std::string> paths_of(const std::vector<models::MediaItem>& items)
{
    std::vector<std::string> out;
    for (const auto& item : items)
        out.push_back(item.local_path.value_or("-"));
    std::ranges::sort(out);
    return out;
}

// Three scans over one folder: the first adds, the second finds nothing to do, the third meets one
// edit and one removal. Files in a hidden folder count as media, while .DS_Store, Thumbs.db and
// whatever lies in Trash, at either depth, are left out.
TEST_F(ScanTest, NewChangedUnchangedAndRemovedFilesAcrossScans)
{
    write_file(root / "a.jpg", "a");
    write_file(root / "sub" / "deeper" / "b.png", "b");
    write_file(root / ".hidden" / "c.gif", "c");
    write_file(root / ".DS_Store", "no");
    write_file(root / "sub" / "Thumbs.db", "no");
    write_file(root / "Trash" / "t.jpg", "no");
    write_file(root / "Trash" / "nested" / "u.jpg", "no");

    auto first = scan();
    EXPECT_THAT(paths_of(first), ElementsAre((root / ".hidden/c.gif").string(), (root / "a.jpg").string(),
                                             (root / "sub/deeper/b.png").string()));
    for (const auto& row : first)
        EXPECT_EQ(row.sync_status, "pending_upload");
    // The remote path is the path relative to the sync folder, with its subfolders.
    EXPECT_EQ(row_at(root / "sub/deeper/b.png")->remote_path, "sub/deeper/b.png");
    EXPECT_THAT(events(), ElementsAre("local_media_added: Added a.jpg locally", "local_media_added: Added b.png locally",
                                      "local_media_added: Added c.gif locally"));

    // Nothing changed: the same rows, no event.
    const std::string a_id = row_at(root / "a.jpg")->id;
    auto second = scan();
    EXPECT_EQ(paths_of(second), paths_of(first));
    // The same id shows that the row was kept, not removed and added again.
    EXPECT_EQ(row_at(root / "a.jpg")->id, a_id);
    EXPECT_EQ(row_at(root / "a.jpg")->sync_status, "pending_upload");
    EXPECT_EQ(events().size(), 3u);

    // The new text is 9 bytes long, which the filesize check below relies on. Editing a file that
    // still waits for upload updates its row but logs no event.
    write_file(root / "a.jpg", "a, edited");
    // b.png has no attachment, so its row is dropped outright and one removal is logged; a linked
    // row would be marked pending_delete instead.
    fs::remove(root / "sub" / "deeper" / "b.png");
    auto third = scan();
    EXPECT_THAT(paths_of(third), ElementsAre((root / ".hidden/c.gif").string(), (root / "a.jpg").string()));
    EXPECT_EQ(row_at(root / "a.jpg")->id, a_id);
    EXPECT_EQ(row_at(root / "a.jpg")->local_hash, hash_of(root / "a.jpg"));
    EXPECT_EQ(row_at(root / "a.jpg")->filesize, 9u);
    EXPECT_THAT(events(), ElementsAre("local_media_added: Added a.jpg locally", "local_media_added: Added b.png locally",
                                      "local_media_added: Added c.gif locally",
                                      "local_media_removed: b.png was removed locally"));
}

// Three rows whose files are not there, each with its own outcome. The linked row with a local
// hash becomes pending_delete, the linked row without one stays as it is, and the unlinked row is
// removed.
TEST_F(ScanTest, VanishedRowsAreSettled)
{
    keep_a_file();
    store(linked("linked", root / "gone.jpg", 5, "synced"));
    auto with_hash = linked("hashed", root / "had.jpg", 6, "synced");
    // There is no file to take a hash from, so one is set by hand. The same value in all three
    // fields makes local, remote and last synced content agree, which leaves the missing file as
    // the only difference.
    with_hash.local_hash = with_hash.file_hash = with_hash.remote_hash =
        "sha256:1111111111111111111111111111111111111111111111111111111111111111";
    store(with_hash);
    store(item("unlinked", root / "mine.jpg", "pending_upload"));

    auto answer = scan();
    EXPECT_TRUE(fs::is_directory(root / "Trash"));
    EXPECT_THAT(paths_of(answer), ElementsAre((root / "gone.jpg").string(), (root / "had.jpg").string(),
                                              (root / "own.jpg").string()));
    EXPECT_EQ(row_at(root / "had.jpg")->sync_status, "pending_delete");
    EXPECT_EQ(row_at(root / "gone.jpg")->sync_status, "synced"); // no local hash: its file never arrived
}

// Starts from an ignored row to show that ignoring a difference does not hide a later local
// removal. The scan must also clear the ignore marks, since they describe a local file that no
// longer exists.
TEST_F(ScanTest, LinkedFileRemovedBecomesPendingDeleteOnce)
{
    keep_a_file();
    write_file(root / "photo.jpg", "photo");
    auto row = linked("row-1", root / "photo.jpg", 7, "ignored");
    row.ignored_local_hash = row.local_hash;
    row.ignored_remote_hash = row.remote_hash;
    row.ignored_status = "pending_download";
    row.ignored_at = kOldTime;
    row.local_modified_at = kOldTime;
    row.last_synced_at = kOldTime;
    // The file exists while the row is built and is gone before the row is stored, so the scan
    // meets a row that remembers a file it cannot find.
    fs::remove(root / "photo.jpg");
    store(row);

    scan();
    auto marked = row_at(root / "photo.jpg");
    ASSERT_TRUE(marked);
    EXPECT_EQ(marked->sync_status, "pending_delete");
    EXPECT_FALSE(marked->local_hash);
    EXPECT_FALSE(marked->local_modified_at);
    EXPECT_FALSE(marked->ignored_local_hash || marked->ignored_remote_hash || marked->ignored_status ||
                 marked->ignored_at);
    // The remote side of the row and its last sync time survive; only what described the local
    // file is cleared.
    EXPECT_EQ(marked->file_hash, row.file_hash);
    EXPECT_EQ(marked->remote_hash, row.remote_hash);
    EXPECT_EQ(marked->last_synced_at, kOldTime);
    EXPECT_NE(marked->updated_at, kOldTime);
    EXPECT_THAT(events(), ElementsAre("local_delete_detected: photo.jpg was removed locally and is waiting for "
                                      "WordPress trash confirmation"));

    // Marked rows are left alone by later scans.
    auto again = row_at(root / "photo.jpg");
    scan();
    // Whole rows are compared, updated_at included, so even a rewrite with the same status would
    // fail here.
    EXPECT_EQ(row_at(root / "photo.jpg"), again);
    EXPECT_EQ(events().size(), 1u);
}

// When the root is gone, each tracked file looks removed. The scan has to stop before it draws
// that conclusion, or linked rows would be marked pending_delete because a drive was unplugged.
TEST_F(ScanTest, AMissingSyncFolderOrOneThatIsNotAFolderChangesNothing)
{
    write_file(root / "a.jpg", "a");
    write_file(root / "b.jpg", "b");
    store(linked("linked-a", root / "a.jpg", 1));
    store(linked("linked-b", root / "b.jpg", 2));
    write_file(root / "new.jpg", "new");
    // Settles the folder first, so that the state saved below is one a further scan leaves alone.
    scan();
    const auto before = rows();
    const auto logged = events();
    const std::string text = root.string();

    const struct {
        const char* what;
        std::function<void()> in_its_place; // after the folder was renamed away
        std::string message;
    } cases[] = {
        {"missing", [] {}, "The sync folder " + text + " is missing. Reconnect its drive or restore it; nothing was changed."},
        {"a file", [&] { write_file(root, "a file"); },
         "The sync folder " + text + " is not a folder. Restore it; nothing was changed."},
        {"a broken link", [&] { fs::create_symlink(dir / "unplugged-drive", root); },
         "The sync folder " + text + " is missing. Reconnect its drive or restore it; nothing was changed."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The folder is moved aside, not deleted, so the same files can return after each case.
        fs::rename(root, dir / "unplugged");
        c.in_its_place();
        // symlink_status does not follow links, so the broken link is recorded as a link and not
        // as something missing. The same call after the scan then shows whether anything was
        // created or replaced at root.
        const auto in_place = fs::symlink_status(root).type();

        auto scanned = commands::scan_local_folder(*state, site.id);
        ASSERT_FALSE(scanned.has_value());
        EXPECT_EQ(scanned.error(), c.message);
        EXPECT_EQ(rows(), before);
        EXPECT_EQ(events(), logged);
        EXPECT_EQ(fs::symlink_status(root).type(), in_place) << "nothing created in its place";
        EXPECT_EQ(read_file(dir / "unplugged" / "a.jpg"), "a");

        fs::remove(root);
        fs::rename(dir / "unplugged", root);
    }
    // Back in place: nothing to do.
    scan();
    EXPECT_EQ(rows(), before);
    EXPECT_EQ(events(), logged);
}

// The scan needs Trash as a folder. A plain file of that name ends the run with the system's own
// error text, and the file is neither replaced nor changed.
TEST_F(ScanTest, AFileInThePlaceOfTheTrashFolderFailsWithTheSystemText)
{
    write_file(root / "Trash", "a file");
    auto scanned = commands::scan_local_folder(*state, site.id);
    ASSERT_FALSE(scanned.has_value());
    EXPECT_EQ(scanned.error(), "File exists (os error 17)");
    EXPECT_EQ(read_file(root / "Trash"), "a file");
}

TEST_F(ScanTest, ACommitRefusedWhileAnotherReaderHoldsTheFileLeavesNoTransactionOpen)
{
    write_file(root / "a.jpg", "a");
    {
        auto reader = db::Connection::open(dir / "data" / "ambrel.sqlite3");
        ASSERT_TRUE(reader.has_value()) << reader.error();
        // The finished SELECT inside an open BEGIN keeps a read lock on the database file until
        // this connection closes at the end of the block. That lock is what refuses the scan's
        // commit.
        ASSERT_TRUE(reader->execute_batch("BEGIN; SELECT COUNT(*) FROM media_items;").has_value());
        auto blocked = commands::scan_local_folder(*state, site.id);
        ASSERT_FALSE(blocked.has_value());
        EXPECT_EQ(blocked.error(), "database is locked");
    }
    // The reader has gone: the next scan stores its rows for good.
    scan();
    EXPECT_TRUE(row_at(root / "a.jpg"));
    // Rows in a transaction left open would be visible to the state's own connection, so the check
    // above is not enough. A second connection sees only what was committed.
    auto other = db::Connection::open(dir / "data" / "ambrel.sqlite3");
    ASSERT_TRUE(other.has_value()) << other.error();
    auto seen = db::find_media_by_local_path(*other, site.id, files::path_to_string(root / "a.jpg"));
    ASSERT_TRUE(seen.has_value()) << seen.error();
    EXPECT_TRUE(seen->has_value()) << "committed, visible to another connection";
}

TEST_F(ScanTest, TrashAndTrashedRowsAreNeverTouched)
{
    keep_a_file();
    // Lets the scan settle the kept file first, so the rows saved below differ from later ones
    // only if a scan touches them.
    scan();
    // Neither row in Trash has a file behind it. Elsewhere the unlinked one would be removed as
    // vanished, so their survival shows that the vanished-file pass passes over paths in Trash.
    store(linked("in-trash", root / "Trash" / "old.jpg", 8, "synced"));
    store(item("unlinked-in-trash", root / "Trash" / "x.jpg", "pending_upload"));
    auto trashed = linked("trashed", root / "t.jpg", 9, "trashed");
    // A linked row with a local hash and no file would normally become pending_delete. Here the
    // status "trashed" is the only thing that prevents it.
    trashed.local_hash = "sha256:1111111111111111111111111111111111111111111111111111111111111111";
    store(trashed);
    const auto before = rows();
    scan();
    EXPECT_EQ(rows(), before);
    EXPECT_THAT(events(), IsEmpty());
}

// Something still exists at both paths, a folder at one and a dot-named file at the other, so
// neither row counts as vanished. The rows must also come through otherwise unchanged.
TEST_F(ScanTest, RowWhosePathIsNoLongerAMediaFileKeepsItsRow)
{
    auto folder = item("folder", root / "became-folder.jpg", "pending_upload");
    fs::create_directories(root / "became-folder.jpg");
    auto hidden = item("hidden", root / ".now-hidden.jpg", "pending_upload");
    write_file(root / ".now-hidden.jpg", "h");
    store(folder);
    store(hidden);
    const auto before = rows();
    scan();
    EXPECT_EQ(rows(), before);
}

// Links differ by what they point to. The root itself may be a link, a link to a file is tracked
// and hashed through its target, a link to a folder is not entered, and a broken link yields no
// row.
TEST_F(ScanTest, LinksBelowTheRootAreNotFollowedButTheRootIs)
{
    const fs::path real = dir / "real-sync";
    write_file(real / "a.jpg", "a");
    write_file(dir / "elsewhere" / "outside.jpg", "o");
    write_file(dir / "target.jpg", "t");
    fs::create_directory_symlink(dir / "elsewhere", real / "linked-folder");
    fs::create_symlink(dir / "target.jpg", real / "linked-file.jpg");
    fs::create_symlink(dir / "missing.jpg", real / "broken.jpg");
    // Nothing may exist at root before this line, because creating the link fails on a path
    // already taken.
    fs::create_directory_symlink(real, root);

    scan();
    // The stored paths go through root as the site names it, not through the folder the link
    // resolves to.
    EXPECT_THAT(paths_of(rows()), ElementsAre((root / "a.jpg").string(), (root / "linked-file.jpg").string()));
    EXPECT_EQ(row_at(root / "linked-file.jpg")->local_hash, hash_of(dir / "target.jpg"));
}

// Four "-scaled" files, each with an unscaled sibling in a different position: photo.jpg is
// untracked, shot.jpg has a fresh row waiting for upload, banner.png belongs to its own
// attachment, and kept.jpg is held for a decision. Only the first two may be moved to Trash.
TEST_F(ScanTest, UnscaledOriginalsAreMovedIntoTrashNeverLost)
{
    write_file(root / "photo-scaled.jpg", "scaled");
    write_file(root / "photo.jpg", "a user's own photo of the same name");
    write_file(root / "shot-scaled.jpg", "scaled");
    write_file(dir / "outside" / "shot.jpg", "imported a moment ago");
    write_file(root / "banner-scaled.png", "scaled");
    write_file(root / "banner.png", "owned original");
    write_file(root / "kept-scaled.jpg", "scaled");
    write_file(root / "kept.jpg", "held copy");
    store(linked("scaled", root / "photo-scaled.jpg", 1));
    store(linked("shot-scaled", root / "shot-scaled.jpg", 5));
    store(linked("banner-scaled", root / "banner-scaled.png", 2));
    store(linked("banner", root / "banner.png", 3));
    store(linked("kept-scaled", root / "kept-scaled.jpg", 4));
    // An original whose attachment was deleted in WordPress waits for the user's decision.
    auto held = item("held", root / "kept.jpg", "deleted_on_remote");
    // Gives the held row the hash of the file on disk, so that the file does not look edited.
    held.local_hash = hash_of(root / "kept.jpg");
    store(held);
    // The import tracks the file as a new local file, beside its "-scaled" sibling.
    auto imported = commands::import_files(*state, site.id, {(dir / "outside" / "shot.jpg").string()});
    ASSERT_TRUE(imported.has_value()) << imported.error();
    // Makes sure the row exists now; otherwise its absence after the scan would prove nothing.
    ASSERT_TRUE(row_at(root / "shot.jpg"));

    scan();
    // Out of the folder, untracked, so never uploaded as a second attachment; kept in Trash.
    for (const auto& gone : {root / "photo.jpg", root / "shot.jpg"}) {
        EXPECT_FALSE(fs::exists(gone)) << gone;
        EXPECT_FALSE(row_at(gone)) << gone;
    }
    EXPECT_EQ(read_file(root / "Trash" / "photo.jpg"), "a user's own photo of the same name");
    EXPECT_EQ(read_file(root / "Trash" / "shot.jpg"), "imported a moment ago");
    // With photo.jpg and shot.jpg untracked, nothing in the folder is left to upload.
    EXPECT_TRUE(std::ranges::none_of(rows(), [](const auto& row) { return row.sync_status == "pending_upload"; }));
    EXPECT_TRUE(fs::exists(root / "banner.png"));
    EXPECT_EQ(row_at(root / "banner.png")->sync_status, "synced");
    EXPECT_EQ(read_file(root / "kept.jpg"), "held copy");
    EXPECT_EQ(row_at(root / "kept.jpg")->sync_status, "deleted_on_remote");
    EXPECT_THAT(events(),
                ElementsAre("local_media_added: Added shot.jpg locally",
                            "local_media_removed: photo.jpg was moved to Trash/photo.jpg as the unscaled original of "
                            "photo-scaled.jpg",
                            "local_media_removed: shot.jpg was moved to Trash/shot.jpg as the unscaled original of "
                            "shot-scaled.jpg"));

    // The real unscaled original arriving again goes beside it under a free name.
    write_file(root / "photo.jpg", "the unscaled original");
    scan();
    EXPECT_FALSE(fs::exists(root / "photo.jpg"));
    EXPECT_EQ(read_file(root / "Trash" / "photo-1.jpg"), "the unscaled original");
    EXPECT_EQ(read_file(root / "Trash" / "photo.jpg"), "a user's own photo of the same name");
}

// A file that cannot be read stops the whole scan. Rows are dropped for missing files only after
// the walk has finished, because a walk cut short does not show which files are really gone.
TEST_F(ScanTest, UnreadableMediaFileEndsTheRunBeforeTheVanishedFilePass)
{
    // Reading this process's memory file from its start fails with an input/output error.
    fs::create_directories(root);
    fs::create_symlink("/proc/self/mem", root / "unreadable.jpg");
    // This row has no file, so a complete scan would remove it. It serves as the marker for
    // whether the vanished-file pass ran.
    store(item("vanished", root / "vanished.jpg", "pending_upload"));

    auto scanned = commands::scan_local_folder(*state, site.id);
    ASSERT_FALSE(scanned.has_value());
    EXPECT_EQ(scanned.error(), "Input/output error (os error 5)");
    EXPECT_TRUE(row_at(root / "vanished.jpg"));
    EXPECT_FALSE(row_at(root / "unreadable.jpg"));

    // With the cause gone, the next scan reaches the last pass and removes the row it had to leave
    // before.
    fs::remove(root / "unreadable.jpg");
    scan();
    EXPECT_FALSE(row_at(root / "vanished.jpg"));
}

// A leftover goes only if its name fits, it is older than the running start, and no row tracks it.
// The name form is ".ambrel-", sixteen hex digits and ".part", so ".ambrel-notes.part" stays. The
// three stale files show that the sweep covers the root, subfolders and Trash.
TEST_F(ScanTest, StaleTemporaryFilesOfEarlierRunsAreRemovedFreshOnesKept)
{
    const std::vector<fs::path> stale = {root / ".ambrel-0123456789abcdef.part", root / "sub" / ".ambrel-00000000000000ff.part",
                                         root / "Trash" / ".ambrel-fedcba9876543210.part"};
    for (const auto& path : stale)
        write_file(path, "half a download");
    write_file(root / ".ambrel-notes.part", "not one of ours");
    // An attachment stored under such a name before those names were kept for temporary files.
    const fs::path tracked = root / ".ambrel-1111111111111111.part";
    write_file(tracked, "an attachment");
    store(linked("tracked", tracked, 7));
    // A later start of the application: runs still going are younger than it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The old state has to be released before another one can open the same data folder.
    state.reset();
    auto restarted = init_app_state(dir / "data");
    ASSERT_TRUE(restarted.has_value()) << restarted.error();
    state = std::move(*restarted);
    // The name fits the form, but the file is written after the restart, so its age alone keeps
    // it.
    const fs::path fresh = root / ".ambrel-aaaaaaaaaaaaaaaa.part";
    write_file(fresh, "a download running now");

    // The tracked file has a temporary file's name as well, yet its row keeps it in the folder and
    // in the answer.
    EXPECT_THAT(paths_of(scan()), ElementsAre(tracked.string()));
    for (const auto& path : stale)
        EXPECT_FALSE(fs::exists(path)) << path;
    EXPECT_EQ(read_file(fresh), "a download running now");
    EXPECT_EQ(read_file(root / ".ambrel-notes.part"), "not one of ours");
    EXPECT_EQ(read_file(tracked), "an attachment");
    EXPECT_EQ(row_at(tracked)->sync_status, "synced");
    EXPECT_THAT(events(), IsEmpty());
}

// Fixes which moment divides old from new: the taking of the store's lock, not the later point at
// which the state is ready.
TEST_F(ScanTest, TemporaryFileMadeAfterTheStoreWasLockedIsNotAnEarlierRunsEvenBeforeTheStateIsBuilt)
{
    // A start-up on this store: its lock taken, then a while building the state (migrations, the
    // HTTP client), during which a file of a run still going appears: it is no earlier run's.
    state.reset();
    auto lock = lock_store(dir / "data");
    // Two separate questions: whether the call worked, and whether it actually obtained the lock.
    ASSERT_TRUE(lock.has_value() && *lock);
    const fs::path during = root / ".ambrel-bbbbbbbbbbbbbbbb.part";
    write_file(during, "a download started while this start-up ran");
    // Puts at least 50 ms between the file and the building of the state. If the dividing moment
    // were read inside init_app_state, the file would look older than this start and be deleted.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Hands over the lock already taken, and with it the moment it was taken, so that start-up
    // does not count from a later one.
    auto restarted = init_app_state(dir / "data", std::move(**lock));
    ASSERT_TRUE(restarted.has_value()) << restarted.error();
    state = std::move(*restarted);

    scan();
    EXPECT_EQ(read_file(during), "a download started while this start-up ran");
}

// What the store keeps of each file's metadata beside its hash.
std::string stamps(AppState& state)
{
    auto guard = state.db.lock();
    // IS NOT NULL reduces each column to 1 or 0, since the values themselves differ from run to
    // run. A line such as "photo.jpg|1|1|1|1" means that the full stamp is stored.
    return rows(guard->conn(), "SELECT filename, local_stat_size IS NOT NULL, local_stat_mtime_ns IS NOT NULL, "
                               "local_stat_ctime_ns IS NOT NULL, local_stat_inode IS NOT NULL "
                               "FROM media_items ORDER BY filename");
}

// Follows the stamp through its life: withheld while a file is too new, stored by a later scan,
// trusted while file and row stay the same, and dropped once either changes. The scan works on the
// stored stamp of size, modification time, change time and inode, and each of the last four files
// breaks that trust in a different way.
TEST_F(ScanTest, AnUnchangedFileKeepsItsRowAndIsReadOnlyAfterAChange)
{
    const std::vector<std::string> names = {"same.jpg", "rewritten.jpg", "touched.jpg", "replaced.jpg", "rerowed.jpg"};
    // The files' times are not older than this reading of the clock that stamps them.
    const std::int64_t written = files::file_clock_now_ns();
    for (const auto& name : names)
        write_file(root / name, "content of " + name);
    scan();
    // Just written: within the clock's resolution of their hashing, so nothing is kept to trust.
    // That holds for certain only if the scan ended within the window (2 s) of the writes; a
    // machine that held this test up longer leaves the scan free to trust them.
    if (files::file_clock_now_ns() - written <= 2'000'000'000)
        EXPECT_EQ(stamps(*state), "replaced.jpg|0|0|0|0\nrerowed.jpg|0|0|0|0\nrewritten.jpg|0|0|0|0\nsame.jpg|0|0|0|0\n"
                                  "touched.jpg|0|0|0|0\n");
    // Only equality of two marks matters: if a scan leaves the mark as it was, it wrote nothing to
    // the database.
    auto quiet_mark = [&] { return lock()->change_mark().value(); };
    {
        auto guard = lock();
        // A fixed old time makes rewrites visible. If the next scan stored any row again, its
        // updated_at would move and the comparison with first would fail.
        exec(guard.conn(), "UPDATE media_items SET updated_at = '2026-01-01T00:00:00Z'");
    }
    const auto first = rows();

    // Older than the clock's resolution now: read again once, and their stamps kept without
    // rewriting the rows.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    scan();
    EXPECT_EQ(rows(), first);
    EXPECT_EQ(stamps(*state), "replaced.jpg|1|1|1|1\nrerowed.jpg|1|1|1|1\nrewritten.jpg|1|1|1|1\nsame.jpg|1|1|1|1\n"
                              "touched.jpg|1|1|1|1\n");

    // An idle scan writes nothing at all.
    const auto mark = quiet_mark();
    scan();
    EXPECT_EQ(quiet_mark(), mark);

    // A row another command wrote since is evaluated again, though its file's stamp still holds.
    auto stale = *row_at(root / "same.jpg");
    // Only the status is made wrong; the hash and the file stay right. The return to
    // pending_upload therefore shows that the row was judged again, not that the file had changed.
    stale.sync_status = "conflict";
    store(stale);
    scan();
    EXPECT_EQ(row_at(root / "same.jpg")->sync_status, "pending_upload");

    // A planted hash shows which files the scan trusts without reading them.
    const std::string planted = "sha256:" + std::string(64, '0');
    {
        auto guard = lock();
        // Raw SQL leaves the stamps in force, whereas store(), used for rerowed.jpg below, ends
        // them. From here on a file that is read gets its true hash back, and a file that is
        // trusted keeps the planted one.
        exec(guard.conn(), "UPDATE media_items SET local_hash = '" + planted + "'");
    }
    // Undoes the visible traces of a change by setting the modification time back. The change time
    // cannot be set this way and still moves, so it is what gives the edit away.
    const auto same_size_and_mtime = [&](const fs::path& path, const std::function<void()>& change) {
        const auto mtime = fs::last_write_time(path);
        change();
        fs::last_write_time(path, mtime);
    };
    // The new text differs only in case, so the size stays the same. The file is rewritten in
    // place, which leaves the change time as the sign of the edit.
    same_size_and_mtime(root / "rewritten.jpg", [&] { write_file(root / "rewritten.jpg", "CONTENT of rewritten.jpg"); });
    same_size_and_mtime(root / "replaced.jpg", [&] {
        // Written outside the sync folder and then renamed over the old file, so the path now
        // leads to a different inode.
        write_file(dir / "copy.jpg", "CONTENT of replaced.jpg");
        fs::rename(dir / "copy.jpg", root / "replaced.jpg");
    });
    // The content stays the same and only the time moves by one second. That is enough to have the
    // file read again, which replaces the planted hash.
    fs::last_write_time(root / "touched.jpg", fs::last_write_time(root / "touched.jpg") + std::chrono::seconds(1));
    // Another command stores a new hash for the row (a download would): the stamp no longer vouches for it.
    auto rerowed = *row_at(root / "rerowed.jpg");
    rerowed.local_hash = "sha256:" + std::string(64, '1');
    store(rerowed);

    scan();
    // The planted hash is still there, so the file was not read.
    EXPECT_EQ(row_at(root / "same.jpg")->local_hash, planted);
    for (const auto& name : {"rewritten.jpg", "touched.jpg", "replaced.jpg", "rerowed.jpg"})
        EXPECT_EQ(row_at(root / name)->local_hash, hash_of(root / name)) << name;
}

// On exFAT the change time is the modification time: a same-size edit whose modification time
// was set back (as photo tools that keep dates do) leaves the whole stamp as it was.
TEST_F(ScanTest, OnExfatASameSizeEditWithItsTimeRestoredIsSeen)
{
    // Needs a real exFAT mount. Where none can be set up, the test is skipped with the reason and
    // does not fail.
    ExfatMount drive(dir.path());
    if (!drive.mounted())
        GTEST_SKIP() << drive.skip_reason();
    // Moves the site onto the mounted drive. The scan looks the site up by its id, so the new root
    // has to be stored as well, and the paths below start from drive.path() and not from the
    // fixture's root.
    site.local_root = (drive.path() / "sync").string();
    {
        auto guard = lock();
        ASSERT_TRUE(db::upsert_site(guard.conn(), site).has_value());
    }
    const fs::path photo = drive.path() / "sync" / "photo.jpg";
    // Both times set, as utime() does (exfat-fuse ignores a modification time set alone).
    const timespec taken[2] = {{1'600'000'000, 0}, {1'600'000'000, 0}};
    write_file(photo, "the first picture");
    ASSERT_EQ(::utimensat(AT_FDCWD, photo.c_str(), taken, 0), 0); // an old photo: its stamp is kept at once
    scan();
    // The stamp must be stored at this point. Without one the next scan would read the file
    // anyway, and the test would pass without showing anything.
    ASSERT_EQ(stamps(*state), "photo.jpg|1|1|1|1\n");

    // Both texts are 17 bytes long, so with the time restored below, neither size nor times tell
    // the two pictures apart.
    write_file(photo, "the other picture");
    ASSERT_EQ(::utimensat(AT_FDCWD, photo.c_str(), taken, 0), 0);
    scan();
    // The new hash shows that on this file system a matching stamp is not taken as proof of
    // unchanged content.
    EXPECT_EQ(row_at(photo)->local_hash, hash_of(photo));
}

// Between scans that leave the rows alone, the next one reads only what changed; a new file still
// finds the attachment whose own file went missing earlier.
TEST_F(ScanTest, AFileBackFromABackupAfterIdleScansIsLinkedToItsAttachment)
{
    keep_a_file();
    write_file(root / "photo.jpg", "a photo");
    store(linked("photo", root / "photo.jpg", 7));
    scan();
    fs::remove(root / "photo.jpg");
    // The first scan after the removal marks the linked row pending_delete; the next one finds
    // nothing new to do.
    scan();
    ASSERT_EQ(row_at(root / "photo.jpg")->sync_status, "pending_delete");
    scan();

    // The same bytes under another name. Content, not the name, has to lead the scan back to the
    // waiting row.
    write_file(root / "back from a backup.jpg", "a photo");
    EXPECT_THAT(paths_of(scan()), ElementsAre((root / "back from a backup.jpg").string(), (root / "own.jpg").string()));
    const auto row = row_at(root / "back from a backup.jpg");
    ASSERT_TRUE(row);
    // The old row took over the new path and is synced again. The answer above has no second row
    // for the file, so it is not uploaded as a new attachment.
    EXPECT_EQ(row->id, "photo");
    EXPECT_EQ(row->sync_status, "synced");
}

TEST_F(ScanTest, AnOlderDatabaseOpensAndScans)
{
    state.reset();
    // Removes the database the fixture created, so that one with the first schema can take its
    // place. The state is released first because it has that file open.
    fs::remove(dir / "data" / "ambrel.sqlite3");
    {
        auto conn = db::Connection::open(dir / "data" / "ambrel.sqlite3");
        ASSERT_TRUE(conn.has_value()) << conn.error();
        exec(*conn, kFirstSchema);
        // This row is linked, has a local hash and has no file in the folder, so after the upgrade
        // it should go the ordinary way to pending_delete.
        exec(*conn, "INSERT INTO sites VALUES ('site-1', 'Site', 'https://site.test', '" + root.string() +
                        "', 'admin', 't0', 't0');"
                        "INSERT INTO media_items (id, site_id, wp_attachment_id, local_path, filename, local_hash, "
                        "remote_hash, file_hash, sync_status, created_at, updated_at) VALUES ('old', 'site-1', 7, '" +
                        (root / "old.jpg").string() + "', 'old.jpg', '" + std::string("sha256:") +
                        std::string(64, '2') + "', 'sha256:" + std::string(64, '2') + "', 'sha256:" +
                        std::string(64, '2') + "', 'synced', 't0', 't0');");
        // A file of the site still in the folder.
        write_file(root / "own.jpg", "own bytes");
        // This row carries the true hash of its file, so the scan has nothing to change about it.
        exec(*conn, "INSERT INTO media_items (id, site_id, local_path, filename, local_hash, sync_status, created_at, "
                    "updated_at) VALUES ('own', 'site-1', '" + (root / "own.jpg").string() + "', 'own.jpg', '" +
                        hash_of(root / "own.jpg") + "', 'pending_upload', 't0', 't0');");
    }
    write_file(root / "new.jpg", "new");
    // The block above has closed its connection by now, so start-up opens the old file alone and
    // has to bring its schema up to date before the scan can use it.
    auto started = init_app_state(dir / "data");
    ASSERT_TRUE(started.has_value()) << started.error();
    state = std::move(*started);

    auto answer = scan();
    EXPECT_THAT(paths_of(answer),
                ElementsAre((root / "new.jpg").string(), (root / "old.jpg").string(), (root / "own.jpg").string()));
    EXPECT_EQ(row_at(root / "new.jpg")->sync_status, "pending_upload");
    EXPECT_EQ(row_at(root / "old.jpg")->sync_status, "pending_delete");
}

// Both scans may find the same files new. Whichever stores a file second has to find the first
// one's row, or files would be tracked or logged twice.
TEST_F(ScanTest, TwoScansAtOnceTrackEachFileOnce)
{
    for (int i = 0; i < 200; ++i)
        write_file(root / ("f" + std::to_string(i) + ".jpg"), std::to_string(i));
    Result<std::vector<models::MediaItem>> answers[2];
    {
        // Each thread writes its own slot of answers, and the jthreads join at the end of the
        // block, so both results are complete before they are read.
        std::jthread one([&] { answers[0] = commands::scan_local_folder(*state, site.id); });
        std::jthread two([&] { answers[1] = commands::scan_local_folder(*state, site.id); });
    }
    for (const auto& answer : answers) {
        ASSERT_TRUE(answer.has_value()) << answer.error();
        EXPECT_EQ(answer->size(), 200u);
    }
    EXPECT_EQ(rows().size(), 200u);
    auto guard = lock();
    // Counts events as well as rows: a scan that logged its additions again without adding rows
    // would give up to 400 here.
    EXPECT_EQ(count_rows(guard.conn(), "SELECT COUNT(*) FROM sync_events WHERE event_type = 'local_media_added'"), 200);
}

// Fixes the order of the answer: the conflicted row comes first, then ASCII names regardless of
// case, so "mango.JPG" stands before "Zebra.jpg", and then the other names by their bytes, 0xc3
// before 0xe6.
TEST_F(ScanTest, TheAnswerIsInTheListingOrderWithNonAsciiNamesAfterAscii)
{
    for (const char* name : {"\xc3\xa9t\xc3\xa9.jpg", "Zebra.jpg", "apple.jpg", "\xe6\x9d\xb1.png", "mango.JPG"})
        write_file(root / name, name);
    write_file(root / "conflicted.jpg", "mine");
    auto conflicted = linked("conflicted", root / "conflicted.jpg", 1, "conflict");
    // With the file's own hash, this makes three different values: both sides have moved away from
    // the last synced content. The row therefore stays a conflict through the scan.
    conflicted.file_hash = "sha256:" + std::string(64, '3');
    conflicted.remote_hash = "sha256:" + std::string(64, '4');
    store(conflicted);

    auto answer = scan();
    // Compares order as well as content, so the scan's answer and the stored listing can be used
    // interchangeably.
    EXPECT_EQ(answer, rows());
    std::vector<std::string> names;
    for (const auto& row : answer)
        names.push_back(row.filename);
    EXPECT_THAT(names, ElementsAre("conflicted.jpg", "apple.jpg", "mango.JPG", "Zebra.jpg", "\xc3\xa9t\xc3\xa9.jpg",
                                   "\xe6\x9d\xb1.png"));
}

} // namespace
} // namespace ambrel::test
