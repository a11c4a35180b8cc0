// Evaluating one local file against the row stored for its path.

#include <gtest/gtest.h>

#include "commands/local_item.hpp"
#include "wp/file_form.hpp"
#include "local_fixture.hpp"

namespace ambrel::test {
namespace {

using commands::media_item_from_local;

// Builds items from real files with `media_item_from_local` and checks which values come from the
// file, which from the stored row, and which state follows. The stored row is passed as an
// argument and the result is only inspected, so these tests put no media rows in the database. The
// state rests on three hashes: the file's own, the remote one, and `file_hash`, the base on which
// both sides last agreed. The two constants are made-up hashes that differ from each other and
// from the test file's.
constexpr const char* kBase = "sha256:1111111111111111111111111111111111111111111111111111111111111111";
constexpr const char* kOther = "sha256:2222222222222222222222222222222222222222222222222222222222222222";

class LocalItemTest : public LocalTest {
protected:
    // The base setup has to run first because it sets `root`. The hash is taken after the write,
    // since it must describe the bytes the tests evaluate.
    void SetUp() override
    {
        LocalTest::SetUp();
        // The subfolder makes the relative path differ from the bare file name, and the capital
        // extension shows that the type lookup ignores case.
        path = root / "sub" / "photo.JPG";
        write_file(path, "new bytes");
        local = hash_of(path);
    }

    fs::path path;
    // Hash of the bytes written in `SetUp`. It is not updated when a test rewrites the file.
    std::string local;
};

TEST_F(LocalItemTest, NewFileIsPendingUploadWithItsOwnFacts)
{
    // Without a stored row, the relative path given here becomes the item's `remote_path`.
    auto built = media_item_from_local(site, path, "sub/photo.JPG", std::nullopt);
    ASSERT_TRUE(built.has_value()) << built.error();
    EXPECT_EQ(built->sync_status, "pending_upload");
    EXPECT_EQ(built->id.size(), 36u);
    EXPECT_EQ(built->site_id, site.id);
    EXPECT_FALSE(built->wp_attachment_id);
    EXPECT_EQ(built->local_path, path.string());
    EXPECT_EQ(built->remote_path, "sub/photo.JPG");
    EXPECT_EQ(built->filename, "photo.JPG");
    EXPECT_EQ(built->mime_type, "image/jpeg");
    EXPECT_EQ(built->local_hash, local);
    // A new file has never been in step with WordPress, so it has neither a base hash nor a sync
    // time.
    EXPECT_FALSE(built->file_hash);
    EXPECT_FALSE(built->last_synced_at);
    // The length of "new bytes".
    EXPECT_EQ(built->filesize, 9u);
    EXPECT_EQ(built->local_modified_at, files::modified_at(path));
    EXPECT_EQ(built->alt_text, "");
    EXPECT_EQ(built->created_at, built->updated_at);
    EXPECT_FALSE(built->ignored_status);
}

// One stored row and the state it should lead to. An absent hash means that side is unknown, which
// is a different case from a hash that does not match.
struct StatusCase {
    const char* name;
    const char* stored_status;
    bool linked;
    std::optional<std::string> remote_hash;
    std::optional<std::string> file_hash; // "local" stands for the file's own hash
    const char* expected;
};

TEST_F(LocalItemTest, StatusFromTheStoredRow)
{
    const std::string L = "local";
    // "deleted_on_remote" outranks everything here, even a missing link; any other unlinked row is
    // "pending_upload" whatever its hashes. For linked rows, a remote hash equal to the file's
    // gives "synced" whatever the base. Otherwise the base decides: equal to the file's hash, it
    // gives "pending_download"; equal to the remote hash kBase, "pending_replace"; equal to
    // neither, or absent, "conflict". An unknown remote hash cannot show that WordPress stayed the
    // same, so a locally changed file is then a conflict too.
    const std::vector<StatusCase> cases = {
        {"unlinked row", "synced", false, kOther, kBase, "pending_upload"},
        {"deleted on remote keeps its state, linked", "deleted_on_remote", true, kOther, kBase, "deleted_on_remote"},
        {"deleted on remote keeps its state, unlinked", "deleted_on_remote", false, std::nullopt, std::nullopt,
         "deleted_on_remote"},
        {"remote equals local", "pending_download", true, L, kBase, "synced"},
        // Never in step with WordPress: the file at the attachment's name is not known to be its.
        {"no base, no remote hash", "pending_download", true, std::nullopt, std::nullopt, "conflict"},
        {"no base, other remote", "pending_download", true, kOther, std::nullopt, "conflict"},
        {"local unchanged, WordPress changed", "pending_download", true, kOther, L, "pending_download"},
        {"local unchanged, remote unknown", "synced", true, std::nullopt, L, "pending_download"},
        {"only local changed", "synced", true, kBase, kBase, "pending_replace"},
        {"both changed", "synced", true, kOther, kBase, "conflict"},
        {"local changed, remote unknown", "synced", true, std::nullopt, kBase, "conflict"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Swaps the word "local" for the real hash. An absent value does not compare equal to the
        // word, so it passes through and stays absent.
        auto resolve = [&](const std::optional<std::string>& h) { return h == L ? std::optional(local) : h; };
        models::MediaItem stored = item("row-1", path, c.stored_status);
        if (c.linked)
            stored.wp_attachment_id = 42;
        stored.remote_hash = resolve(c.remote_hash);
        stored.file_hash = resolve(c.file_hash);
        // These stored values differ from what the file and the call would give, so the checks
        // below can tell what is kept from what is derived again. The path "2024/05/photo.JPG"
        // must win over "sub/photo.JPG", while the stale type and file name must be replaced.
        stored.remote_path = "2024/05/photo.JPG";
        stored.alt_text = "kept alt";
        stored.mime_type = "text/stale";
        stored.filename = "stale.jpg";
        stored.last_synced_at = kOldTime;
        auto built = media_item_from_local(site, path, "sub/photo.JPG", stored);
        ASSERT_TRUE(built.has_value()) << built.error();
        EXPECT_EQ(built->sync_status, c.expected);
        EXPECT_EQ(built->id, "row-1");
        EXPECT_EQ(built->remote_path, "2024/05/photo.JPG");
        EXPECT_EQ(built->alt_text, "kept alt");
        EXPECT_EQ(built->filename, "photo.JPG");
        EXPECT_EQ(built->mime_type, "image/jpeg");
        EXPECT_EQ(built->created_at, kOldTime);
        EXPECT_EQ(built->local_hash, local);
        // Only agreement moves the base: with remote equal to local and base kBase, `file_hash`
        // becomes the file's hash and the sync time is renewed.
        if (std::string(c.expected) == "synced") {
            EXPECT_EQ(built->file_hash, local);
            EXPECT_NE(built->last_synced_at, kOldTime);
            EXPECT_EQ(built->last_synced_at, built->updated_at);
        } else {
            // In every other state the old base has to survive. Replacing it with the current hash
            // would lose the point of comparison that tells which side changed.
            EXPECT_EQ(built->file_hash, stored.file_hash);
            EXPECT_EQ(built->last_synced_at, kOldTime);
        }
    }
}

TEST_F(LocalItemTest, AcceptedDifferenceSurvivesWhileBothHashesStay)
{
    models::MediaItem stored = item("row-1", path, "ignored");
    stored.wp_attachment_id = 42;
    stored.remote_hash = kBase;
    stored.file_hash = kBase;
    // The accepted pair equals the file's present hash and the stored remote hash, so the
    // acceptance still applies and the item stays "ignored".
    stored.ignored_local_hash = local;
    stored.ignored_remote_hash = kBase;
    stored.ignored_status = "pending_replace";
    stored.ignored_at = kOldTime;

    auto kept = media_item_from_local(site, path, "photo.JPG", stored);
    ASSERT_TRUE(kept.has_value()) << kept.error();
    EXPECT_EQ(kept->sync_status, "ignored");
    EXPECT_EQ(kept->ignored_status, "pending_replace");
    EXPECT_EQ(kept->ignored_at, kOldTime);

    // Only the file changes; the same stored row is passed again, as a later scan would find it.
    write_file(path, "edited again");
    auto moved = media_item_from_local(site, path, "photo.JPG", stored);
    ASSERT_TRUE(moved.has_value()) << moved.error();
    // The new hash no longer matches the accepted one, so the state is worked out afresh: the
    // remote hash still equals the base kBase and the file does not, which makes it
    // "pending_replace".
    EXPECT_EQ(moved->sync_status, "pending_replace");
    // An acceptance covers one pair of hashes, so all its fields are dropped once that pair no
    // longer holds.
    EXPECT_FALSE(moved->ignored_local_hash || moved->ignored_remote_hash || moved->ignored_status || moved->ignored_at);
}

TEST_F(LocalItemTest, MimeTypeOnlyForKnownExtensions)
{
    // A name without an extension, or with an unknown one, gives no type at all instead of a
    // generic one.
    for (auto [name, type] : std::vector<std::pair<std::string, std::optional<std::string>>>{
             {"README", std::nullopt},
             {"data.unknownext", std::nullopt},
             {"clip.MP4", "video/mp4"},
             {"shot.webp", "image/webp"},
             {"doc.pdf", "application/pdf"}}) {
        SCOPED_TRACE(name);
        // The content is a single letter in every case, so the type can only come from the name.
        write_file(root / name, "x");
        auto built = media_item_from_local(site, root / name, name, std::nullopt);
        ASSERT_TRUE(built.has_value()) << built.error();
        EXPECT_EQ(built->mime_type, type);
    }
}

// The item's `mime_type` is the type its upload sends, for the extensions where the scan and
// the upload form once read two different tables.
TEST_F(LocalItemTest, MimeTypeIsTheTypeTheUploadSends)
{
    const std::pair<const char*, const char*> cases[] = {
        {"7z", "application/x-7z-compressed"},
        {"asf", "video/x-ms-asf"},
        {"docm", "application/vnd.ms-word.document.macroEnabled.12"},
        {"dot", "application/msword"},
        {"dotx", "application/vnd.openxmlformats-officedocument.wordprocessingml.template"},
        {"gz", "application/x-gzip"},
        {"jfif", "image/jpeg"},
        {"js", "application/javascript"},
        {"jxl", "image/jxl"},
        {"M4A", "audio/m4a"},
        {"md", "text/markdown"},
        {"mid", "audio/mid"},
        {"midi", "audio/mid"},
        {"mka", "audio/x-matroska"},
        {"mpe", "video/mpeg"},
        {"opus", "audio/opus"},
        {"pps", "application/vnd.ms-powerpoint"},
        {"ppsx", "application/vnd.openxmlformats-officedocument.presentationml.slideshow"},
        {"psd", "image/vnd.adobe.photoshop"},
        {"qt", "video/quicktime"},
        {"rar", "application/vnd.rar"},
        {"ttf", "font/ttf"},
        {"woff", "font/woff"},
        {"woff2", "font/woff2"},
        {"xlsm", "application/vnd.ms-excel.sheet.macroEnabled.12"},
        {"xml", "text/xml"},
        {"zip", "application/zip"},
    };
    for (auto [extension, type] : cases) {
        SCOPED_TRACE(extension);
        const std::string name = std::string("file.") + extension;
        write_file(root / name, "x");
        auto built = media_item_from_local(site, root / name, name, std::nullopt);
        ASSERT_TRUE(built.has_value()) << built.error();
        // The upload form is built from the same file and both types are compared with the same
        // expected value, so a change to either lookup alone fails here.
        auto form = wp::file_form(root / name);
        ASSERT_TRUE(form.has_value()) << form.error();
        EXPECT_EQ(built->mime_type, type);
        EXPECT_EQ(form->media_type, type);
    }
}

TEST_F(LocalItemTest, UnreadableFileFailsWithTheFileSystemText)
{
    // `SetUp` has already created the sync folder by writing below it, so only the file itself is
    // missing. The error is expected to be the file system's own text, with nothing added.
    auto built = media_item_from_local(site, root / "gone.jpg", "gone.jpg", std::nullopt);
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error(), "No such file or directory (os error 2)");
}

} // namespace
} // namespace ambrel::test
