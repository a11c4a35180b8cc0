// Accepting a difference, resuming tracking, and deleting the local copy of an item deleted in
// WordPress.

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include "commands/differences.hpp"
#include "local_fixture.hpp"

namespace ambrel::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Runs the accept, resume and delete-local-copy commands against a started application state in a
// temporary folder, and compares each answer with the row read back from the database. A test
// stores "row-1" first, through `stored` or the fixture's `item` and `store`, then adjusts a field
// or the file, calls a command, and checks the row, the disk and the logged events. Storing under
// the same id again replaces the row, which lets the loops reuse one id. The three hashes only
// need to differ from each other; no file is read to obtain them.
constexpr const char* kA = "sha256:aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
constexpr const char* kB = "sha256:bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
constexpr const char* kC = "sha256:cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc";

class DifferencesTest : public LocalTest {
protected:
    // Returns the same row it stored, so a test can later prove that nothing changed. The row is
    // linked and its two hashes differ, while `file_hash` stays unset. No photo.jpg is written;
    // tests that need the file on disk write it themselves.
    models::MediaItem stored(const std::string& status)
    {
        auto row = item("row-1", root / "photo.jpg", status);
        row.wp_attachment_id = 4;
        row.local_hash = kA;
        row.remote_hash = kB;
        store(row);
        return row;
    }

    // A failed lookup is recorded and answered with an empty item, so the caller's comparison
    // still runs on a real object. The guard ends with this helper, so the database lock is not
    // held when the test calls its next command.
    models::MediaItem get()
    {
        auto guard = lock();
        auto found = db::get_media(guard.conn(), site.id, "row-1");
        EXPECT_TRUE(found.has_value()) << found.error();
        return found.value_or(models::MediaItem{});
    }
};

TEST_F(DifferencesTest, AcceptingAndResumingEveryAcceptableState)
{
    for (const char* status : {"pending_upload", "pending_delete", "pending_replace", "pending_download",
                               "deleted_on_remote"}) {
        SCOPED_TRACE(status);
        const auto before = stored(status);
        auto accepted = commands::ignore_media_difference(*state, site.id, "row-1");
        // Stops the test on failure, because the lines below dereference the result and an
        // `expected` without a value must not be dereferenced.
        ASSERT_TRUE(accepted.has_value()) << accepted.error();
        EXPECT_EQ(accepted->sync_status, "ignored");
        // Acceptance keeps what it replaces: a row in "pending_upload" becomes "ignored" with
        // "pending_upload" remembered, along with the two hashes seen at that moment, kA and kB.
        EXPECT_EQ(accepted->ignored_status, status);
        EXPECT_EQ(accepted->ignored_local_hash, kA);
        EXPECT_EQ(accepted->ignored_remote_hash, kB);
        ASSERT_TRUE(accepted->ignored_at);
        EXPECT_EQ(accepted->updated_at, *accepted->ignored_at);
        EXPECT_EQ(get(), *accepted);

        // Accepting again answers the first acceptance unchanged.
        auto again = commands::ignore_media_difference(*state, site.id, "row-1");
        ASSERT_TRUE(again.has_value());
        EXPECT_EQ(*again, *accepted);

        // The file changed since: the accepted state still comes back as it was.
        auto changed = get();
        // The row's hash is now kC while the accepted one is still kA. Resuming must hand back the
        // remembered state all the same, not work out a new one from the hashes.
        changed.local_hash = kC;
        store(changed);
        auto resumed = commands::unignore_media_difference(*state, site.id, "row-1");
        ASSERT_TRUE(resumed.has_value()) << resumed.error();
        EXPECT_EQ(resumed->sync_status, status);
        // All four acceptance fields have to go together, since one left behind would describe an
        // acceptance that no longer holds.
        EXPECT_FALSE(resumed->ignored_local_hash || resumed->ignored_remote_hash || resumed->ignored_status ||
                     resumed->ignored_at);
        EXPECT_EQ(get(), *resumed);
        // Resuming restores the state only; the newer hash is not rolled back to the accepted kA.
        EXPECT_EQ(resumed->local_hash, kC);
        EXPECT_EQ(resumed->alt_text, before.alt_text);
    }
    // Checked after the loop, so it covers the accepting and resuming of all five states: neither
    // action logs an event.
    EXPECT_THAT(events(), IsEmpty());
}

TEST_F(DifferencesTest, AcceptingAPendingDeleteWithoutLocalHash)
{
    auto row = stored("pending_delete");
    row.local_hash.reset();
    store(row);
    auto accepted = commands::ignore_media_difference(*state, site.id, "row-1");
    ASSERT_TRUE(accepted.has_value()) << accepted.error();
    // A missing hash is remembered as missing and is no reason to refuse.
    EXPECT_FALSE(accepted->ignored_local_hash);
    EXPECT_EQ(accepted->ignored_status, "pending_delete");
}

TEST_F(DifferencesTest, OtherStatesAreRefusedAndUnchanged)
{
    for (const char* status : {"synced", "conflict", "trashed", "error"}) {
        SCOPED_TRACE(status);
        const auto before = stored(status);
        auto refused = commands::ignore_media_difference(*state, site.id, "row-1");
        ASSERT_FALSE(refused.has_value());
        // The message is built from the file name and the current state, for example "photo.jpg
        // cannot be accepted because it is synced."
        EXPECT_EQ(refused.error(), std::string("photo.jpg cannot be accepted because it is ") + status + ".");
        EXPECT_EQ(get(), before);

        // Resuming an item that is not "ignored" answers it unchanged.
        auto resumed = commands::unignore_media_difference(*state, site.id, "row-1");
        ASSERT_TRUE(resumed.has_value());
        EXPECT_EQ(*resumed, before);
        EXPECT_EQ(get(), before);
    }
}

TEST_F(DifferencesTest, UnknownItemOrSite)
{
    // "row-1" exists under the fixture's site, so the pair with "other" shows that the lookup
    // needs the site to match as well as the id.
    stored("pending_upload");
    for (auto [site_id, id] : std::vector<std::pair<std::string, std::string>>{{kSiteId, "nope"}, {"other", "row-1"}}) {
        EXPECT_EQ(commands::ignore_media_difference(*state, site_id, id).error(), "Query returned no rows");
        EXPECT_EQ(commands::unignore_media_difference(*state, site_id, id).error(), "Query returned no rows");
        EXPECT_EQ(commands::delete_local_copy(*state, site_id, id).error(), "Query returned no rows");
    }
}

// One row of the decision table. `base` goes into `file_hash`, the hash from when both sides last
// agreed, and `linked` decides whether the row gets an attachment id.
struct RecomputeCase {
    const char* name;
    std::optional<std::string> local, remote, base;
    bool linked;
    const char* expected;
};

TEST_F(DifferencesTest, ResumingWithoutAnAcceptedStateRecomputes)
{
    // When both hashes are known and differ on a linked row, the base tells which side moved.
    // Local kA and remote kB with base kB means only the local file changed, so "pending_replace";
    // base kA means only the remote changed, so "pending_download"; base kC matches neither, so
    // "conflict". Equal hashes give "synced" even though the base kC differs from them.
    const std::vector<RecomputeCase> cases = {
        {"nothing known", std::nullopt, kB, std::nullopt, false, "error"},
        {"no local hash, linked", std::nullopt, kB, std::nullopt, true, "pending_download"},
        {"no remote hash", kA, std::nullopt, std::nullopt, true, "pending_upload"},
        {"equal hashes", kA, kA, kC, true, "synced"},
        {"different, unlinked", kA, kB, std::nullopt, false, "pending_upload"},
        {"different, linked, only local changed", kA, kB, kB, true, "pending_replace"},
        {"different, linked, only remote changed", kA, kB, kA, true, "pending_download"},
        {"different, linked, both changed", kA, kB, kC, true, "conflict"},
    };
    for (const auto& c : cases) {
        // Each case runs twice, once with no remembered state and once with "odd", which is not an
        // acceptable state. Both must fall back to the same recomputed result.
        for (std::optional<std::string> remembered : {std::optional<std::string>(), std::optional<std::string>("odd")}) {
            SCOPED_TRACE(std::string(c.name) + (remembered ? " (unknown remembered state)" : ""));
            auto row = item("row-1", root / "photo.jpg", "ignored");
            row.local_hash = c.local;
            row.remote_hash = c.remote;
            row.file_hash = c.base;
            if (c.linked)
                row.wp_attachment_id = 4;
            row.ignored_status = remembered;
            // Set in both rounds, so there is an acceptance field to clear even when no state is
            // remembered.
            row.ignored_at = kOldTime;
            store(row);
            auto resumed = commands::unignore_media_difference(*state, site.id, "row-1");
            ASSERT_TRUE(resumed.has_value()) << resumed.error();
            EXPECT_EQ(resumed->sync_status, c.expected);
            EXPECT_FALSE(resumed->ignored_status || resumed->ignored_at);
        }
    }
}

TEST_F(DifferencesTest, DeletingTheLocalCopyInsideTheFolder)
{
    write_file(root / "photo.jpg", "copy");
    // The stored hash kA is not the hash of "copy", so the deletion is shown not to depend on the
    // file still matching its row.
    stored("deleted_on_remote");
    ASSERT_TRUE(commands::delete_local_copy(*state, site.id, "row-1").has_value());
    EXPECT_FALSE(fs::exists(root / "photo.jpg"));
    EXPECT_THAT(rows(), IsEmpty());
    EXPECT_THAT(events(),
                ElementsAre("local_copy_deleted: Deleted local copy of photo.jpg after it was deleted in WordPress"));
}

TEST_F(DifferencesTest, DeletingACopyThatIsGoneOrHasNoPath)
{
    // This row must be the only one left after both deletions, which shows that they remove their
    // own row and no other.
    const auto own = keep_a_file();
    stored("deleted_on_remote");
    ASSERT_TRUE(commands::delete_local_copy(*state, site.id, "row-1").has_value());
    EXPECT_THAT(rows(), ElementsAre(own));

    auto pathless = item("row-2", root / "x.jpg", "deleted_on_remote");
    // `item` fills in a path, so it has to be taken out again before storing.
    pathless.local_path.reset();
    store(pathless);
    ASSERT_TRUE(commands::delete_local_copy(*state, site.id, "row-2").has_value());
    EXPECT_THAT(rows(), ElementsAre(own));
    // One event for each deletion, although neither had a file to remove.
    EXPECT_EQ(events().size(), 2u);
}

TEST_F(DifferencesTest, DeletingACopyOutsideTheFolderIsRefused)
{
    fs::create_directories(root);
    write_file(dir / "outside.jpg", "keep me");
    // The state is the one that permits deletion and the sync folder exists, so only the file's
    // location can cause the refusal.
    auto row = item("row-1", dir / "outside.jpg", "deleted_on_remote");
    store(row);
    auto refused = commands::delete_local_copy(*state, site.id, "row-1");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "Refusing to delete a file outside the selected local folder.");
    EXPECT_EQ(read_file(dir / "outside.jpg"), "keep me");
    EXPECT_EQ(rows().size(), 1u);
    EXPECT_THAT(events(), IsEmpty());
}

TEST_F(DifferencesTest, DeletingACopyInAnyOtherStateIsRefused)
{
    // Written once before the loop, because every refused round has to leave it in place for the
    // next.
    write_file(root / "photo.jpg", "copy");
    for (const char* status : {"trashed", "synced", "ignored", "pending_delete"}) {
        SCOPED_TRACE(status);
        const auto before = stored(status);
        auto refused = commands::delete_local_copy(*state, site.id, "row-1");
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error(), "Only files deleted on WordPress can be removed with this action.");
        EXPECT_EQ(get(), before);
        EXPECT_TRUE(fs::exists(root / "photo.jpg"));
    }
    EXPECT_THAT(events(), IsEmpty());
}

} // namespace
} // namespace ambrel::test
