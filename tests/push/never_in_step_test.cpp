// A file the user saved at the name of an attachment that was never downloaded was never in step
// with WordPress. Deleting it deletes nothing in WordPress and asks nothing: the item waits for
// WordPress's file again. WordPress trashing or deleting the attachment takes nothing of the
// user's: their file stays where they saved it, as a file of their own. A store kept from a
// version that took such a file for a replacement is judged again before anything is sent.

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "commands/differences.hpp"
#include "commands/download.hpp"
#include "commands/refresh.hpp"
#include "commands/scan.hpp"
#include "commands/trash.hpp"
#include "commands/upload.hpp"
#include "files/content.hpp"
#include "push/push_fixture.hpp"
#include "state/app_state.hpp"
#include "wp/client.hpp"

namespace ambrel::test {
namespace {

using namespace commands;

constexpr const char* kWordPressBytes = "the logo WordPress holds";
constexpr const char* kUserBytes = "the user's own logo";

class NeverInStep : public PushTest {
protected:
    template <class T>
    void ok(const Result<T>& result)
    {
        ASSERT_TRUE(result.has_value()) << result.error();
    }

    void set_behaviors(const std::string& local, const std::string& remote)
    {
        auto guard = lock();
        auto settings = db::get_site_settings(guard.conn(), site.id);
        ASSERT_TRUE(settings.has_value()) << settings.error();
        settings->local_delete_behavior = local;
        settings->remote_delete_behavior = remote;
        ASSERT_TRUE(db::upsert_site_settings(guard.conn(), *settings).has_value());
    }

    // A synced file beside it (the folder holds the site's files), and the user's file saved at
    // the name of an attachment never downloaded: a conflict.
    fake::Attachment user_file_at_attachment_name()
    {
        synced_pair("kept", "kept.jpg", "kept bytes");
        const auto attachment = server.add("2026/12/logo.png", kWordPressBytes);
        EXPECT_TRUE(refresh_remote_media(*state, site.id).has_value());
        write_file(named(), kUserBytes);
        EXPECT_TRUE(scan_local_folder(*state, site.id).has_value());
        const auto item = row_at(named());
        EXPECT_EQ(item ? item->sync_status : "no row", "conflict");
        return attachment;
    }

    std::size_t events_of(const std::string& type)
    {
        return std::ranges::count_if(events(), [&](const std::string& event) { return event.starts_with(type + ":"); });
    }

    fs::path named() const { return root / "logo.png"; }

    void delete_in_wordpress(std::int64_t attachment)
    {
        auto deleted = wp::permanently_delete_media(*state->http, site.url, site.username, fake::Options{}.password,
                                                    attachment);
        ASSERT_TRUE(deleted) << deleted.error();
    }
};

// ---- The user's file deleted ----

struct DeletedCase {
    const char* name;
    const char* local_delete_behavior;
    bool pull;
    friend void PrintTo(const DeletedCase& c, std::ostream* out) { *out << c.name; }
};

class UserFileDeleted : public NeverInStep, public ::testing::WithParamInterface<DeletedCase> {
protected:
    // What the page does with the items whose file was deleted, by the site's setting; under
    // "ask" it puts them before the user, counted here.
    void page_handles_local_deletions()
    {
        for (const auto& item : rows()) {
            if (item.sync_status != "pending_delete" || !item.wp_attachment_id)
                continue;
            const std::string behavior = GetParam().local_delete_behavior;
            if (behavior == "trash_remote") {
                EXPECT_TRUE(delete_remote(*state, site.id, item.id).has_value()) << item.filename;
            } else if (behavior == "download_again") {
                EXPECT_TRUE(download_media(*state, site.id, item.id).has_value()) << item.filename;
            } else {
                ++asked;
            }
        }
    }
    int asked = 0;
};

TEST_P(UserFileDeleted, LeavesWordPressAloneAndWaitsForItsFileAgain)
{
    set_behaviors(GetParam().local_delete_behavior, "ask");
    const auto attachment = user_file_at_attachment_name();
    const auto id = row_at(named())->id;
    fs::remove(named());
    server.clear_requests();

    for (int round = 0; round < 2; ++round) {
        ok(scan_local_folder(*state, site.id));
        page_handles_local_deletions();
        ok(upload_pending(*state, site.id));
        ok(refresh_remote_media(*state, site.id));
        if (GetParam().pull)
            ok(download_pending(*state, site.id));
        page_handles_local_deletions();
        ok(upload_pending(*state, site.id));
    }

    EXPECT_EQ(asked, 0) << "the user was asked about a deletion of a file WordPress never had";
    EXPECT_EQ(events_of("local_delete_detected"), 0u);
    EXPECT_TRUE(requests_to("POST", plugin_path("/media")).empty()) << "nothing is sent, trashed or replaced";
    const auto attachments = server.attachments();
    ASSERT_EQ(attachments.size(), 2u);
    for (const auto& listed : attachments)
        EXPECT_NE(listed.status, "trash") << listed.relative_path;
    EXPECT_EQ(server.attachment(attachment.id)->bytes, kWordPressBytes);

    // The item waits for WordPress's file as before the user's file appeared, and a download
    // brings it.
    auto item = row(id);
    EXPECT_EQ(item.wp_attachment_id, attachment.id);
    if (!GetParam().pull) {
        EXPECT_EQ(item.sync_status, "pending_download");
        EXPECT_EQ(item.local_hash, std::nullopt);
        EXPECT_FALSE(fs::exists(named()));
        ok(download_pending(*state, site.id));
    }
    EXPECT_EQ(read_file(named()), kWordPressBytes);
    EXPECT_EQ(row(id).sync_status, "synced");
    EXPECT_EQ(rows().size(), 2u);
    EXPECT_EQ(files_in(root), (std::vector<std::string>{"kept.jpg", "logo.png"}));
    EXPECT_TRUE(files_in(root / "Trash").empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, UserFileDeleted,
                         ::testing::Values(DeletedCase{"push_ask", "ask", false},
                                           DeletedCase{"push_trash_remote", "trash_remote", false},
                                           DeletedCase{"push_download_again", "download_again", false},
                                           DeletedCase{"push_pull_ask", "ask", true},
                                           DeletedCase{"push_pull_trash_remote", "trash_remote", true},
                                           DeletedCase{"push_pull_download_again", "download_again", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The attachment trashed or deleted in WordPress ----

enum class Gone { trashed_then_deleted_here, trashed_then_deleted_in_wordpress, deleted_in_wordpress };

struct GoneCase {
    const char* name;
    Gone gone;
    const char* remote_delete_behavior;
    friend void PrintTo(const GoneCase& c, std::ostream* out) { *out << c.name; }
};

class AttachmentGone : public NeverInStep, public ::testing::WithParamInterface<GoneCase> {
protected:
    // The user's file is where they saved it with their bytes, nothing lies in "Trash", and its
    // row is a file of their own, linked to no attachment and waiting to be uploaded.
    void expect_user_file_kept_as_their_own(const std::string& when)
    {
        SCOPED_TRACE(when);
        EXPECT_EQ(read_file(named()), kUserBytes);
        EXPECT_TRUE(files_in(root / "Trash").empty());
        const auto item = row_at(named());
        ASSERT_TRUE(item.has_value());
        EXPECT_EQ(item->wp_attachment_id, std::nullopt);
        EXPECT_EQ(item->sync_status, "pending_upload");
        EXPECT_EQ(item->local_hash, fake::PluginServer::sha256_text(kUserBytes));
    }
    // An attachment missing from a listing is taken for deleted once a second refresh's listing
    // misses it too; the first leaves the user's file as it was.
    void refresh_after_deletion()
    {
        ok(refresh_remote_media(*state, site.id));
        EXPECT_EQ(read_file(named()), kUserBytes);
        EXPECT_TRUE(files_in(root / "Trash").empty());
        ok(refresh_remote_media(*state, site.id));
    }
};

TEST_P(AttachmentGone, KeepsTheUserFileWhereTheySavedIt)
{
    set_behaviors("ask", GetParam().remote_delete_behavior);
    const auto attachment = user_file_at_attachment_name();
    const Gone gone = GetParam().gone;

    if (gone == Gone::deleted_in_wordpress) {
        delete_in_wordpress(attachment.id);
        refresh_after_deletion();
    } else {
        auto trashed = *server.attachment(attachment.id);
        trashed.status = "trash";
        server.update(trashed);
        ok(refresh_remote_media(*state, site.id));
    }
    ok(scan_local_folder(*state, site.id));
    expect_user_file_kept_as_their_own("WordPress trashed or deleted the attachment");

    if (gone != Gone::deleted_in_wordpress) {
        // The attachment stays known in the trash, without a file of the user's.
        std::optional<models::MediaItem> in_trash;
        for (const auto& item : rows())
            if (item.wp_attachment_id == attachment.id)
                in_trash = item;
        ASSERT_TRUE(in_trash.has_value());
        EXPECT_EQ(in_trash->sync_status, "trashed");
        if (gone == Gone::trashed_then_deleted_here) {
            ok(delete_permanently_remote(*state, site.id, in_trash->id));
        } else {
            delete_in_wordpress(attachment.id);
            refresh_after_deletion();
        }
        ok(scan_local_folder(*state, site.id));
        expect_user_file_kept_as_their_own("the trashed attachment deleted for good");
    }
    EXPECT_FALSE(server.attachment(attachment.id).has_value());
    EXPECT_EQ(rows().size(), 2u);

    // A file of the user's own that WordPress never had: the push uploads it as a new attachment.
    server.clear_requests();
    ok(upload_pending(*state, site.id));
    EXPECT_EQ(requests_to("POST", plugin_path("/media")).size(), 1u);
    const auto item = row_at(named());
    ASSERT_TRUE(item.has_value());
    ASSERT_TRUE(item->wp_attachment_id.has_value());
    EXPECT_EQ(item->sync_status, "synced");
    EXPECT_EQ(server.attachment(*item->wp_attachment_id)->bytes, kUserBytes);
    EXPECT_EQ(server.attachments().size(), 2u);
    EXPECT_EQ(read_file(named()), kUserBytes);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AttachmentGone,
    ::testing::Values(GoneCase{"trashed_then_deleted_here", Gone::trashed_then_deleted_here, "ask"},
                      GoneCase{"trashed_then_deleted_in_wordpress", Gone::trashed_then_deleted_in_wordpress,
                               "delete_local"},
                      GoneCase{"deleted_ask", Gone::deleted_in_wordpress, "ask"},
                      GoneCase{"deleted_delete_local", Gone::deleted_in_wordpress, "delete_local"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- A store kept from an earlier version ----

// How the store written by the earlier version is then used: opened by this one and pushed (or
// refreshed first), or, the row written under this version's feet, refreshed and pushed.
enum class Opened { push_first, refresh_first, not_restarted };

std::string opened_name(Opened opened)
{
    switch (opened) {
    case Opened::push_first: return "push_first";
    case Opened::refresh_first: return "refresh_first";
    case Opened::not_restarted: return "not_restarted";
    }
    return "";
}
void PrintTo(Opened opened, std::ostream* out) { *out << opened_name(opened); }

class EarlierVersion : public NeverInStep {
protected:
    // The application starts again on the store, as an earlier version left it.
    void restart_on_earlier_store()
    {
        execute("PRAGMA user_version = 1");
        state.reset();
        auto started = init_app_state(dir / "data");
        ASSERT_TRUE(started.has_value()) << started.error();
        state = std::move(*started);
    }
    std::string query(const std::string& sql)
    {
        auto guard = lock();
        auto statement = guard.conn().prepare(sql);
        EXPECT_TRUE(statement.has_value()) << statement.error();
        if (!statement)
            return "";
        auto stepped = statement->step();
        EXPECT_TRUE(stepped.has_value()) << stepped.error();
        if (!stepped || !*stepped)
            return "";
        auto text = statement->text_at(0);
        return text.value_or("");
    }
    // Until the file is older, by the file clock, than the window in which its stamp is too young
    // to keep.
    static void wait_until_stamps_keep(const fs::path& path)
    {
        struct stat info {};
        ASSERT_EQ(::stat(path.c_str(), &info), 0);
        const std::int64_t newest = std::max(info.st_mtim.tv_sec * 1'000'000'000 + info.st_mtim.tv_nsec,
                                             info.st_ctim.tv_sec * 1'000'000'000 + info.st_ctim.tv_nsec);
        while (files::file_clock_now_ns() <= newest + 2'000'000'000)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The scan's last walk found nothing to do and its notices say nothing changed since.
    bool walk_holds()
    {
        auto guard = lock();
        const auto index = state->scan_indexes.find(site.id);
        return index != state->scan_indexes.end() && index->second->walk && index->second->walk->unchanged();
    }
    void execute(const std::string& sql)
    {
        auto guard = lock();
        auto done = guard.conn().execute_batch(sql);
        ASSERT_TRUE(done.has_value()) << done.error();
    }
};

class EarlierStore : public EarlierVersion, public ::testing::WithParamInterface<Opened> {};

TEST_P(EarlierStore, JudgesABaselessReplacementAgainBeforeAnyPush)
{
    const Opened opened = GetParam();
    const auto attachment = user_file_at_attachment_name();
    const auto id = row_at(named())->id;
    // Refreshes that find the row unchanged certify it, as an earlier version's did (once its file
    // is old enough for its stamp to be kept, and a scan's walk found nothing to do); that version
    // then judged such a row "pending_replace", and wrote only that.
    wait_until_stamps_keep(named());
    for (int scan = 0; scan < 3 && !walk_holds(); ++scan)
        ok(scan_folder_rows(*state, site.id));
    ok(refresh_remote_media(*state, site.id));
    ok(refresh_remote_media(*state, site.id));
    ASSERT_EQ(query("SELECT CASE WHEN refresh_cert IS NOT NULL AND refresh_cert_seq IS change_seq THEN 'yes' "
                    "ELSE 'no' END FROM media_items WHERE id = '" + id + "'"),
              "yes");
    execute("UPDATE media_items SET sync_status = 'pending_replace' WHERE id = '" + id + "' AND file_hash IS NULL");
    ASSERT_EQ(row(id).sync_status, "pending_replace");

    if (opened != Opened::not_restarted)
        restart_on_earlier_store();
    server.clear_requests();
    if (opened != Opened::push_first)
        ok(refresh_remote_media(*state, site.id));
    ok(upload_pending(*state, site.id));
    ok(refresh_remote_media(*state, site.id));
    ok(upload_pending(*state, site.id));

    EXPECT_TRUE(requests_to("POST", plugin_path("/media")).empty()) << "nothing was sent";
    EXPECT_EQ(server.attachment(attachment.id)->bytes, kWordPressBytes);
    EXPECT_EQ(server.attachments().size(), 2u);
    EXPECT_EQ(row(id).sync_status, "conflict");
    EXPECT_EQ(read_file(named()), kUserBytes);
}

INSTANTIATE_TEST_SUITE_P(Orders, EarlierStore,
                         ::testing::Values(Opened::push_first, Opened::refresh_first, Opened::not_restarted),
                         [](const auto& info) { return opened_name(info.param); });

TEST_F(EarlierVersion, ItsDeletionOfAFileNeverInStepIsForgottenBeforeThePageActsOnIt)
{
    set_behaviors("trash_remote", "ask");
    const auto logo = user_file_at_attachment_name();
    const auto logo_id = row_at(named())->id;
    // A second one whose deletion the user accepted (resuming tracking brings that state back).
    const auto badge = server.add("2026/12/badge.png", "the badge WordPress holds");
    ok(refresh_remote_media(*state, site.id));
    write_file(root / "badge.png", "the user's own badge");
    ok(scan_local_folder(*state, site.id));
    const auto badge_id = row_at(root / "badge.png")->id;
    ASSERT_EQ(row(badge_id).sync_status, "conflict");

    // The earlier version took the deletion of the user's files for ones WordPress should follow.
    fs::remove(named());
    fs::remove(root / "badge.png");
    execute("UPDATE media_items SET sync_status = 'pending_delete', local_hash = NULL, local_modified_at = NULL "
            "WHERE id = '" + logo_id + "'");
    execute("UPDATE media_items SET sync_status = 'ignored', ignored_status = 'pending_delete', local_hash = NULL, "
            "local_modified_at = NULL, ignored_remote_hash = remote_hash, ignored_at = updated_at "
            "WHERE id = '" + badge_id + "'");
    restart_on_earlier_store();
    ok(unignore_media_difference(*state, site.id, badge_id));

    // The page moves the attachment of every "pending_delete" item to the trash, on the first list
    // it reads, before any scan.
    for (const auto& item : rows()) {
        if (item.sync_status == "pending_delete") {
            EXPECT_TRUE(delete_remote(*state, site.id, item.id).has_value());
        }
    }
    for (const auto& attachment : server.attachments())
        EXPECT_NE(attachment.status, "trash") << attachment.relative_path;
    EXPECT_EQ(row(logo_id).sync_status, "pending_download");
    EXPECT_EQ(row(badge_id).sync_status, "pending_download");
    ok(download_pending(*state, site.id));
    EXPECT_EQ(read_file(named()), kWordPressBytes);
    EXPECT_EQ(read_file(root / "badge.png"), "the badge WordPress holds");
    EXPECT_EQ(row(logo_id).sync_status, "synced");
    EXPECT_EQ(row(badge_id).sync_status, "synced");
    EXPECT_EQ(server.attachment(logo.id)->bytes, kWordPressBytes);
    EXPECT_EQ(server.attachment(badge.id)->bytes, "the badge WordPress holds");
}

// A miss an earlier version marked counts for nothing today: a whole listing that misses the
// attachment after the upgrade is the first of the two that take it for deleted.
TEST_F(EarlierVersion, ItsMarkOfAMissedAttachmentIsCountedFromScratch)
{
    set_behaviors("ask", "delete_local");
    synced_pair("kept", "kept.jpg", "kept bytes");
    const auto gone = synced_pair("gone", "gone.jpg", "gone bytes");
    execute("UPDATE media_items SET remote_missing_since = '2026-01-01T00:00:00Z' WHERE id = 'gone'");
    restart_on_earlier_store();
    delete_in_wordpress(*gone.wp_attachment_id);

    ok(refresh_remote_media(*state, site.id));
    EXPECT_EQ(read_file(root / "gone.jpg"), "gone bytes") << "one whole listing deletes nothing";
    EXPECT_EQ(row("gone").wp_attachment_id, gone.wp_attachment_id);
    ok(refresh_remote_media(*state, site.id));
    EXPECT_FALSE(fs::exists(root / "gone.jpg")) << "the second confirms it";
    EXPECT_EQ(read_file(root / "kept.jpg"), "kept bytes");
}

} // namespace
} // namespace ambrel::test
