// Importing files and folders into a sync folder, from outside it and from inside.

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include "commands/import.hpp"
#include "local_fixture.hpp"

namespace ambrel::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Imports paths with `import_files` and checks the returned rows, the files on disk and the logged
// events. `import` serves the tests that expect success; those expecting a refusal, or naming an
// unknown site, call the command directly, because `import` records a failed call as a test
// failure. `names_of` then reduces the result to names and states. Results follow the sorted
// source paths, not the order of the arguments, and the expected lists rely on that.
class ImportTest : public LocalTest {
protected:
    void SetUp() override
    {
        LocalTest::SetUp();
        // The base fixture only works out this path. Without the folder, `fs::is_empty(root)` in
        // the tests below would throw.
        fs::create_directories(root);
    }

    // Uses EXPECT because the fatal ASSERT form cannot be used in a function that returns a value.
    // After a failure the caller gets an empty list.
    std::vector<models::MediaItem> import(const std::vector<fs::path>& paths)
    {
        std::vector<std::string> texts;
        for (const auto& path : paths)
            texts.push_back(path.string());
        auto imported = commands::import_files(*state, site.id, texts);
        EXPECT_TRUE(imported.has_value()) << imported.error();
        return imported.value_or(std::vector<models::MediaItem>{});
    }
};

// Takes the name from `local_path` and not from `filename`, so it shows where the file really
// landed, for example "photo-2.jpg pending_upload".
std::vector<std::string> names_of(const std::vector<models::MediaItem>& items)
{
    std::vector<std::string> out;
    for (const auto& item : items)
        out.push_back(fs::path(item.local_path.value_or("")).filename().string() + " " + item.sync_status);
    return out;
}

TEST_F(ImportTest, EmptyListTouchesNothing)
{
    // The site does not exist, yet the call succeeds: an empty list is answered without the site
    // being required.
    auto imported = commands::import_files(*state, "no-such-site", {});
    ASSERT_TRUE(imported.has_value());
    EXPECT_THAT(*imported, IsEmpty());
    EXPECT_TRUE(fs::is_empty(root));
}

TEST_F(ImportTest, UnknownSiteAndNothingImportable)
{
    write_file(dir / "in" / ".hidden.jpg", "h");
    // The folder holds nothing importable either, so this also fixes which error wins: the unknown
    // site is reported first.
    EXPECT_EQ(commands::import_files(*state, "no-such-site", {(dir / "in").string()}).error(),
              "Query returned no rows");
    EXPECT_TRUE(fs::is_empty(root));

    // A missing path and a folder with only a hidden file each contribute nothing. Neither is an
    // error by itself; the call fails because no file remains.
    auto none = commands::import_files(*state, site.id, {(dir / "missing.jpg").string(), (dir / "in").string()});
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error(), "No importable media files were found.");
    EXPECT_TRUE(fs::is_empty(root));
}

TEST_F(ImportTest, FolderFromOutsideIsFlattenedAndCopied)
{
    const fs::path in = dir / "in";
    write_file(in / "a.jpg", "a");
    write_file(in / ".hidden.jpg", "h");
    write_file(in / "Thumbs.db", "t");
    write_file(in / "sub" / "b.png", "b");

    auto imported = import({in, in / "a.jpg"}); // a.jpg named twice: imported once
    EXPECT_THAT(names_of(imported), ElementsAre("a.jpg pending_upload", "b.png pending_upload"));
    EXPECT_EQ(read_file(root / "a.jpg"), "a");
    EXPECT_EQ(read_file(root / "b.png"), "b");
    EXPECT_TRUE(fs::exists(in / "sub" / "b.png")); // copied, not moved
    // The remote path follows the new place at the top of the sync folder, so the "sub" of the
    // source is gone from it.
    EXPECT_EQ(imported[1].remote_path, "b.png");
    EXPECT_EQ(imported[1].local_hash, hash_of(root / "b.png"));
    EXPECT_EQ(rows().size(), 2u);
    EXPECT_THAT(events(), ElementsAre("local_media_added: Added a.jpg locally", "local_media_added: Added b.png locally"));
}

TEST_F(ImportTest, NameCollisionsGetNumberedNames)
{
    write_file(dir / "x" / "photo.jpg", "from x");
    write_file(dir / "y" / "photo.jpg", "from y");
    // Neither of these two files has a row, so a name counts as taken because of what is on disk.
    write_file(root / "photo-1.jpg", "untracked, already there");
    write_file(root / "photo.jpg", "untracked too");

    // The file from x is placed first: photo.jpg and photo-1.jpg are taken, so it becomes
    // photo-2.jpg. That name is then taken too, and the file from y gets photo-3.jpg. The
    // arguments are given in the opposite order to show that it does not matter.
    auto imported = import({dir / "y" / "photo.jpg", dir / "x" / "photo.jpg"});
    EXPECT_THAT(names_of(imported), ElementsAre("photo-2.jpg pending_upload", "photo-3.jpg pending_upload"));
    EXPECT_EQ(read_file(root / "photo-2.jpg"), "from x"); // the path that sorts first goes first
    EXPECT_EQ(read_file(root / "photo-3.jpg"), "from y");
    EXPECT_EQ(read_file(root / "photo.jpg"), "untracked too");
    EXPECT_EQ(read_file(root / "photo-1.jpg"), "untracked, already there");
}

TEST_F(ImportTest, FilesAlreadyInsideTheFolder)
{
    write_file(root / "tracked.jpg", "t");
    write_file(root / "untracked.jpg", "u");
    write_file(root / "sub" / "deep.jpg", "d");
    // Stored without a hash, so the hash checked below must have been filled in by the import.
    auto tracked = item("tracked", root / "tracked.jpg", "pending_upload");
    tracked.alt_text = "kept";
    store(tracked);
    auto deep = item("deep", root / "sub" / "deep.jpg", "pending_upload");
    store(deep);

    auto imported = import({root / "tracked.jpg", root / "untracked.jpg", root / "sub" / "deep.jpg"});
    EXPECT_THAT(names_of(imported),
                ElementsAre("deep.jpg pending_upload", "tracked.jpg pending_upload", "untracked.jpg pending_upload"));

    // The tracked file stays in place and keeps its row.
    EXPECT_EQ(imported[1].id, "tracked");
    EXPECT_EQ(imported[1].alt_text, "kept");
    EXPECT_EQ(imported[1].local_hash, hash_of(root / "tracked.jpg"));
    // The file in a subfolder moves to the top under a new row; the old row keeps its path.
    EXPECT_FALSE(fs::exists(root / "sub" / "deep.jpg"));
    EXPECT_EQ(read_file(root / "deep.jpg"), "d");
    EXPECT_NE(imported[0].id, "deep");
    EXPECT_EQ(row_at(root / "sub" / "deep.jpg")->id, "deep");
    // Only new rows are logged.
    EXPECT_THAT(events(),
                ElementsAre("local_media_added: Added deep.jpg locally", "local_media_added: Added untracked.jpg locally"));
}

TEST_F(ImportTest, BlankNameBecomesMediaFile)
{
    // The name consists of nothing but white space, one character of it outside ASCII, so trimming
    // ASCII spaces alone would not leave it blank.
    write_file(dir / "in" / "\xe3\x80\x80 ", "ideographic space"); // U+3000 and a space
    auto imported = import({dir / "in"});
    ASSERT_EQ(imported.size(), 1u);
    EXPECT_EQ(imported[0].local_path, (root / "media-file").string());
    EXPECT_EQ(read_file(root / "media-file"), "ideographic space");
}

TEST_F(ImportTest, SyncFolderWalkIncludesTrashAndLinksAreNotFollowed)
{
    write_file(root / "Trash" / "old.jpg", "o");
    write_file(dir / "elsewhere" / "far.jpg", "f");
    fs::create_directories(root);
    fs::create_directory_symlink(dir / "elsewhere", root / "link");

    // Importing the sync folder into itself brings Trash/old.jpg up to the top. Had the link been
    // followed, far.jpg would appear in the result and in the folder.
    auto imported = import({root});
    EXPECT_THAT(names_of(imported), ElementsAre("old.jpg pending_upload"));
    EXPECT_EQ(read_file(root / "old.jpg"), "o");
    EXPECT_FALSE(fs::exists(root / "far.jpg"));
}

} // namespace
} // namespace ambrel::test
