// Every command that reads or writes the sync folder, with the folder gone: renamed away (an
// unplugged drive), renamed away with an empty folder made again at its path, or a drive not
// mounted, which leaves its empty mount point; and a folder in its place that holds none of the
// site's files (another card in the same reader, an upgraded store's folder lost, a folder lost
// and made again). Each fails with the scan's text before it sends anything, makes no folder or
// file in its place and changes no row; the refresh takes in only WordPress's side. Once the
// folder is back, nothing is out of place: the next scan finds every file where its row says.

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
#include "commands/sites.hpp"
#include "commands/trash.hpp"
#include "commands/upload.hpp"
#include "push/push_fixture.hpp"
#include "support/bind_mount.hpp"
#include "support/exfat_mount.hpp"
#include "support/raw_sql.hpp"
#include "support/result_text.hpp"

namespace ambrel::test {
namespace {

using namespace commands;

// The failure of every command while a folder that holds none of the site's files is in the
// sync folder's place.
std::string holds_none(const models::SiteRecord& site)
{
    return "The sync folder " + site.local_root + " holds none of " + site.name +
           "'s files. If it is on a drive or card, connect that one; to fill this folder from WordPress again, "
           "remove the site and connect it again with this folder (WordPress keeps its files).";
}

// Helpers for a site whose local deletions move WordPress's file to its trash.
class GuardTest : public PushTest {
protected:
    void trash_remote_on_local_delete()
    {
        auto guard = lock();
        auto settings = db::get_site_settings(guard.conn(), site.id);
        ASSERT_TRUE(settings.has_value()) << settings.error();
        settings->local_delete_behavior = "trash_remote";
        ASSERT_TRUE(db::upsert_site_settings(guard.conn(), *settings).has_value());
    }

    // What the page does with every "pending_delete" item under that setting.
    void trash_pending_deletes()
    {
        for (const auto& item : rows())
            if (item.sync_status == "pending_delete")
                EXPECT_TRUE(delete_remote(*state, site.id, item.id).has_value()) << item.filename;
    }

    static std::vector<std::string> names_in(const fs::path& folder)
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder))
            names.push_back(entry.path().filename().string());
        std::ranges::sort(names);
        return names;
    }

    // Every file below a folder, by its path relative to it.
    static std::vector<std::string> files_below(const fs::path& folder)
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::recursive_directory_iterator(folder))
            if (!entry.is_directory())
                names.push_back(fs::relative(entry.path(), folder).string());
        std::ranges::sort(names);
        return names;
    }
};

// How the sync folder goes away.
enum class Gone {
    renamed,     // nothing left at its path
    made_again,  // an empty folder made at its path
    mount_point, // the folder is a mounted drive: unmounted, the empty mount point stays
};

class FolderGuard : public GuardTest, public ::testing::WithParamInterface<Gone> {
protected:
    void SetUp() override
    {
        GuardTest::SetUp();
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

    // Nothing at the folder's path is missing; an empty folder there holds none of its files.
    std::string missing() const
    {
        if (way() != Gone::renamed)
            return holds_none(site);
        return "The sync folder " + root.string() +
               " is missing. Reconnect its drive or restore it; nothing was changed.";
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
    trash_remote_on_local_delete();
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

TEST_P(MovedFolder, IsTakenWithItsFilesAndHoldingNoneOfThemIsMissing)
{
    for (int n = 0; n < 3; ++n)
        synced_pair("f" + std::to_string(n), "f" + std::to_string(n) + ".jpg", "bytes " + std::to_string(n));
    ASSERT_TRUE(scan_local_folder(*state, site.id).has_value());
    const auto before = rows();
    const auto logged = events();

    // Its files moved into a new folder at the same path (a folder of another drive, made anew).
    fs::rename(root, dir / "old");
    fs::create_directory(root);
    for (const auto& entry : fs::directory_iterator(dir / "old"))
        fs::rename(entry.path(), root / entry.path().filename());
    ASSERT_TRUE(scan_local_folder(*state, site.id).has_value());
    EXPECT_EQ(rows(), before);
    EXPECT_EQ(events(), logged);

    // Files the user deletes are told as such while the folder holds one of them; once it holds
    // none, it cannot be told from a folder put in its place.
    fs::remove(root / "f0.jpg");
    fs::remove(root / "f1.jpg");
    ASSERT_TRUE(scan_local_folder(*state, site.id).has_value());
    EXPECT_EQ(row("f0").sync_status, "pending_delete");
    EXPECT_EQ(row("f1").sync_status, "pending_delete");
    const auto two_deleted = rows();
    fs::remove(root / "f2.jpg");
    EXPECT_EQ(error_text(scan_local_folder(*state, site.id)), holds_none(site));
    EXPECT_EQ(rows(), two_deleted);
    EXPECT_EQ(row("f2").sync_status, "synced");
}

INSTANTIATE_TEST_SUITE_P(Moved, MovedFolder, ::testing::Values(Gone::made_again), way_name);

// What stands in the sync folder's place, holding none of the site's files.
enum class StandIn {
    other_card,      // the folder is a card's root, and another card is put in the same reader
    upgraded_empty,  // a store kept from before folders were told apart; the folder lost, an empty one made
    upgraded_photos, // the same, the folder made again holding photos of its own
};

class StandInFolder : public GuardTest, public ::testing::WithParamInterface<StandIn> {
protected:
    void SetUp() override
    {
        GuardTest::SetUp();
        if (HasFatalFailure() || GetParam() != StandIn::other_card)
            return;
        fs::remove_all(root);
        fs::create_directories(root);
        card.emplace(dir.path(), root);
        if (!card->mounted())
            GTEST_SKIP() << card->skip_reason();
        fs::create_directories(root / "Trash");
    }

    // The site's folder goes, and the stand-in takes its place.
    void put_stand_in()
    {
        if (GetParam() == StandIn::other_card) {
            ASSERT_TRUE(card->take_out());
            ASSERT_TRUE(card->copy_card_to(dir / "site-card.img"));
            ASSERT_TRUE(card->format_card());
            ASSERT_TRUE(card->put_in());
        } else {
            // Such a store holds no identity of the folder.
            auto guard = lock();
            exec(guard.conn(), "UPDATE sites SET folder_device = NULL, folder_inode = NULL, folder_root = NULL");
            fs::rename(root, dir / "lost");
            fs::create_directory(root);
        }
        if (GetParam() != StandIn::upgraded_empty)
            for (int n = 1; n <= 5; ++n) {
                const std::string name = "IMG_000" + std::to_string(n) + ".JPG";
                write_file(root / "DCIM" / "100CARD" / name, "another card's " + name);
            }
        stand_in = files_below(root);
    }

    void put_back()
    {
        if (GetParam() == StandIn::other_card) {
            ASSERT_TRUE(card->take_out());
            ASSERT_TRUE(card->copy_card_from(dir / "site-card.img"));
            ASSERT_TRUE(card->put_in());
            return;
        }
        fs::remove_all(root);
        fs::rename(dir / "lost", root);
    }

    std::optional<ExfatMount> card;
    std::vector<std::string> stand_in;
};

TEST_P(StandInFolder, IsMissingWhateverItsIdentityAndNothingIsTrashedOrUploaded)
{
    trash_remote_on_local_delete();
    for (int n = 0; n < 20; ++n)
        synced_pair("f" + std::to_string(n), "f" + std::to_string(n) + ".jpg", "bytes " + std::to_string(n));
    ASSERT_TRUE(refresh_remote_media(*state, site.id).has_value());
    ASSERT_TRUE(scan_local_folder(*state, site.id).has_value());
    const auto before = rows();
    const auto logged = events();

    ASSERT_NO_FATAL_FAILURE(put_stand_in());
    for (int pulse = 0; pulse < 2; ++pulse) {
        SCOPED_TRACE(pulse);
        EXPECT_EQ(error_text(scan_local_folder(*state, site.id)), holds_none(site));
        trash_pending_deletes();
        ASSERT_TRUE(refresh_remote_media(*state, site.id).has_value());
        EXPECT_TRUE(upload_pending(*state, site.id).has_value()) << "nothing waits to be uploaded";
    }
    EXPECT_EQ(error_text(delete_remote(*state, site.id, "f0")), holds_none(site));
    EXPECT_EQ(rows(), before);
    EXPECT_EQ(events(), logged);
    EXPECT_EQ(files_below(root), stand_in);
    const auto attachments = server.attachments();
    EXPECT_EQ(attachments.size(), 20u);
    for (const auto& attachment : attachments)
        EXPECT_NE(attachment.status, "trash") << attachment.relative_path;

    // The site's own folder back in place: nothing to do.
    ASSERT_NO_FATAL_FAILURE(put_back());
    ASSERT_TRUE(scan_local_folder(*state, site.id).has_value());
    EXPECT_EQ(rows(), before);
    EXPECT_EQ(events(), logged);
}

std::string stand_in_name(const ::testing::TestParamInfo<StandIn>& info)
{
    switch (info.param) {
    case StandIn::other_card: return "other_card";
    case StandIn::upgraded_empty: return "upgraded_empty";
    case StandIn::upgraded_photos: return "upgraded_photos";
    }
    return "";
}

INSTANTIATE_TEST_SUITE_P(StandIns, StandInFolder,
                         ::testing::Values(StandIn::other_card, StandIn::upgraded_empty, StandIn::upgraded_photos),
                         stand_in_name);

// The folder deleted with its files and made again empty: the text names the way out, and the
// way out, the site removed and connected again with this folder, brings every file back.
TEST_F(GuardTest, AFolderLostAndMadeAgainEmptyNamesTheWayOutThatFillsItAgain)
{
    for (int n = 0; n < 20; ++n)
        synced_pair("f" + std::to_string(n), "f" + std::to_string(n) + ".jpg", "bytes " + std::to_string(n));
    ASSERT_TRUE(scan_local_folder(*state, site.id).has_value());
    server.add("2026/12/late.jpg", "late bytes"); // waits to be downloaded
    ASSERT_TRUE(refresh_remote_media(*state, site.id).has_value());
    const auto before = rows();

    fs::remove_all(root);
    fs::create_directory(root);
    EXPECT_EQ(error_text(scan_local_folder(*state, site.id)), holds_none(site));
    EXPECT_EQ(error_text(download_pending(*state, site.id)), holds_none(site));
    EXPECT_EQ(error_text(download_media(*state, site.id, "f0")), holds_none(site));
    EXPECT_EQ(rows(), before);
    EXPECT_EQ(files_below(root), std::vector<std::string>{});

    ASSERT_TRUE(remove_site(*state, site.id).has_value());
    ASSERT_TRUE(state->background.wait_idle(std::chrono::seconds(20)));
    const auto again = connect_site(
        *state, {.site_url = site.url, .username = site.username, .application_password = "abcd efgh ijkl mnop",
                 .local_root = root.string()});
    ASSERT_TRUE(again.has_value()) << again.error();
    ASSERT_TRUE(refresh_remote_media(*state, again->id).has_value());
    ASSERT_TRUE(download_pending(*state, again->id).has_value());
    ASSERT_TRUE(scan_local_folder(*state, again->id).has_value());
    ASSERT_TRUE(upload_pending(*state, again->id).has_value());

    const auto attachments = server.attachments();
    EXPECT_EQ(attachments.size(), 21u);
    const auto now = [&] {
        auto guard = lock();
        return db::list_media(guard.conn(), again->id).value_or(std::vector<models::MediaItem>{});
    }();
    ASSERT_EQ(now.size(), 21u);
    for (const auto& attachment : attachments) {
        SCOPED_TRACE(attachment.relative_path);
        const auto found =
            std::ranges::find(now, std::optional<std::int64_t>(attachment.id), &models::MediaItem::wp_attachment_id);
        ASSERT_NE(found, now.end());
        EXPECT_EQ(found->sync_status, "synced");
        ASSERT_TRUE(found->local_path.has_value());
        EXPECT_EQ(read_file(*found->local_path), attachment.bytes);
    }
    EXPECT_EQ(files_below(root).size(), 21u);
    (void)credentials::remove(again->id, site.username);
}

} // namespace
} // namespace ambrel::test
