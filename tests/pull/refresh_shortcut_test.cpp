// A refresh passes over a row whose certificate says that the listed record would leave it as it
// is, and takes its file's stamp from the scan's last clean walk while the file notices tell that
// nothing changed since. Two copies of one library, each with its own store and sync folder, are
// scanned and refreshed from the same fake plugin through the same changes: one as it runs, the
// other with every certificate and the walk dropped before each refresh, so that it merges every
// attachment and asks the file system about every file. After every refresh the two must hold the
// same rows, events and files.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "commands/refresh.hpp"
#include "commands/scan.hpp"
#include "db/connection.hpp"
#include "files/content.hpp"
#include "models/json_text.hpp"
#include "pull_fixture.hpp"
#include "support/raw_sql.hpp"
#include "wp/client.hpp"

namespace ambrel::test {
namespace {

constexpr std::int64_t kFileTime = 1767225600; // the seeded files' modification time: 2026-01-01

void set_mtime(const fs::path& path)
{
    const timespec times[2] = {{kFileTime, 0}, {kFileTime, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

std::string replaced(std::string text, const std::string& from, const std::string& to)
{
    for (auto at = text.find(from); !from.empty() && at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// One copy of the library: its own store and sync folder, the fixture's site id and plugin.
struct Copy {
    std::unique_ptr<AppState> state;
    fs::path root;
    models::SiteRecord site;
    bool full = false; // drops every certificate before each refresh

    DbGuard lock()
    {
        auto guard = state->db.lock();
        EXPECT_TRUE(guard.has_value());
        return std::move(*guard);
    }

    // Every row as its JSON record, with the folder, the fresh ids and the times this run wrote
    // replaced by names, and what the store keeps beside the record.
    std::vector<std::string> rows()
    {
        auto guard = lock();
        auto listed = db::list_media(guard.conn(), site.id);
        EXPECT_TRUE(listed.has_value());
        std::vector<std::string> texts;
        for (auto item : listed.value_or(std::vector<models::MediaItem>{})) {
            for (auto* time : {&item.updated_at, &item.created_at})
                if (*time != kOldTime)
                    *time = "now";
            for (auto* time : {&item.last_synced_at, &item.ignored_at})
                if (*time && *time != kOldTime)
                    *time = "now";
            const std::string extra = test::rows(
                guard.conn(), "SELECT local_stat_size IS NOT NULL, remote_missing_since IS NOT NULL, "
                              "in_flight_push FROM media_items WHERE id = '" + item.id + "'");
            if (!item.id.starts_with("row-"))
                item.id = "new";
            texts.push_back(replaced(models::json_text(item), root.string(), "ROOT") + " " + extra);
        }
        return texts;
    }

    std::vector<std::string> events()
    {
        auto guard = lock();
        auto page = db::list_events(guard.conn(), site.id, 1, 100, "", "", "");
        EXPECT_TRUE(page.has_value());
        std::vector<std::string> texts;
        for (const auto& event : page.value_or(models::SyncEventPage{}).items)
            texts.push_back(event.event_type + ": " + event.message.value_or(""));
        std::sort(texts.begin(), texts.end());
        return texts;
    }

    // Every file of the folder: its path inside it and its bytes.
    std::vector<std::string> files() const
    {
        std::vector<std::string> found;
        if (!fs::exists(root))
            return found;
        for (const auto& entry : fs::recursive_directory_iterator(root))
            if (entry.is_regular_file())
                found.push_back(fs::relative(entry.path(), root).string() + " = " + read_file(entry.path()));
        std::sort(found.begin(), found.end());
        return found;
    }

    std::int64_t certified_rows()
    {
        auto guard = lock();
        return std::stoll(test::rows(guard.conn(), "SELECT COUNT(*) FROM media_items WHERE refresh_cert IS NOT "
                                                   "NULL AND refresh_cert_seq = change_seq"));
    }

    // The scan's last clean walk of the folder, while its notices tell that nothing changed.
    bool walk_holds()
    {
        auto guard = lock();
        const auto index = state->scan_indexes.find(site.id);
        return index != state->scan_indexes.end() && index->second->walk && index->second->walk->unchanged();
    }

    // Scanned until a walk that found nothing to do watches the folder (the first scan after a
    // write goes over every row and only then keeps its index); a folder that is away is not.
    void scan_until_watched()
    {
        for (int i = 0; i < 3 && fs::exists(root); ++i) {
            auto scanned = commands::scan_folder_rows(*state, site.id);
            ASSERT_TRUE(scanned.has_value()) << scanned.error();
            if (walk_holds())
                return;
        }
    }

    void refresh()
    {
        if (full) {
            auto guard = lock();
            test::exec(guard.conn(), "UPDATE media_items SET refresh_cert = NULL");
            if (auto index = state->scan_indexes.find(site.id); index != state->scan_indexes.end())
                index->second->walk.reset();
        }
        auto refreshed = commands::refresh_remote_media(*state, site.id);
        EXPECT_TRUE(refreshed.has_value()) << refreshed.error();
    }
};

class RefreshShortcut : public PullTest {
public:
    using PullTest::server; // the cases change what it lists
    using PullTest::site;
    void SetUp() override
    {
        PullTest::SetUp();
        for (const char* name : {"photo.jpg", "scan.png", "notes.pdf", "old.jpg"})
            server.add("2026/01/" + std::string(name), std::string("the bytes of ") + name);
        copies[0].state = std::move(state);
        copies[0].root = root;
        copies[0].site = site;
        auto second = init_app_state(dir / "data-full");
        ASSERT_TRUE(second.has_value()) << second.error();
        copies[1].state = std::move(*second);
        copies[1].root = dir / "sync-full";
        copies[1].site = site;
        copies[1].site.local_root = copies[1].root.string();
        copies[1].full = true;
        for (auto& copy : copies) {
            fs::create_directories(copy.root / "Trash");
            auto guard = copy.lock();
            ASSERT_TRUE(db::upsert_site(guard.conn(), copy.site).has_value());
        }
        // Each attachment synced, its file's stamp kept with its hash.
        for (const auto& attachment : server.attachments())
            for (auto& copy : copies) {
                const fs::path path = copy.root / attachment.relative_path;
                write_file(path, attachment.bytes);
                set_mtime(path);
                struct stat info {};
                ASSERT_EQ(::stat(path.c_str(), &info), 0);
                auto row = synced_row(attachment, path);
                row.id = "row-" + std::to_string(attachment.id);
                row.remote_url = attachment_url(attachment);
                row.mime_type = attachment.mime_type;
                row.filesize = attachment.bytes.size();
                row.remote_modified_at = attachment.modified_at;
                row.local_modified_at = "2026-01-01T00:00:00Z";
                auto guard = copy.lock();
                ASSERT_TRUE(db::upsert_media_with_stamp(guard.conn(), row, db::stamp_of(info)).has_value());
            }
    }

    void TearDown() override
    {
        for (auto& copy : copies)
            copy.state.reset();
        PullTest::TearDown();
    }

    std::string attachment_url(const fake::Attachment& attachment)
    {
        return server.base_url() + "/uploads/" + attachment.relative_path;
    }

    fake::Attachment attachment(const std::string& name)
    {
        for (const auto& attachment : server.attachments())
            if (attachment.filename == name)
                return attachment;
        ADD_FAILURE() << name;
        return {};
    }

    // Until every file of both folders is older than the window in which a file's stamp is too
    // young to keep (two seconds by the file clock): the copies read their files one after the
    // other, and a file that turned old between the two reads would be stamped in one copy only.
    void wait_until_stamps_keep()
    {
        std::int64_t newest = 0;
        std::error_code error;
        for (auto& copy : copies)
            for (const auto& entry : fs::recursive_directory_iterator(copy.root, error)) // none while it is away
                if (struct stat info {}; ::lstat(entry.path().c_str(), &info) == 0)
                    newest = std::max({newest, info.st_mtim.tv_sec * 1'000'000'000 + info.st_mtim.tv_nsec,
                                       info.st_ctim.tv_sec * 1'000'000'000 + info.st_ctim.tv_nsec});
        while (files::file_clock_now_ns() <= newest + 2'000'000'000)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    // Both copies scanned until a clean walk watches their folders (none does while a file's
    // stamp is too young to keep).
    void scan_until_watched()
    {
        wait_until_stamps_keep();
        for (auto& copy : copies)
            copy.scan_until_watched();
    }

    // Both copies refreshed, then compared.
    void refresh_and_compare(const std::string& when)
    {
        wait_until_stamps_keep();
        for (auto& copy : copies)
            copy.refresh();
        EXPECT_EQ(copies[0].rows(), copies[1].rows()) << when;
        EXPECT_EQ(copies[0].events(), copies[1].events()) << when;
        EXPECT_EQ(copies[0].files(), copies[1].files()) << when;
    }

    // The same change made to the files of both copies.
    void in_both(const std::function<void(Copy&)>& change)
    {
        for (auto& copy : copies)
            change(copy);
    }

    Copy copies[2];
};

struct ShortcutCase {
    const char* name;
    // Changes made one after another, each followed by a refresh of both copies.
    std::vector<std::function<void(RefreshShortcut&)>> steps;
};

void PrintTo(const ShortcutCase& change, std::ostream* out) { *out << change.name; }

void retitle(RefreshShortcut& t)
{
    auto photo = t.attachment("photo.jpg");
    photo.caption = "A new caption";
    photo.alt_text = "A new alt text";
    t.server.update(photo);
}

void set_status(RefreshShortcut& t, const std::string& status)
{
    auto photo = t.attachment("photo.jpg");
    photo.status = status;
    t.server.update(photo);
}

const ShortcutCase kCases[] = {
    {"unchanged", {}},
    {"title_changed", {retitle}},
    {"remote_hash_changed",
     {[](RefreshShortcut& t) {
         auto photo = t.attachment("photo.jpg");
         photo.bytes = "other bytes of photo.jpg";
         photo.modified_at = "2026-12-02T10:00:00";
         t.server.update(photo);
     }}},
    {"trashed", {[](RefreshShortcut& t) { set_status(t, "trash"); }}},
    {"restored", {[](RefreshShortcut& t) { set_status(t, "trash"); }, [](RefreshShortcut& t) { set_status(t, "inherit"); }}},
    {"local_file_edited_same_size_and_time",
     {[](RefreshShortcut& t) {
         t.in_both([](Copy& copy) {
             const fs::path path = copy.root / "2026/01/scan.png";
             auto bytes = read_file(path);
             bytes[0] = 'T';
             write_file(path, bytes);
             set_mtime(path);
         });
     }}},
    {"local_file_missing", {[](RefreshShortcut& t) { t.in_both([](Copy& copy) { fs::remove(copy.root / "2026/01/scan.png"); }); }}},
    {"in_flight",
     {[](RefreshShortcut& t) {
         // A replacement of one row under way, and an upload whose attachment appears meanwhile.
         const auto pdf = t.attachment("notes.pdf");
         const auto added = t.server.add("2026/01/new.jpg", "the bytes of new.jpg");
         t.in_both([&](Copy& copy) {
             auto guard = copy.lock();
             ASSERT_TRUE(db::set_in_flight_push(guard.conn(), copy.site.id, "row-" + std::to_string(pdf.id),
                                                db::InFlightPush{db::kReplaceInFlight, "sha256:" + std::string(64, '1'),
                                                                 std::nullopt}));
             const fs::path path = copy.root / "uploads" / "new.jpg";
             write_file(path, added.bytes);
             set_mtime(path);
             models::MediaItem row;
             row.id = "row-upload";
             row.site_id = copy.site.id;
             row.local_path = path.string();
             row.filename = "new.jpg";
             row.local_hash = fake::PluginServer::sha256_text(added.bytes);
             row.sync_status = "pending_upload";
             row.created_at = row.updated_at = kOldTime;
             ASSERT_TRUE(db::upsert_media(guard.conn(), row));
             ASSERT_TRUE(db::set_in_flight_push(guard.conn(), copy.site.id, row.id,
                                                db::InFlightPush{db::kUploadInFlight, *row.local_hash, std::nullopt}));
         });
     }}},
    {"hashes_no_longer_reported", {[](RefreshShortcut& t) { t.server.set_report_hashes(false); }}},
    {"hashes_no_longer_reported_to_a_row_without_base",
     {[](RefreshShortcut& t) {
         // Synced at the first merge, its local hash then the base: the next merge finds it changed.
         t.server.set_report_hashes(false);
         const std::string id = "row-" + std::to_string(t.attachment("notes.pdf").id);
         t.in_both([&](Copy& copy) {
             auto guard = copy.lock();
             auto row = db::get_media(guard.conn(), copy.site.id, id);
             ASSERT_TRUE(row.has_value()) << row.error();
             row->file_hash.reset();
             ASSERT_TRUE(db::upsert_media(guard.conn(), *row));
         });
     }}},
    {"folder_unavailable",
     {[](RefreshShortcut& t) {
          retitle(t);
          t.in_both([](Copy& copy) { fs::rename(copy.root, copy.root.string() + "-away"); });
      },
      [](RefreshShortcut& t) { t.in_both([](Copy& copy) { fs::rename(copy.root.string() + "-away", copy.root); }); }}},
    {"row_rewritten_after_the_walk",
     {[](RefreshShortcut& t) {
         // Another writer stored a hash and a stamp the walk never saw; the file is as it was.
         const std::string id = "row-" + std::to_string(t.attachment("photo.jpg").id);
         t.in_both([&](Copy& copy) {
             auto guard = copy.lock();
             test::exec(guard.conn(), "UPDATE media_items SET local_hash = 'sha256:" + std::string(64, 'f') +
                                          "', local_stat_mtime_ns = local_stat_mtime_ns + 1 WHERE id = '" + id + "'");
         });
     }}},
    {"deleted_for_good",
     {[](RefreshShortcut& t) {
         auto deleted = wp::permanently_delete_media(*t.copies[0].state->http, t.site.url, t.site.username,
                                                     fake::Options{}.password, t.attachment("old.jpg").id);
         ASSERT_TRUE(deleted) << deleted.error();
     }}},
};

class ShortcutCases : public RefreshShortcut, public ::testing::WithParamInterface<ShortcutCase> {};

TEST_P(ShortcutCases, GivesWhatMergingEveryAttachmentGives)
{
    refresh_and_compare("first refresh");
    refresh_and_compare("second refresh");
    // The rows carry their certificates now: the next refresh passes over the unchanged ones.
    EXPECT_EQ(copies[0].certified_rows(), 4);
    EXPECT_EQ(copies[1].certified_rows(), 4);
    // The first change is made while the last clean walk watches the folder, later ones too when
    // no file's stamp is too young.
    scan_until_watched();
    ASSERT_TRUE(copies[0].walk_holds()) << "the folder's file system gives no file notices";
    const auto& steps = GetParam().steps;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        if (i > 0)
            scan_until_watched();
        steps[i](*this);
        refresh_and_compare("after step " + std::to_string(i + 1));
    }
    scan_until_watched();
    refresh_and_compare("once more");
    refresh_and_compare("and again");
}

TEST_F(RefreshShortcut, TrustsTheCleanWalkUntilANoticeComes)
{
    // A write through a hard link outside the folder makes no notice there: while the scan's last
    // clean walk holds (a minute at most), the refresh takes the file for unchanged, as the scan
    // does. The next notice in the folder ends that.
    in_both([&](Copy& copy) { fs::create_hard_link(copy.root / "2026/01/scan.png", copy.root.string() + "-scan.png"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(2100)); // the link's change time old enough to keep
    refresh_and_compare("first refresh");
    refresh_and_compare("second refresh");
    scan_until_watched();
    ASSERT_TRUE(copies[0].walk_holds()) << "the folder's file system gives no file notices";

    in_both([](Copy& copy) {
        std::ofstream(copy.root.string() + "-scan.png", std::ios::binary | std::ios::in | std::ios::out) << "T";
    });
    for (auto& copy : copies)
        copy.refresh();
    EXPECT_NE(copies[0].rows(), copies[1].rows()) << "the edit is seen without a notice";

    in_both([](Copy& copy) { write_file(copy.root / "2026/01/notes.txt", "a notice"); });
    refresh_and_compare("after a notice");
}

TEST_F(RefreshShortcut, ARefreshBesideAScanLeavesWhatOneAfterTheOtherLeaves)
{
    refresh_and_compare("first refresh");
    refresh_and_compare("second refresh");
    // Each round a same-size edit with its time restored, then the first copy's scan and refresh
    // run at once (the walk they share published and replaced meanwhile), the second copy's one
    // after the other; then both settle and must agree.
    for (int round = 0; round < 6; ++round) {
        const std::string when = "round " + std::to_string(round + 1);
        scan_until_watched();
        in_both([round](Copy& copy) {
            const fs::path path = copy.root / "2026/01/photo.jpg";
            auto bytes = read_file(path);
            bytes[round % bytes.size()] = static_cast<char>('A' + round);
            write_file(path, bytes);
            set_mtime(path);
        });
        Copy& both_at_once = copies[0];
        std::thread scanning([&] {
            auto scanned = commands::scan_folder_rows(*both_at_once.state, both_at_once.site.id);
            EXPECT_TRUE(scanned.has_value()) << scanned.error() << " " << when;
        });
        both_at_once.refresh();
        scanning.join();
        auto scanned = commands::scan_folder_rows(*copies[1].state, copies[1].site.id);
        ASSERT_TRUE(scanned.has_value()) << scanned.error();
        copies[1].refresh();

        scan_until_watched();
        refresh_and_compare(when);
    }
}

INSTANTIATE_TEST_SUITE_P(Changes, ShortcutCases, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace ambrel::test
