// A folder that already holds the library (a second computer, a reinstall, a restored backup),
// connected as a new site and run through the pulses in either order, with and without hashes
// from the plugin: every file is linked to its attachment, nothing is uploaded again and nothing
// is downloaded beside it.

#include <algorithm>
#include <string>
#include <vector>

#include "commands/download.hpp"
#include "commands/refresh.hpp"
#include "commands/scan.hpp"
#include "commands/upload.hpp"
#include "files/paths.hpp"
#include "push/push_fixture.hpp"
#include "support/raw_sql.hpp"
#include "support/result_text.hpp"

namespace ambrel::test {
namespace {

using namespace commands;

class NewSite : public PushTest {
protected:
    void SetUp() override
    {
        PushTest::SetUp();
        if (HasFatalFailure())
            return;
        auto guard = lock();
        exec(guard.conn(), "UPDATE sites SET listed_at = NULL");
    }

    std::size_t uploads() { return requests_to("POST", plugin_path("/media")).size() - replacements(); }
    std::size_t replacements()
    {
        std::size_t n = 0;
        for (const auto& request : requests_to("POST", plugin_path("/media/")))
            n += request.path.ends_with("/replace");
        return n;
    }

    template <class T>
    void ok(const Result<T>& result)
    {
        ASSERT_TRUE(result.has_value()) << result.error();
    }
    void scan() { ok(scan_local_folder(*state, site.id)); }
    void push() { ok(upload_pending(*state, site.id)); }
    void refresh() { ok(refresh_remote_media(*state, site.id)); }
    void pull() { ok(download_pending(*state, site.id)); }
};

struct FolderCase {
    const char* name;
    bool scan_first; // the local pulse comes before the first remote one
    bool hashes;     // the plugin reports hashes
};

class ExistingFolder : public NewSite, public ::testing::WithParamInterface<FolderCase> {};

TEST_P(ExistingFolder, IsLinkedFileByFileWithNoUploadAndNoSecondCopy)
{
    server.set_report_hashes(GetParam().hashes);
    std::vector<std::string> names;
    for (int n = 0; n < 12; ++n) {
        const std::string name = "photo-" + std::to_string(n) + ".jpg";
        const std::string bytes = "bytes of photo " + std::to_string(n);
        server.add("2026/12/" + name, bytes);
        // With hashes one file lies under a name of the user's: its bytes alone tell whose it is.
        const std::string local = GetParam().hashes && n == 11 ? "renamed by the user.jpg" : name;
        write_file(root / local, bytes);
        names.push_back(local);
    }
    std::ranges::sort(names);

    const bool hashes = GetParam().hashes;
    const auto expect_linked = [&] {
        for (const auto& item : rows()) {
            EXPECT_EQ(item.sync_status, "synced") << item.filename;
            EXPECT_TRUE(item.wp_attachment_id.has_value()) << item.filename;
        }
    };
    // The site's first scan and first refresh in the order of the case; the push mode's local
    // pulse may come before any refresh. Each file is linked as soon as the step that can tell
    // its bytes has run. (Without hashes the sync rules cannot tell a synced file from one whose
    // attachment changed, so a later look may fetch it again: that is no second copy.)
    if (GetParam().scan_first) {
        scan();
        push();
        refresh();
        expect_linked();
    } else {
        refresh();
        if (!hashes)
            expect_linked();
        scan();
        if (hashes)
            expect_linked();
    }
    // Then the pulses of the push and pull modes, local (scan, push) and remote (refresh, pull, push).
    for (int round = 0; round < 2; ++round) {
        push();
        refresh();
        pull();
        push();
        scan();
        push();
    }

    EXPECT_EQ(server.attachments().size(), 12u);
    EXPECT_EQ(uploads(), 0u);
    EXPECT_EQ(replacements(), 0u);
    EXPECT_EQ(files_in(root), names);
    const auto items = rows();
    EXPECT_EQ(items.size(), 12u);
    for (const auto& item : items) {
        ASSERT_TRUE(item.wp_attachment_id.has_value()) << item.filename;
        EXPECT_EQ(read_file(*item.local_path), server.attachment(*item.wp_attachment_id)->bytes);
        if (hashes) {
            EXPECT_EQ(item.sync_status, "synced") << item.filename;
        }
    }
    if (hashes) { // nothing was fetched: every file was there already
        EXPECT_TRUE(requests_to("GET", "/uploads/").empty() && requests_to("GET", plugin_path("/media/")).empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Orders, ExistingFolder,
                         ::testing::Values(FolderCase{"scan_first", true, true},
                                           FolderCase{"scan_first_without_hashes", true, false},
                                           FolderCase{"refresh_first", false, true},
                                           FolderCase{"refresh_first_without_hashes", false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A folder holding a copy of the site's uploads folder, in WordPress's own year/month layout.
enum class First { scan, refresh_then_scan, pull, scan_then_pull, user_download };

struct LayoutCase {
    const char* name;
    First first;
    bool hashes = true; // the plugin reports hashes
};

class UploadsFolderCopy : public NewSite, public ::testing::WithParamInterface<LayoutCase> {
protected:
    // Every file below the sync folder, by its path below it ("Trash" left out).
    std::vector<std::string> files_below()
    {
        std::vector<std::string> found;
        for (const auto& entry : fs::recursive_directory_iterator(root))
            if (entry.is_regular_file() && !files::is_in_trash(root.string(), entry.path()))
                found.push_back(fs::relative(entry.path(), root).string());
        std::ranges::sort(found);
        return found;
    }
};

TEST_P(UploadsFolderCopy, IsLinkedWhereItLiesWhateverComesFirst)
{
    server.set_report_hashes(GetParam().hashes);
    std::vector<std::string> copies;
    for (int n = 0; n < 12; ++n) {
        const std::string relative = (n < 6 ? "2026/01/" : "2026/02/") + std::string("photo-") + std::to_string(n) + ".jpg";
        const std::string bytes = "bytes of photo " + std::to_string(n);
        server.add(relative, bytes);
        write_file(root / relative, bytes);
        copies.push_back(relative);
    }
    std::ranges::sort(copies);

    switch (GetParam().first) {
    case First::scan:
        scan();
        push();
        refresh();
        break;
    case First::refresh_then_scan:
        refresh();
        scan();
        break;
    case First::pull: // push_pull's remote pulse before any local one
        refresh();
        pull();
        break;
    case First::scan_then_pull: // push_pull's local pulse, then its remote one
        scan();
        push();
        refresh();
        pull();
        break;
    case First::user_download: { // "Download remote-only" pressed first: one item after another
        refresh();
        for (const auto& item : rows())
            if (item.sync_status == "pending_download")
                ok(download_media(*state, site.id, item.id));
        break;
    }
    }
    for (int round = 0; round < 2; ++round) {
        scan();
        push();
        refresh();
        pull();
        push();
    }

    EXPECT_EQ(server.attachments().size(), 12u);
    EXPECT_EQ(uploads(), 0u);
    EXPECT_EQ(replacements(), 0u);
    EXPECT_EQ(files_below(), copies);
    const auto items = rows();
    ASSERT_EQ(items.size(), 12u);
    for (const auto& item : items) {
        EXPECT_EQ(item.sync_status, "synced") << item.filename;
        ASSERT_TRUE(item.wp_attachment_id.has_value()) << item.filename;
        ASSERT_TRUE(item.local_path.has_value());
        EXPECT_EQ(fs::relative(*item.local_path, root).string(), server.attachment(*item.wp_attachment_id)->relative_path);
    }
    // With hashes nothing was fetched: every file was there already. Without, a pull reads an
    // attachment's bytes to tell which file holds them.
    if (GetParam().hashes) {
        EXPECT_TRUE(requests_to("GET", "/uploads/").empty());
        EXPECT_TRUE(requests_to("GET", plugin_path("/media/")).empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Orders, UploadsFolderCopy,
                         ::testing::Values(LayoutCase{"scan_first", First::scan},
                                           LayoutCase{"refresh_then_scan", First::refresh_then_scan},
                                           LayoutCase{"pull_first", First::pull},
                                           LayoutCase{"scan_then_pull", First::scan_then_pull},
                                           LayoutCase{"user_download_first", First::user_download},
                                           // Linked by the bytes a refresh reads for a file waiting
                                           // at the attachment's path, in push mode with no pull.
                                           LayoutCase{"scan_first_without_hashes", First::scan, false},
                                           LayoutCase{"refresh_then_scan_without_hashes", First::refresh_then_scan,
                                                      false},
                                           // Linked by the bytes a download reads.
                                           LayoutCase{"pull_first_without_hashes", First::pull, false},
                                           LayoutCase{"scan_then_pull_without_hashes", First::scan_then_pull, false},
                                           LayoutCase{"user_download_first_without_hashes", First::user_download,
                                                      false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Without hashes, a file outside the sync folder that a listed relative path reaches (by ".." or
// through a linked folder) is neither read against WordPress's bytes nor taken.
TEST_F(NewSite, LayoutPathLeavingTheFolderIsNotFollowed)
{
    server.set_report_hashes(false);
    const fs::path outside = dir / "outside";
    write_file(outside / "up.jpg", "bytes up");
    write_file(outside / "01" / "linked.jpg", "bytes linked");
    fs::create_directory_symlink(outside, root / "2026");
    server.add("../outside/up.jpg", "bytes up");
    server.add("2026/01/linked.jpg", "bytes linked");

    refresh();
    scan();
    push();

    EXPECT_TRUE(requests_to("GET", plugin_path("/media/")).empty());
    EXPECT_EQ(uploads(), 0u);
    EXPECT_EQ(read_file(outside / "up.jpg"), "bytes up");
    EXPECT_EQ(read_file(outside / "01" / "linked.jpg"), "bytes linked");
    const auto items = rows();
    ASSERT_EQ(items.size(), 2u);
    for (const auto& item : items) {
        EXPECT_EQ(item.sync_status, "pending_download") << item.filename;
        EXPECT_FALSE(item.local_path && files::starts_with_components(*item.local_path, outside)) << item.filename;
    }
}

TEST_F(NewSite, UploadsNothingBeforeItsFirstWholeListing)
{
    write_file(root / "new.jpg", "new bytes");
    scan();
    const auto item = row_at(root / "new.jpg");
    ASSERT_TRUE(item.has_value());

    // The pulse's push finds nothing to send yet; the user's own upload is told why.
    push();
    EXPECT_EQ(error_text(upload_media(*state, site.id, item->id)),
              "Nothing is uploaded to " + site.name +
                  " before its WordPress library has been read once, so that files already there are linked "
                  "instead of uploaded again. Refresh from WordPress, then try again.");
    EXPECT_EQ(uploads(), 0u);

    // A refresh that fails part-way is no whole listing.
    server.add_rule({.method = "GET", .path = plugin_path("/media"), .status = 500, .times = 1});
    EXPECT_FALSE(refresh_remote_media(*state, site.id).has_value());
    push();
    EXPECT_EQ(uploads(), 0u);

    refresh();
    push();
    EXPECT_EQ(uploads(), 1u);
    ASSERT_EQ(server.attachments().size(), 1u);
    EXPECT_EQ(server.attachments()[0].bytes, "new bytes");
}

} // namespace
} // namespace ambrel::test
