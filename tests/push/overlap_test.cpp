// Pushes that overlap with other runs on the same item or site, and files that change under a
// push, against the fake plugin: the fake holds its answer back while the other run (or the
// user's edit) happens, so every interleaving here is the one named, not a likely one.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <random>
#include <thread>
#include <variant>

#include "commands/download.hpp"
#include "commands/refresh.hpp"
#include "commands/replace.hpp"
#include "commands/scan.hpp"
#include "commands/trash.hpp"
#include "commands/upload.hpp"
#include "push/push_fixture.hpp"

namespace ambrel::test {
namespace {

using namespace commands;

bool is_upload(const fake::RecordedRequest& request)
{
    return request.method == "POST" && request.path == "/wp-json/ambrel/v1/media";
}

// The case's name and whether it is on (a pulse downloaded meanwhile, the user edited meanwhile).
class PushCase : public PushTest, public ::testing::WithParamInterface<std::pair<const char*, bool>> {
protected:
    bool on() const { return GetParam().second; }
};

std::string case_name(const ::testing::TestParamInfo<std::pair<const char*, bool>>& info)
{
    return info.param.first;
}

struct RefreshCase {
    const char* name;
    bool downloaded; // a pulse downloads the listing's item meanwhile
    bool hashes;     // the plugin reports hashes
    // The newest row is deleted first (a file the user saved and removed again): the refresh's
    // row may take the row number it had.
    bool newest_deleted = false;
};

class RefreshDuringUpload : public PushTest, public ::testing::WithParamInterface<RefreshCase> {
protected:
    bool on() const { return GetParam().downloaded; }
};

TEST_P(RefreshDuringUpload, LeavesOneAttachmentOneFileOneRow)
{
    // The refresh lists the new attachment before the upload hears of it, and a pulse may also
    // download that listing's item before the upload links its own. Without hashes the
    // downloaded copy is told by its bytes against those sent.
    server.set_report_hashes(GetParam().hashes);
    write_file(root / "photo.jpg", "mine");
    store(item("photo", root / "photo.jpg", "pending_upload"));
    if (GetParam().newest_deleted) {
        write_file(root / "newer.jpg", "newer bytes");
        store(item("newer", root / "newer.jpg", "pending_upload"));
    }
    Status meanwhile = fail("not run");
    server.set_before_answer([&](const fake::RecordedRequest& request) {
        if (!is_upload(request) || request.file_name != "photo.jpg")
            return;
        if (GetParam().newest_deleted) {
            fs::remove(root / "newer.jpg");
            auto scanned = scan_local_folder(*state, site.id);
            if (!scanned) {
                meanwhile = fail(scanned.error());
                return;
            }
        }
        auto listed = refresh_remote_media(*state, site.id);
        meanwhile = listed ? Status{} : fail(listed.error());
        if (meanwhile && on()) {
            auto pulled = download_pending(*state, site.id);
            meanwhile = pulled ? Status{} : fail(pulled.error());
        }
    });

    const auto uploaded = upload_media(*state, site.id, "photo");
    server.set_before_answer({});
    ASSERT_TRUE(meanwhile.has_value()) << meanwhile.error();
    ASSERT_TRUE(uploaded.has_value()) << uploaded.error();

    // The next pulses find nothing to do.
    ASSERT_TRUE(scan_local_folder(*state, site.id).has_value());
    ASSERT_TRUE(upload_pending(*state, site.id).has_value());
    ASSERT_TRUE(refresh_remote_media(*state, site.id).has_value());
    ASSERT_TRUE(download_pending(*state, site.id).has_value());

    const auto attachments = server.attachments();
    ASSERT_EQ(attachments.size(), 1u);
    EXPECT_EQ(attachments[0].bytes, "mine");
    EXPECT_EQ(files_in(root), std::vector<std::string>{"photo.jpg"});
    const auto items = rows();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].id, "photo");
    EXPECT_EQ(items[0].wp_attachment_id, attachments[0].id);
    EXPECT_EQ(items[0].sync_status, "synced");
}

INSTANTIATE_TEST_SUITE_P(Cases, RefreshDuringUpload,
                         ::testing::Values(RefreshCase{"listed", false, true},
                                           RefreshCase{"listed_and_downloaded", true, true},
                                           RefreshCase{"listed_without_hashes", false, false},
                                           RefreshCase{"listed_and_downloaded_without_hashes", true, false},
                                           RefreshCase{"listed_after_the_newest_row_was_deleted", false, true, true},
                                           RefreshCase{"listed_and_downloaded_after_the_newest_row_was_deleted",
                                                       true, false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PushTest, PushAndRefreshPulsesAtOnceLeaveOneAttachmentPerFile)
{
    // The push pulse, a second push (the user's batch) and refreshes run at once while the
    // fake answers uploads after a random pause; whatever the interleaving, each file ends as
    // one attachment, one row and one local file once the pulses settle.
    std::mt19937 random(20261217);
    std::mutex random_mutex;
    server.set_before_answer([&](const fake::RecordedRequest& request) {
        if (!is_upload(request))
            return;
        int pause = 0;
        {
            std::lock_guard lock(random_mutex);
            pause = std::uniform_int_distribution(0, 40)(random);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(pause));
    });
    std::vector<std::string> expected;
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        for (int n = 0; n < 3; ++n) {
            const std::string name = "r" + std::to_string(round) + "-" + std::to_string(n) + ".jpg";
            write_file(root / name, "bytes of " + name);
            expected.push_back(name);
        }
        ASSERT_TRUE(scan_local_folder(*state, site.id).has_value());
        std::vector<std::thread> runs;
        runs.emplace_back([&] { (void)upload_pending(*state, site.id); });
        runs.emplace_back([&] { (void)upload_pending(*state, site.id); });
        runs.emplace_back([&] { (void)refresh_remote_media(*state, site.id); });
        runs.emplace_back([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(15));
            (void)refresh_remote_media(*state, site.id);
        });
        for (auto& run : runs)
            run.join();
    }
    server.set_before_answer({});
    ASSERT_TRUE(scan_local_folder(*state, site.id).has_value());
    ASSERT_TRUE(upload_pending(*state, site.id).has_value());
    ASSERT_TRUE(refresh_remote_media(*state, site.id).has_value());
    ASSERT_TRUE(download_pending(*state, site.id).has_value());

    std::ranges::sort(expected);
    EXPECT_EQ(files_in(root), expected);
    EXPECT_EQ(server.attachments().size(), expected.size());
    const auto items = rows();
    EXPECT_EQ(items.size(), expected.size());
    for (const auto& item : items)
        EXPECT_EQ(item.sync_status, "synced") << item.filename;
}

TEST_F(PushTest, AFileFromOutsideTakesTheNameARefreshGaveTheAttachmentMeanwhile)
{
    // The refresh stores the new attachment at shot.png in the folder, the name the upload is
    // about to copy the file to; the upload takes the name over instead of using shot-1.png.
    const fs::path outside = dir / "elsewhere" / "shot.png";
    write_file(outside, "png bytes");
    store(item("shot", outside, "pending_upload"));
    server.set_before_answer([&](const fake::RecordedRequest& request) {
        if (is_upload(request))
            EXPECT_TRUE(refresh_remote_media(*state, site.id).has_value());
    });

    const auto uploaded = upload_media(*state, site.id, "shot");
    server.set_before_answer({});
    ASSERT_TRUE(uploaded.has_value()) << uploaded.error();
    EXPECT_EQ(uploaded->local_path, (root / "shot.png").string());
    EXPECT_EQ(uploaded->sync_status, "synced");
    EXPECT_EQ(files_in(root), std::vector<std::string>{"shot.png"});
    EXPECT_EQ(rows().size(), 1u);
    EXPECT_EQ(server.attachments().size(), 1u);
}

TEST_F(PushTest, TwoReplacementsOfOneItemAreSentOneAfterTheOther)
{
    const auto photo = synced_pair("photo", "photo.jpg", "old bytes");
    // Each replacement request is held a while; a second one sent meanwhile would be seen here.
    std::atomic<int> in_flight = 0, most = 0;
    server.set_before_answer([&](const fake::RecordedRequest& request) {
        if (!request.path.ends_with("/replace"))
            return;
        const int now_in = ++in_flight;
        most = std::max(most.load(), now_in);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        --in_flight;
    });
    write_file(dir / "one.jpg", "first");
    write_file(dir / "two.jpg", "second");

    Result<models::MediaItem> first = fail("not run"), second = fail("not run");
    std::thread one([&] { first = replace_remote(*state, site.id, "photo", (dir / "one.jpg").string(), false); });
    std::thread two([&] { second = replace_remote(*state, site.id, "photo", (dir / "two.jpg").string(), false); });
    one.join();
    two.join();
    server.set_before_answer({});

    ASSERT_TRUE(first.has_value()) << first.error();
    ASSERT_TRUE(second.has_value()) << second.error();
    EXPECT_EQ(requests_to("POST", plugin_path("/media/" + std::to_string(*photo.wp_attachment_id) + "/replace")).size(),
              2u);
    EXPECT_EQ(most.load(), 1);
    // The one that ran last decides both sides, and they agree.
    const std::string last = server.attachment(*photo.wp_attachment_id)->bytes;
    EXPECT_EQ(read_file(root / "photo.jpg"), last);
    EXPECT_EQ(row("photo").sync_status, "synced");
    EXPECT_EQ(files_in(root), std::vector<std::string>{"photo.jpg"});
}

using ReplacementToANewName = PushCase;

TEST_P(ReplacementToANewName, LeavesNoCopyBehindButTheUsersOwnFile)
{
    // The item sat at photo-1.jpg while WordPress calls it photo.jpg; that name is free now.
    // Its former file goes when it still holds what was sent, and stays as the user's own file
    // when they changed it while the replacement ran.
    const auto attachment = server.add("2026/12/photo.jpg", "old bytes");
    write_file(root / "photo-1.jpg", "new bytes");
    auto pending = linked("photo", root / "photo-1.jpg", attachment.id, "pending_replace");
    pending.remote_hash = pending.file_hash = fake::PluginServer::sha256_text("old bytes");
    store(pending);
    server.set_before_answer([&](const fake::RecordedRequest& request) {
        if (on() && request.path.ends_with("/replace"))
            write_file(root / "photo-1.jpg", "the user's next version");
    });

    ASSERT_TRUE(upload_pending(*state, site.id).has_value());
    server.set_before_answer({});
    EXPECT_EQ(row("photo").local_path, (root / "photo.jpg").string());
    EXPECT_EQ(read_file(root / "photo.jpg"), "new bytes");
    EXPECT_EQ(row("photo").sync_status, "synced");

    ASSERT_TRUE(scan_local_folder(*state, site.id).has_value());
    if (on()) {
        EXPECT_EQ(read_file(root / "photo-1.jpg"), "the user's next version");
        EXPECT_EQ(row_at(root / "photo-1.jpg").value_or(models::MediaItem{}).sync_status, "pending_upload");
    } else {
        ASSERT_TRUE(upload_pending(*state, site.id).has_value());
        EXPECT_EQ(server.attachments().size(), 1u);
        EXPECT_EQ(files_in(root), std::vector<std::string>{"photo.jpg"});
        EXPECT_EQ(rows().size(), 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ReplacementToANewName,
                         ::testing::Values(std::pair{"unchanged", false}, std::pair{"edited_meanwhile", true}),
                         case_name);

using EditDuringReplacement = PushCase;

TEST_P(EditDuringReplacement, IsKeptAndWaitsToBeSent)
{
    // The user saves the item's file after the replacement was sent and before the new file is
    // put in its place: the edit stays, and the item now waits to send it. The replacement is
    // a file the user picked, or (on) the batch sending the item's own changed file.
    const auto photo = synced_pair("photo", "photo.jpg", "old bytes");
    std::string sent;
    if (on()) {
        write_file(root / "photo.jpg", sent = "local change");
        auto pending = row("photo");
        pending.local_hash = hash_of(root / "photo.jpg");
        pending.sync_status = "pending_replace";
        store(pending);
    } else {
        write_file(dir / "picked.jpg", sent = "picked bytes");
    }
    server.set_before_answer([&](const fake::RecordedRequest& request) {
        if (request.path.ends_with("/replace"))
            write_file(root / "photo.jpg", "saved meanwhile");
    });

    if (on())
        ASSERT_TRUE(upload_pending(*state, site.id).has_value());
    else
        ASSERT_TRUE(replace_remote(*state, site.id, "photo", (dir / "picked.jpg").string(), false).has_value());
    server.set_before_answer({});

    EXPECT_EQ(server.attachment(*photo.wp_attachment_id)->bytes, sent);
    EXPECT_EQ(read_file(root / "photo.jpg"), "saved meanwhile");
    const auto stored = row("photo");
    EXPECT_EQ(stored.sync_status, "pending_replace");
    EXPECT_EQ(stored.local_hash, hash_of(root / "photo.jpg"));
    EXPECT_EQ(stored.file_hash, fake::PluginServer::sha256_text(sent));
    EXPECT_EQ(files_in(root), std::vector<std::string>{"photo.jpg"}) << "no staged file is left";
}

INSTANTIATE_TEST_SUITE_P(Cases, EditDuringReplacement,
                         ::testing::Values(std::pair{"picked_file", false}, std::pair{"own_file", true}),
                         case_name);

TEST_F(PushTest, AReplacementSourceEditedMeanwhileIsNotConsumed)
{
    // An untracked file of the folder is consumed by the replacement it served, but not when
    // the user changed it while it was being sent: those bytes never reached WordPress.
    const auto photo = synced_pair("photo", "photo.jpg", "old bytes");
    write_file(root / "new.jpg", "new bytes");
    server.set_before_answer([&](const fake::RecordedRequest& request) {
        if (request.path.ends_with("/replace"))
            write_file(root / "new.jpg", "new bytes, touched up");
    });

    const auto stored = replace_remote(*state, site.id, "photo", (root / "new.jpg").string(), false);
    server.set_before_answer({});
    ASSERT_TRUE(stored.has_value()) << stored.error();
    EXPECT_EQ(server.attachment(*photo.wp_attachment_id)->bytes, "new bytes");
    EXPECT_EQ(read_file(root / "photo.jpg"), "new bytes");
    EXPECT_EQ(read_file(root / "new.jpg"), "new bytes, touched up");
}

TEST_F(PushTest, TheTrashMirrorKeepsAFileSavedAtItsNameMeanwhile)
{
    keep_a_file();
    synced_pair("photo", "photo.jpg", "bytes");
    fs::remove(root / "photo.jpg");
    server.set_before_answer([&](const fake::RecordedRequest& request) {
        if (request.path.starts_with("/uploads/"))
            write_file(root / "Trash" / "photo.jpg", "the user's file");
    });

    const auto stored = delete_remote(*state, site.id, "photo");
    server.set_before_answer({});
    ASSERT_TRUE(stored.has_value()) << stored.error();
    EXPECT_EQ(stored->sync_status, "trashed");
    EXPECT_NE(stored->local_path, (root / "Trash" / "photo.jpg").string());
    EXPECT_EQ(read_file(root / "Trash" / "photo.jpg"), "the user's file");
    EXPECT_EQ(files_in(root / "Trash"), std::vector<std::string>{"photo.jpg"});
}

// Runs `other` on a thread of its own once the replacement fetches its file back from WordPress,
// and holds that fetch until the other command's request reaches the fake (it did not wait for
// the replacement) or two seconds pass (it waits, as it should). Answers the other's result.
template <class Other>
Result<Other> during_replacement_fetch(fake::PluginServer& server, const std::string& other_path,
                                       const std::function<Result<Other>()>& other,
                                       const std::function<Result<models::MediaItem>()>& replacement,
                                       Result<models::MediaItem>& replaced)
{
    std::mutex mutex;
    std::condition_variable arrived;
    bool other_sent = false;
    Result<Other> result = fail("not run");
    std::thread runner;
    server.set_before_answer([&](const fake::RecordedRequest& request) {
        if (request.path == other_path) {
            std::lock_guard lock(mutex);
            other_sent = true;
            arrived.notify_all();
        } else if (request.path.ends_with("/file") && !runner.joinable()) {
            runner = std::thread([&] { result = other(); });
            std::unique_lock lock(mutex);
            arrived.wait_for(lock, std::chrono::seconds(2), [&] { return other_sent; });
        }
    });
    replaced = replacement();
    if (runner.joinable())
        runner.join();
    server.set_before_answer({});
    return result;
}

TEST_F(PushTest, TrashDuringAReplacementWaitsAndTrashesTheNewFile)
{
    const auto photo = synced_pair("photo", "photo.jpg", "old bytes");
    write_file(dir / "new.jpg", "new bytes");
    const std::string trash_path = plugin_path("/media/" + std::to_string(*photo.wp_attachment_id));

    Result<models::MediaItem> replaced = fail("not run");
    const auto trashed = during_replacement_fetch<models::MediaItem>(
        server, trash_path, [&] { return delete_remote(*state, site.id, "photo"); },
        [&] { return replace_remote(*state, site.id, "photo", (dir / "new.jpg").string(), false); }, replaced);
    ASSERT_TRUE(replaced.has_value()) << replaced.error();
    ASSERT_TRUE(trashed.has_value()) << trashed.error();

    // One attachment, in the WordPress trash with the new bytes; its one local copy in "Trash".
    ASSERT_EQ(server.attachments().size(), 1u);
    EXPECT_EQ(server.attachment(*photo.wp_attachment_id)->status, "trash");
    EXPECT_EQ(server.attachment(*photo.wp_attachment_id)->bytes, "new bytes");
    EXPECT_EQ(files_in(root / "Trash"), std::vector<std::string>{"photo.jpg"});
    EXPECT_EQ(read_file(root / "Trash" / "photo.jpg"), "new bytes");
    EXPECT_EQ(files_in(root), std::vector<std::string>{});
    const auto after = rows();
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].sync_status, "trashed");
    EXPECT_EQ(after[0].local_path, (root / "Trash" / "photo.jpg").string());
}

TEST_F(PushTest, TrashAndPermanentDeleteDuringAReplacementAreNotUndone)
{
    // The user trashes the item and deletes it for good while its replacement runs; under
    // "keep_local" a row or a file left behind would be uploaded again by the next pulses.
    auto settings_guard = lock();
    auto settings = db::get_site_settings(settings_guard.conn(), site.id);
    ASSERT_TRUE(settings.has_value());
    settings->remote_delete_behavior = "keep_local";
    ASSERT_TRUE(db::upsert_site_settings(settings_guard.conn(), *settings).has_value());
    settings_guard.unlock();
    const auto photo = synced_pair("photo", "photo.jpg", "old bytes");
    write_file(dir / "new.jpg", "new bytes");
    const std::string trash_path = plugin_path("/media/" + std::to_string(*photo.wp_attachment_id));

    Result<models::MediaItem> replaced = fail("not run");
    const auto deleted = during_replacement_fetch<std::monostate>(
        server, trash_path,
        [&]() -> Result<std::monostate> {
            AMBREL_TRY(delete_remote(*state, site.id, "photo"));
            AMBREL_TRY(delete_permanently_remote(*state, site.id, "photo"));
            return std::monostate{};
        },
        [&] { return replace_remote(*state, site.id, "photo", (dir / "new.jpg").string(), false); }, replaced);
    ASSERT_TRUE(replaced.has_value()) << replaced.error();
    ASSERT_TRUE(deleted.has_value()) << deleted.error();
    EXPECT_TRUE(server.attachments().empty());
    EXPECT_TRUE(rows().empty());

    // The next pulses bring nothing back.
    ASSERT_TRUE(refresh_remote_media(*state, site.id).has_value());
    ASSERT_TRUE(scan_local_folder(*state, site.id).has_value());
    ASSERT_TRUE(upload_pending(*state, site.id).has_value());
    EXPECT_TRUE(server.attachments().empty());
    EXPECT_TRUE(rows().empty());
    EXPECT_EQ(files_in(root), std::vector<std::string>{});
    EXPECT_EQ(files_in(root / "Trash"), std::vector<std::string>{});
}

} // namespace
} // namespace ambrel::test
