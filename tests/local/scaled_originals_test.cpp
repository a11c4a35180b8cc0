// The "-scaled" sibling rule and the two cleanups of unscaled originals.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "commands/scaled_originals.hpp"
#include "local_fixture.hpp"

namespace ambrel::test {
namespace {

using commands::cleanup_scaled_original_sibling;
using commands::cleanup_unlinked_scaled_original_sibling;
using commands::scaled_original_sibling_path;
using ::testing::ElementsAre;

// Each case goes through scaled_original_sibling_path and comes back as text, or as nullopt where
// the name has no sibling. The cases pin the rule: lower-case "-scaled" must stand directly before
// the last extension, and that extension must exist. So "a.b-scaled.png" gives "a.b.png", while
// "photo-scaled.jpg.bak" ends in ".bak" and gives nothing. The extension keeps its case, and names
// holding the byte 0xff have no sibling.
TEST(ScaledOriginalSiblingPath, NameRule)
{
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"folder/photo-scaled.jpg", "folder/photo.jpg"},
        {"/abs/folder/photo-scaled.jpg", "/abs/folder/photo.jpg"},
        {"photo-scaled.jpg", "photo.jpg"},
        {"a.b-scaled.png", "a.b.png"},
        {"-scaled.jpg", ".jpg"},
        {"photo-scaled.JPG", "photo.JPG"},
        {"photo-SCALED.jpg", std::nullopt},
        {"photo-Scaled.jpg", std::nullopt},
        {"photo-scaled", std::nullopt},
        {".photo-scaled", std::nullopt},
        {"photo-scaled.jpg.bak", std::nullopt},
        {"scaled.jpg", std::nullopt},
        {"photo-scaled\xff.jpg", std::nullopt},
        {"photo-scaled.jp\xff", std::nullopt},
    };
    for (const auto& [path, sibling] : cases) {
        SCOPED_TRACE(path);
        auto got = scaled_original_sibling_path(path);
        // Compared as strings, because two fs::path values can be equal though their text differs,
        // as "a//b" and "a/b" are.
        EXPECT_EQ(got ? std::optional(got->string()) : std::nullopt, sibling);
    }
}

class ScaledCleanupTest : public LocalTest {
protected:
    void SetUp() override
    {
        LocalTest::SetUp();
        sibling = root / "photo.jpg";
        text = files::path_to_string(sibling);
        scaled = linked("scaled", root / "photo-scaled.jpg", 1);
    }

    // Holds the lock for the length of the call, since this variant works on a connection the
    // caller already holds. The tests below read true as "no row is left at the sibling's path"
    // and false as "the file and its row were kept".
    Result<bool> cleanup()
    {
        auto guard = lock();
        return cleanup_unlinked_scaled_original_sibling(guard.conn(), site, scaled, text, sibling);
    }

    fs::path sibling;
    std::string text;
    models::MediaItem scaled;
};

TEST_F(ScaledCleanupTest, FileIsMovedIntoTrashUnderAFreeNameAndNamedInTheLog)
{
    // The plain name in Trash is already taken, so the move has to pick photo-1.jpg and must not
    // overwrite the older copy.
    write_file(root / "Trash" / "photo.jpg", "a trashed attachment's copy");
    write_file(sibling, "original");
    store(item("unlinked", sibling, "pending_upload"));

    EXPECT_EQ(cleanup(), true);
    EXPECT_FALSE(fs::exists(sibling));
    EXPECT_FALSE(row_at(sibling));
    EXPECT_EQ(read_file(root / "Trash" / "photo-1.jpg"), "original");
    EXPECT_EQ(read_file(root / "Trash" / "photo.jpg"), "a trashed attachment's copy");
    EXPECT_THAT(events(), ElementsAre("local_media_removed: photo.jpg was moved to Trash/photo-1.jpg as the "
                                      "unscaled original of photo-scaled.jpg"));
    auto guard = lock();
    auto logged = db::list_events(guard.conn(), site.id, 1, 10, "", "all", "all");
    ASSERT_TRUE(logged.has_value());
    // The event is filed under the scaled item, not under "unlinked", whose row has just been
    // removed.
    EXPECT_EQ(logged->items.at(0).media_item_id, "scaled");
}

// A sibling row linked to an attachment of its own is no leftover, so the "-scaled" name alone is
// not enough to move its file.
TEST_F(ScaledCleanupTest, LinkedRowKeepsFileAndRow)
{
    write_file(sibling, "original");
    store(linked("owner", sibling, 3));
    EXPECT_EQ(cleanup(), false);
    EXPECT_TRUE(fs::exists(sibling));
    EXPECT_TRUE(row_at(sibling));
}

// This row has no link either, as in the first test; only its status keeps the file in place.
TEST_F(ScaledCleanupTest, CopyDeletedOnRemoteIsHeldForTheUser)
{
    write_file(sibling, "original");
    store(item("held", sibling, "deleted_on_remote"));
    EXPECT_EQ(cleanup(), false);
    EXPECT_EQ(read_file(sibling), "original");
    ASSERT_TRUE(row_at(sibling));
    EXPECT_EQ(row_at(sibling)->sync_status, "deleted_on_remote");
}

TEST_F(ScaledCleanupTest, NothingThereOrAFolderThere)
{
    // With neither file nor row there is nothing to clean up, which counts as success.
    EXPECT_EQ(cleanup(), true);

    // A folder under the sibling's name is not moved, but the unlinked row that claimed the path
    // still goes.
    fs::create_directories(sibling / "inner");
    store(item("unlinked", sibling, "pending_upload"));
    EXPECT_EQ(cleanup(), true);
    EXPECT_TRUE(fs::is_directory(sibling));
    EXPECT_FALSE(row_at(sibling));
}

TEST_F(ScaledCleanupTest, LockingCleanupTakesTheLockOnlyForAScaledName)
{
    write_file(sibling, "original");
    auto scaled = linked("scaled", root / "photo-scaled.jpg", 1);
    auto plain = linked("plain", root / "other.jpg", 2);
    // Without a local path there is no name from which a sibling could be derived.
    auto pathless = scaled;
    pathless.local_path.reset();

    ASSERT_TRUE(cleanup_scaled_original_sibling(*state, site, scaled).has_value());
    EXPECT_FALSE(fs::exists(sibling));
    EXPECT_EQ(read_file(root / "Trash" / "photo.jpg"), "original");

    // With the lock poisoned, only the item with a sibling reaches for it.
    {
        // The block ends the guard before the calls below, so they meet a poisoned lock and not
        // one that is still held.
        auto guard = lock();
        guard.poison();
    }
    EXPECT_TRUE(cleanup_scaled_original_sibling(*state, site, plain).has_value());
    EXPECT_TRUE(cleanup_scaled_original_sibling(*state, site, pathless).has_value());
    auto poisoned = cleanup_scaled_original_sibling(*state, site, scaled);
    ASSERT_FALSE(poisoned.has_value());
    EXPECT_EQ(poisoned.error(), "poisoned lock: another task failed inside");
}

} // namespace
} // namespace ambrel::test
