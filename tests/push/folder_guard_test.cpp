// Every command that reads or writes the sync folder, with the folder gone: renamed away (an
// unplugged drive), renamed away with an empty folder made again at its path, or a drive not
// mounted, which leaves its empty mount point. Each fails with the scan's text before it sends
// anything, makes no folder or file in its place and changes no row; the refresh takes in only
// WordPress's side. Once the folder is back, nothing is out of place: the next scan finds every
// file where its row says.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>

#include <sys/stat.h>

#include "commands/differences.hpp"
#include "commands/download.hpp"
#include "commands/import.hpp"
#include "commands/metadata.hpp"
#include "commands/refresh.hpp"
#include "commands/replace.hpp"
#include "commands/scan.hpp"
#include "commands/trash.hpp"
#include "commands/upload.hpp"
#include "db/folder_identity.hpp"
#include "push/push_fixture.hpp"
#include "support/bind_mount.hpp"
#include "support/result_text.hpp"

namespace ambrel::test {
namespace {

using namespace commands;

// How the sync folder goes away.
enum class Gone {
    renamed,     // nothing left at its path
    made_again,  // an empty folder made at its path
    mount_point, // the folder is a mounted drive: unmounted, the empty mount point stays
};

class FolderGuard : public PushTest, public ::testing::WithParamInterface<Gone> {
protected:
    void SetUp() override
    {
        PushTest::SetUp();
        if (HasFatalFailure() || way() != Gone::mount_point)
            return;
        fs::remove_all(root);
        fs::create_directories(root);
        fs::create_directories(drive / "Trash");
        mount.emplace(drive, root);
        if (!mount->made())
            GTEST_SKIP() << mount->reason();
    }

    Gone way() const { return GetParam(); }

    std::string missing() const
    {
        return "The sync folder " + root.string() + " is missing. Reconnect its drive or restore it; nothing was changed.";
    }

    void unplug()
    {
        if (way() == Gone::mount_point) {
            mount.reset();
            return;
        }
        fs::rename(root, dir / "unplugged");
        if (way() == Gone::made_again)
            fs::create_directory(root);
    }
    void plug_back()
    {
        if (way() == Gone::mount_point) {
            mount.emplace(drive, root);
            ASSERT_TRUE(mount->made()) << mount->reason();
            return;
        }
        if (way() == Gone::made_again)
            fs::remove(root);
        fs::rename(dir / "unplugged", root);
    }

    // What stands at the folder's path while it is gone is as the user left it: nothing, or an
    // empty folder.
    void expect_stand_in_untouched(const char* step)
    {
        SCOPED_TRACE(step);
        if (way() == Gone::renamed) {
            EXPECT_EQ(fs::symlink_status(root).type(), fs::file_type::not_found) << "made again";
        } else {
            ASSERT_TRUE(fs::is_directory(root));
            EXPECT_EQ(names_in(root), std::vector<std::string>{});
        }
    }

    static std::vector<std::string> names_in(const fs::path& folder)
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder))
            names.push_back(entry.path().filename().string());
        std::ranges::sort(names);
        return names;
    }

    void expect_no_row_pending_delete()
    {
        for (const auto& row : rows())
            EXPECT_NE(row.sync_status, "pending_delete") << row.filename;
    }

    fs::path drive = dir / "drive";
    std::optional<BindMount> mount;
};

TEST_P(FolderGuard, EveryCommandOnTheFolderFailsAndChangesNothingWhileItIsMissing)
{
    synced_pair("synced", "a.jpg", "a bytes");
    auto remote_only = synced_pair("remote", "r.jpg", "remote bytes", "pending_download");
    fs::remove(root / "r.jpg");
    remote_only.local_hash.reset();
    store(remote_only);
    write_file(root / "new.jpg", "new bytes");
    auto trashed = synced_pair("trashed", "t.jpg", "trashed bytes", "trashed");
    auto in_trash = *server.attachment(*trashed.wp_attachment_id);
    in_trash.status = "trash";
    server.update(in_trash);
    fs::rename(root / "t.jpg", root / "Trash" / "t.jpg");
    trashed.local_path = files::path_to_string(root / "Trash" / "t.jpg");
    store(trashed);
    write_file(root / "gone.jpg", "gone bytes");
    store(item("gone", root / "gone.jpg", "deleted_on_remote"));
    write_file(dir / "outside" / "pick.jpg", "picked bytes");
    const std::string pick = (dir / "outside" / "pick.jpg").string();
    ASSERT_TRUE(scan_local_folder(*state, site.id).has_value());
    const auto new_row = row_at(root / "new.jpg");
    ASSERT_TRUE(new_row && new_row->sync_status == "pending_upload");

    const auto before = rows();
    const auto logged = events();
    server.clear_requests();
    unplug();

    const struct {
        const char* command;
        std::function<std::string()> run;
    } cases[] = {
        {"download_media", [&] { return error_text(download_media(*state, site.id, "remote")); }},
        {"download_pending", [&] { return error_text(download_pending(*state, site.id)); }},
        {"import_files", [&] { return error_text(import_files(*state, site.id, {pick})); }},
        {"upload_media", [&] { return error_text(upload_media(*state, site.id, new_row->id)); }},
        {"upload_pending", [&] { return error_text(upload_pending(*state, site.id)); }},
        {"replace_remote", [&] { return error_text(replace_remote(*state, site.id, "synced", pick, true)); }},
        {"delete_remote", [&] { return error_text(delete_remote(*state, site.id, "synced")); }},
        {"restore_remote", [&] { return error_text(restore_remote(*state, site.id, "trashed")); }},
        {"delete_permanently_remote", [&] { return error_text(delete_permanently_remote(*state, site.id, "trashed")); }},
        {"delete_local_copy", [&] { return error_text(delete_local_copy(*state, site.id, "gone")); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(c.run(), missing());
        expect_stand_in_untouched(c.command);
        EXPECT_EQ(rows(), before);
    }
    EXPECT_TRUE(server.requests().empty()) << server.requests().front().method << " " << server.requests().front().path;
    EXPECT_EQ(server.attachments().size(), 3u);
    EXPECT_EQ(server.attachment(*trashed.wp_attachment_id)->status, "trash");

    // Back in place: every file where it was, and nothing for the next scan to settle.
    plug_back();
    EXPECT_EQ(read_file(root / "a.jpg"), "a bytes");
    EXPECT_EQ(read_file(root / "Trash" / "t.jpg"), "trashed bytes");
    EXPECT_EQ(read_file(root / "gone.jpg"), "gone bytes");
    EXPECT_FALSE(fs::exists(root / "r.jpg"));
    EXPECT_FALSE(fs::exists(root / "pick.jpg"));
    ASSERT_TRUE(scan_local_folder(*state, site.id).has_value());
    EXPECT_EQ(rows(), before);
    EXPECT_EQ(events(), logged);
}

TEST_P(FolderGuard, ADriveUnpluggedWhileADownloadRunsIsNotMadeAgain)
{
    synced_pair("synced", "a.jpg", "a bytes");
    ASSERT_TRUE(scan_local_folder(*state, site.id).has_value());
    for (const char* name : {"p1.jpg", "p2.jpg"}) {
        auto pending = synced_pair(name, name, std::string("bytes of ") + name, "pending_download");
        fs::remove(root / name);
        pending.local_hash.reset();
        store(pending);
    }
    const auto before = rows();
    const struct {
        const char* command;
        std::function<std::string()> run;
    } cases[] = {
        {"download_pending", [&] { return error_text(download_pending(*state, site.id)); }},
        {"download_media", [&] { return error_text(download_media(*state, site.id, "p2.jpg")); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        bool unplugged = false;
        server.set_before_answer([&](const fake::RecordedRequest& request) {
            if (!unplugged && request.path.ends_with("/file")) {
                unplug(); // while the first file is on its way
                unplugged = true;
            }
        });
        EXPECT_EQ(c.run(), missing());
        server.set_before_answer({});
        EXPECT_TRUE(unplugged);
        expect_stand_in_untouched(c.command);
        EXPECT_EQ(rows(), before);
        plug_back();
        EXPECT_EQ(names_in(root), (std::vector<std::string>{"Trash", "a.jpg"}));
    }

    ASSERT_TRUE(download_pending(*state, site.id).has_value());
    EXPECT_EQ(read_file(root / "p2.jpg"), "bytes of p2.jpg");
    EXPECT_EQ(row("p1.jpg").sync_status, "synced");
}

TEST_P(FolderGuard, RefreshAndMetadataWhileTheFolderIsMissingTakeInWordPressOnlyAndMoveNoFile)
{
    const auto edited = synced_pair("edited", "a.jpg", "a bytes");
    const auto to_trash = synced_pair("to-trash", "b.jpg", "b bytes");
    write_file(root / "d.jpg", "d bytes");
    store(linked("gone", root / "d.jpg", 424'242)); // its attachment was deleted for good
    server.update([&] {
        auto attachment = *server.attachment(*edited.wp_attachment_id);
        attachment.alt_text = "new alt text";
        return attachment;
    }());
    server.update([&] {
        auto attachment = *server.attachment(*to_trash.wp_attachment_id);
        attachment.status = "trash";
        return attachment;
    }());
    const auto added = server.add("2026/12/c.jpg", "c bytes");
    ASSERT_TRUE(scan_local_folder(*state, site.id).has_value());
    const auto before = rows();
    const auto logged = events();

    unplug();
    auto refreshed = refresh_remote_media(*state, site.id);
    ASSERT_TRUE(refreshed.has_value()) << refreshed.error();
    expect_stand_in_untouched("refresh_remote_media");
    EXPECT_EQ(*refreshed, rows());
    EXPECT_EQ(events(), logged);
    // A metadata update changes WordPress and takes in its answer the same way.
    auto updated = update_metadata(*state, site.id, "edited", {"newer alt text", "", ""});
    ASSERT_TRUE(updated.has_value()) << updated.error();
    expect_stand_in_untouched("update_metadata");
    ASSERT_EQ(rows().size(), before.size()) << "a new attachment waits for the folder";
    for (const auto& was : before) {
        SCOPED_TRACE(was.filename);
        const auto now = row(was.id);
        EXPECT_EQ(now.local_path, was.local_path);
        EXPECT_EQ(now.local_hash, was.local_hash);
        EXPECT_EQ(now.file_hash, was.file_hash);
        EXPECT_EQ(now.sync_status, was.sync_status);
    }
    EXPECT_EQ(row("edited").alt_text, "newer alt text");

    // Back in place: the scan finds every file, and the next refresh does what waited.
    plug_back();
    EXPECT_EQ(read_file(root / "b.jpg"), "b bytes");
    EXPECT_EQ(read_file(root / "d.jpg"), "d bytes");
    ASSERT_TRUE(scan_local_folder(*state, site.id).has_value());
    expect_no_row_pending_delete();
    ASSERT_TRUE(refresh_remote_media(*state, site.id).has_value());
    EXPECT_EQ(row("gone").wp_attachment_id, 424'242); // missed by one whole listing: not yet gone
    ASSERT_TRUE(refresh_remote_media(*state, site.id).has_value());
    EXPECT_EQ(row("to-trash").sync_status, "trashed");
    EXPECT_EQ(read_file(root / "Trash" / "b.jpg"), "b bytes");
    EXPECT_EQ(row("gone").sync_status, "deleted_on_remote");
    EXPECT_EQ(read_file(root / "d.jpg"), "d bytes");
    auto guard = lock();
    auto new_row = db::find_media_by_attachment_id(guard.conn(), site.id, added.id);
    ASSERT_TRUE(new_row.has_value() && new_row->has_value());
    EXPECT_EQ((*new_row)->sync_status, "pending_download");
}

TEST_P(FolderGuard, AnEmptyFolderInItsPlaceIsNoReasonToTrashAnything)
{
    // The page moves the attachment of every "pending_delete" item to the WordPress trash when
    // the site's local deletions are set to do so.
    {
        auto guard = lock();
        auto settings = db::get_site_settings(guard.conn(), site.id);
        ASSERT_TRUE(settings.has_value()) << settings.error();
        settings->local_delete_behavior = "trash_remote";
        ASSERT_TRUE(db::upsert_site_settings(guard.conn(), *settings).has_value());
    }
    const auto trash_pending_deletes = [&] {
        for (const auto& item : rows())
            if (item.sync_status == "pending_delete")
                EXPECT_TRUE(delete_remote(*state, site.id, item.id).has_value()) << item.filename;
    };
    for (int n = 0; n < 20; ++n)
        synced_pair("f" + std::to_string(n), "f" + std::to_string(n) + ".jpg", "bytes " + std::to_string(n));
    write_file(root / "new.jpg", "new bytes");
    ASSERT_TRUE(refresh_remote_media(*state, site.id).has_value());
    ASSERT_TRUE(scan_local_folder(*state, site.id).has_value());
    const auto before = rows();
    ASSERT_EQ(before.size(), 21u);
    const auto logged = events();

    unplug();
    for (int pulse = 0; pulse < 2; ++pulse) {
        EXPECT_EQ(error_text(scan_local_folder(*state, site.id)), missing());
        trash_pending_deletes();
        ASSERT_TRUE(refresh_remote_media(*state, site.id).has_value());
        EXPECT_EQ(error_text(upload_pending(*state, site.id)), missing());
    }
    EXPECT_EQ(error_text(delete_remote(*state, site.id, "f0")), missing());
    expect_stand_in_untouched("pulses");
    EXPECT_EQ(rows(), before);
    EXPECT_EQ(events(), logged);
    const auto attachments = server.attachments();
    EXPECT_EQ(attachments.size(), 20u);
    for (const auto& attachment : attachments)
        EXPECT_NE(attachment.status, "trash") << attachment.relative_path;

    // Back in place: as before, and the scan still tells a file the user deleted.
    plug_back();
    ASSERT_TRUE(scan_local_folder(*state, site.id).has_value());
    EXPECT_EQ(rows(), before);
    EXPECT_EQ(events(), logged);
    fs::remove(root / "f7.jpg");
    ASSERT_TRUE(scan_local_folder(*state, site.id).has_value());
    EXPECT_EQ(row("f7").sync_status, "pending_delete");
    trash_pending_deletes();
    EXPECT_EQ(server.attachment(*row("f7").wp_attachment_id)->status, "trash");
    for (const auto& attachment : server.attachments())
        EXPECT_EQ(attachment.status == "trash", attachment.relative_path == "2026/12/f7.jpg") << attachment.relative_path;
}

std::string way_name(const ::testing::TestParamInfo<Gone>& info)
{
    switch (info.param) {
    case Gone::renamed: return "renamed";
    case Gone::made_again: return "made_again";
    case Gone::mount_point: return "mount_point";
    }
    return "";
}

INSTANTIATE_TEST_SUITE_P(Ways, FolderGuard, ::testing::Values(Gone::renamed, Gone::made_again, Gone::mount_point),
                         way_name);

class MovedFolder : public FolderGuard {};

TEST_P(MovedFolder, IsTakenWithItsFilesAndKnownByItsNewIdentity)
{
    for (int n = 0; n < 3; ++n)
        synced_pair("f" + std::to_string(n), "f" + std::to_string(n) + ".jpg", "bytes " + std::to_string(n));
    ASSERT_TRUE(scan_local_folder(*state, site.id).has_value());
    const auto before = rows();
    const auto logged = events();
    const auto identity = [&] {
        auto guard = lock();
        auto recorded = db::sync_folder_identity(guard.conn(), site.id);
        EXPECT_TRUE(recorded.has_value()) << recorded.error();
        return recorded.value_or(std::nullopt);
    };
    const auto identity_of_root = [&] {
        struct stat info {};
        EXPECT_EQ(::stat(root.c_str(), &info), 0);
        return db::FolderIdentity{static_cast<std::int64_t>(info.st_dev), static_cast<std::int64_t>(info.st_ino)};
    };
    EXPECT_EQ(identity(), identity_of_root());

    // Its files moved into a new folder at the same path (a folder of another drive, made anew).
    fs::rename(root, dir / "old");
    fs::create_directory(root);
    for (const auto& entry : fs::directory_iterator(dir / "old"))
        fs::rename(entry.path(), root / entry.path().filename());
    ASSERT_NE(identity(), identity_of_root());
    ASSERT_TRUE(scan_local_folder(*state, site.id).has_value());
    EXPECT_EQ(rows(), before);
    EXPECT_EQ(events(), logged);
    EXPECT_EQ(identity(), identity_of_root());

    // Known by its new identity: the user deleting every file in it is told as such.
    for (int n = 0; n < 3; ++n)
        fs::remove(root / ("f" + std::to_string(n) + ".jpg"));
    ASSERT_TRUE(scan_local_folder(*state, site.id).has_value());
    for (const auto& item : rows())
        EXPECT_EQ(item.sync_status, "pending_delete") << item.filename;
}

INSTANTIATE_TEST_SUITE_P(Moved, MovedFolder, ::testing::Values(Gone::made_again), way_name);

} // namespace
} // namespace ambrel::test
