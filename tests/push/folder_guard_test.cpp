// Every command that reads or writes the sync folder, with the folder renamed away (an unplugged
// drive): each fails with the scan's text before it sends anything, makes no folder in its place
// and changes no row; the refresh takes in only WordPress's side. Once the folder is back,
// nothing is out of place: the next scan finds every file where its row says.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "commands/differences.hpp"
#include "commands/download.hpp"
#include "commands/import.hpp"
#include "commands/metadata.hpp"
#include "commands/refresh.hpp"
#include "commands/replace.hpp"
#include "commands/scan.hpp"
#include "commands/trash.hpp"
#include "commands/upload.hpp"
#include "push/push_fixture.hpp"
#include "support/result_text.hpp"

namespace ambrel::test {
namespace {

using namespace commands;

class FolderGuard : public PushTest {
protected:
    std::string missing() const
    {
        return "The sync folder " + root.string() + " is missing. Reconnect its drive or restore it; nothing was changed.";
    }

    void unplug() { fs::rename(root, dir / "unplugged"); }
    void plug_back() { fs::rename(dir / "unplugged", root); }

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
};

TEST_F(FolderGuard, EveryCommandOnTheFolderFailsAndChangesNothingWhileItIsMissing)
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
        EXPECT_EQ(fs::symlink_status(root).type(), fs::file_type::not_found) << "made again";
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

TEST_F(FolderGuard, ADriveUnpluggedWhileABatchDownloadsIsNotMadeAgain)
{
    for (const char* name : {"p1.jpg", "p2.jpg"}) {
        auto pending = synced_pair(name, name, std::string("bytes of ") + name, "pending_download");
        fs::remove(root / name);
        pending.local_hash.reset();
        store(pending);
    }
    const auto before = rows();
    bool unplugged = false;
    server.set_before_answer([&](const fake::RecordedRequest& request) {
        if (!unplugged && request.path.ends_with("/file")) {
            unplug(); // while the first file is on its way
            unplugged = true;
        }
    });

    EXPECT_EQ(error_text(download_pending(*state, site.id)), missing());
    server.set_before_answer({});
    EXPECT_TRUE(unplugged);
    EXPECT_EQ(fs::symlink_status(root).type(), fs::file_type::not_found) << "made again";
    EXPECT_EQ(rows(), before);

    plug_back();
    EXPECT_EQ(names_in(root), std::vector<std::string>{"Trash"});
    ASSERT_TRUE(download_pending(*state, site.id).has_value());
    EXPECT_EQ(read_file(root / "p2.jpg"), "bytes of p2.jpg");
    EXPECT_EQ(row("p1.jpg").sync_status, "synced");
}

TEST_F(FolderGuard, RefreshAndMetadataWhileTheFolderIsMissingTakeInWordPressOnlyAndMoveNoFile)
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
    EXPECT_EQ(fs::symlink_status(root).type(), fs::file_type::not_found) << "made again";
    EXPECT_EQ(*refreshed, rows());
    EXPECT_EQ(events(), logged);
    // A metadata update changes WordPress and takes in its answer the same way.
    auto updated = update_metadata(*state, site.id, "edited", {"newer alt text", "", ""});
    ASSERT_TRUE(updated.has_value()) << updated.error();
    EXPECT_EQ(fs::symlink_status(root).type(), fs::file_type::not_found) << "made again";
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
    EXPECT_EQ(row("to-trash").sync_status, "trashed");
    EXPECT_EQ(read_file(root / "Trash" / "b.jpg"), "b bytes");
    EXPECT_EQ(row("gone").sync_status, "deleted_on_remote");
    EXPECT_EQ(read_file(root / "d.jpg"), "d bytes");
    auto guard = lock();
    auto new_row = db::find_media_by_attachment_id(guard.conn(), site.id, added.id);
    ASSERT_TRUE(new_row.has_value() && new_row->has_value());
    EXPECT_EQ((*new_row)->sync_status, "pending_download");
}

} // namespace
} // namespace ambrel::test
