// The folder scan over a real sync folder and a real state database.

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include "commands/scan.hpp"
#include "local_fixture.hpp"

namespace ambrel::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class ScanTest : public LocalTest {
protected:
    std::vector<models::MediaItem> scan()
    {
        auto scanned = commands::scan_local_folder(*state, site.id);
        EXPECT_TRUE(scanned.has_value()) << scanned.error();
        return scanned.value_or(std::vector<models::MediaItem>{});
    }
};

std::vector<std::string> paths_of(const std::vector<models::MediaItem>& items)
{
    std::vector<std::string> out;
    for (const auto& item : items)
        out.push_back(item.local_path.value_or("-"));
    std::ranges::sort(out);
    return out;
}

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
    EXPECT_EQ(row_at(root / "sub/deeper/b.png")->remote_path, "sub/deeper/b.png");
    EXPECT_THAT(events(), ElementsAre("local_media_added: Added a.jpg locally", "local_media_added: Added b.png locally",
                                      "local_media_added: Added c.gif locally"));

    // Nothing changed: the same rows, no event.
    const std::string a_id = row_at(root / "a.jpg")->id;
    auto second = scan();
    EXPECT_EQ(paths_of(second), paths_of(first));
    EXPECT_EQ(row_at(root / "a.jpg")->id, a_id);
    EXPECT_EQ(row_at(root / "a.jpg")->sync_status, "pending_upload");
    EXPECT_EQ(events().size(), 3u);

    write_file(root / "a.jpg", "a, edited");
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

TEST_F(ScanTest, MissingFolderIsCreatedAndVanishedRowsSettled)
{
    store(linked("linked", root / "gone.jpg", 5, "synced"));
    auto with_hash = linked("hashed", root / "had.jpg", 6, "synced");
    with_hash.local_hash = with_hash.file_hash = with_hash.remote_hash =
        "sha256:1111111111111111111111111111111111111111111111111111111111111111";
    store(with_hash);
    store(item("unlinked", root / "mine.jpg", "pending_upload"));

    auto answer = scan();
    EXPECT_TRUE(fs::is_directory(root / "Trash"));
    EXPECT_THAT(paths_of(answer), ElementsAre((root / "gone.jpg").string(), (root / "had.jpg").string()));
    EXPECT_EQ(row_at(root / "had.jpg")->sync_status, "pending_delete");
    EXPECT_EQ(row_at(root / "gone.jpg")->sync_status, "synced"); // no local hash: its file never arrived
}

TEST_F(ScanTest, LinkedFileRemovedBecomesPendingDeleteOnce)
{
    write_file(root / "photo.jpg", "photo");
    auto row = linked("row-1", root / "photo.jpg", 7, "ignored");
    row.ignored_local_hash = row.local_hash;
    row.ignored_remote_hash = row.remote_hash;
    row.ignored_status = "pending_download";
    row.ignored_at = kOldTime;
    row.local_modified_at = kOldTime;
    row.last_synced_at = kOldTime;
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
    EXPECT_EQ(marked->file_hash, row.file_hash);
    EXPECT_EQ(marked->remote_hash, row.remote_hash);
    EXPECT_EQ(marked->last_synced_at, kOldTime);
    EXPECT_NE(marked->updated_at, kOldTime);
    EXPECT_THAT(events(), ElementsAre("local_delete_detected: photo.jpg was removed locally and is waiting for "
                                      "WordPress trash confirmation"));

    // Marked rows are left alone by later scans.
    auto again = row_at(root / "photo.jpg");
    scan();
    EXPECT_EQ(row_at(root / "photo.jpg"), again);
    EXPECT_EQ(events().size(), 1u);
}

TEST_F(ScanTest, AFileInThePlaceOfTheSyncFolderOrItsTrashFailsWithTheSystemText)
{
    for (const fs::path& in_the_way : {root, root / "Trash"}) {
        SCOPED_TRACE(in_the_way.string());
        fs::remove_all(root);
        fs::create_directories(in_the_way.parent_path());
        write_file(in_the_way, "a file");
        auto scanned = commands::scan_local_folder(*state, site.id);
        ASSERT_FALSE(scanned.has_value());
        EXPECT_EQ(scanned.error(), "File exists (os error 17)");
        EXPECT_EQ(read_file(in_the_way), "a file");
    }
}

TEST_F(ScanTest, ACommitRefusedWhileAnotherReaderHoldsTheFileLeavesNoTransactionOpen)
{
    write_file(root / "a.jpg", "a");
    {
        auto reader = db::Connection::open(dir / "data" / "ambrel.sqlite3");
        ASSERT_TRUE(reader.has_value()) << reader.error();
        ASSERT_TRUE(reader->execute_batch("BEGIN; SELECT COUNT(*) FROM media_items;").has_value());
        auto blocked = commands::scan_local_folder(*state, site.id);
        ASSERT_FALSE(blocked.has_value());
        EXPECT_EQ(blocked.error(), "database is locked");
    }
    // The reader has gone: the next scan stores its rows for good.
    scan();
    EXPECT_TRUE(row_at(root / "a.jpg"));
    auto other = db::Connection::open(dir / "data" / "ambrel.sqlite3");
    ASSERT_TRUE(other.has_value()) << other.error();
    auto seen = db::find_media_by_local_path(*other, site.id, files::path_to_string(root / "a.jpg"));
    ASSERT_TRUE(seen.has_value()) << seen.error();
    EXPECT_TRUE(seen->has_value()) << "committed, visible to another connection";
}

TEST_F(ScanTest, TrashAndTrashedRowsAreNeverTouched)
{
    store(linked("in-trash", root / "Trash" / "old.jpg", 8, "synced"));
    store(item("unlinked-in-trash", root / "Trash" / "x.jpg", "pending_upload"));
    auto trashed = linked("trashed", root / "t.jpg", 9, "trashed");
    trashed.local_hash = "sha256:1111111111111111111111111111111111111111111111111111111111111111";
    store(trashed);
    const auto before = rows();
    scan();
    EXPECT_EQ(rows(), before);
    EXPECT_THAT(events(), IsEmpty());
}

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

TEST_F(ScanTest, LinksBelowTheRootAreNotFollowedButTheRootIs)
{
    const fs::path real = dir / "real-sync";
    write_file(real / "a.jpg", "a");
    write_file(dir / "elsewhere" / "outside.jpg", "o");
    write_file(dir / "target.jpg", "t");
    fs::create_directory_symlink(dir / "elsewhere", real / "linked-folder");
    fs::create_symlink(dir / "target.jpg", real / "linked-file.jpg");
    fs::create_symlink(dir / "missing.jpg", real / "broken.jpg");
    fs::create_directory_symlink(real, root);

    scan();
    EXPECT_THAT(paths_of(rows()), ElementsAre((root / "a.jpg").string(), (root / "linked-file.jpg").string()));
    EXPECT_EQ(row_at(root / "linked-file.jpg")->local_hash, hash_of(dir / "target.jpg"));
}

TEST_F(ScanTest, UnscaledOriginalBesideALinkedScaledImage)
{
    write_file(root / "photo-scaled.jpg", "scaled");
    write_file(root / "photo.jpg", "original");
    write_file(root / "banner-scaled.png", "scaled");
    write_file(root / "banner.png", "owned original");
    write_file(root / "kept-scaled.jpg", "scaled");
    write_file(root / "kept.jpg", "held copy");
    store(linked("scaled", root / "photo-scaled.jpg", 1));
    store(item("unlinked-original", root / "photo.jpg", "pending_upload"));
    store(linked("banner-scaled", root / "banner-scaled.png", 2));
    store(linked("banner", root / "banner.png", 3));
    store(linked("kept-scaled", root / "kept-scaled.jpg", 4));
    // An original whose attachment was deleted in WordPress waits for the user's decision.
    auto held = item("held", root / "kept.jpg", "deleted_on_remote");
    held.local_hash = hash_of(root / "kept.jpg");
    store(held);

    scan();
    EXPECT_FALSE(fs::exists(root / "photo.jpg"));
    EXPECT_FALSE(row_at(root / "photo.jpg"));
    EXPECT_TRUE(fs::exists(root / "banner.png"));
    EXPECT_EQ(row_at(root / "banner.png")->sync_status, "synced");
    EXPECT_EQ(read_file(root / "kept.jpg"), "held copy");
    EXPECT_EQ(row_at(root / "kept.jpg")->sync_status, "deleted_on_remote");
    EXPECT_THAT(events(), IsEmpty());
}

TEST_F(ScanTest, UnreadableMediaFileEndsTheRunBeforeTheVanishedFilePass)
{
    // Reading this process's memory file from its start fails with an input/output error.
    fs::create_directories(root);
    fs::create_symlink("/proc/self/mem", root / "unreadable.jpg");
    store(item("vanished", root / "vanished.jpg", "pending_upload"));

    auto scanned = commands::scan_local_folder(*state, site.id);
    ASSERT_FALSE(scanned.has_value());
    EXPECT_EQ(scanned.error(), "Input/output error (os error 5)");
    EXPECT_TRUE(row_at(root / "vanished.jpg"));
    EXPECT_FALSE(row_at(root / "unreadable.jpg"));

    fs::remove(root / "unreadable.jpg");
    scan();
    EXPECT_FALSE(row_at(root / "vanished.jpg"));
}

} // namespace
} // namespace ambrel::test
