// A re-scan that trusts the file notices over a real sync folder and a real state database: what
// changes between scans is still seen, and what the notices cannot see waits for the next walk.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <thread>
#include <tuple>

#include <fcntl.h>
#include <sys/stat.h>

#include "commands/scan.hpp"
#include "local_fixture.hpp"

namespace ambrel::test {
namespace {

using Listing = std::map<std::string, std::string>; // path -> status and local hash

// A file stamp is kept once the file is older than the scan's racy window.
void wait_past_racy_window()
{
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
}

class ScanWatchTest : public LocalTest {
protected:
    Listing scan(const std::string& site_id = kSiteId)
    {
        auto scanned = commands::scan_local_folder(*state, site_id);
        EXPECT_TRUE(scanned.has_value()) << scanned.error();
        Listing out;
        for (const auto& row : scanned.value_or(std::vector<models::MediaItem>{}))
            out[row.local_path.value_or("-")] = row.sync_status + " " + row.local_hash.value_or("-");
        return out;
    }

    // A site whose folder holds two files in sync with their attachments.
    void synced_site(const std::string& id, const fs::path& folder)
    {
        models::SiteRecord other = site;
        other.id = id;
        other.local_root = folder.string();
        {
            auto guard = lock();
            ASSERT_TRUE(db::upsert_site(guard.conn(), other).has_value());
        }
        write_file(folder / "a.jpg", "aaaa");
        write_file(folder / "sub" / "b.jpg", "bbbb");
        for (auto [row, file, attachment] : {std::tuple{id + "-a", folder / "a.jpg", 1}, {id + "-b", folder / "sub" / "b.jpg", 2}}) {
            models::MediaItem stored = linked(row, file, attachment);
            stored.site_id = id;
            store(stored);
        }
    }
};

TEST_F(ScanWatchTest, ChangesBetweenScansAreSeen)
{
    struct Case {
        const char* what;
        std::function<void(const fs::path& folder)> change;
        std::map<std::string, std::string> expected; // path below the folder -> status ("" for no row)
    };
    const Case cases[] = {
        {"a new file", [](const fs::path& folder) { write_file(folder / "new.jpg", "n"); }, {{"new.jpg", "pending_upload"}}},
        {"an edited file, same size and time", [](const fs::path& folder) {
             struct stat before {};
             ::stat((folder / "a.jpg").c_str(), &before);
             write_file(folder / "a.jpg", "AAAA");
             const timespec times[2] = {before.st_atim, before.st_mtim};
             ::utimensat(AT_FDCWD, (folder / "a.jpg").c_str(), times, 0);
         }, {{"a.jpg", "pending_replace"}}},
        {"a deleted file", [](const fs::path& folder) { fs::remove(folder / "sub" / "b.jpg"); },
         {{"sub/b.jpg", "pending_delete"}}},
        {"a renamed file", [](const fs::path& folder) { fs::rename(folder / "a.jpg", folder / "c.jpg"); },
         {{"a.jpg", ""}, {"c.jpg", "synced"}}},
        {"a new folder with a file", [](const fs::path& folder) { write_file(folder / "new" / "d.jpg", "d"); },
         {{"new/d.jpg", "pending_upload"}}},
        {"a file moved into Trash", [](const fs::path& folder) { fs::rename(folder / "a.jpg", folder / "Trash" / "a.jpg"); },
         {{"a.jpg", "pending_delete"}}},
        {"the folder moved away and another holding one of its files put at its path", [](const fs::path& folder) {
             fs::rename(folder, folder.string() + ".old");
             write_file(folder / "x.jpg", "xxxx");
             write_file(folder / "sub" / "b.jpg", "bbbb");
         }, {{"a.jpg", "pending_delete"}, {"x.jpg", "pending_upload"}, {"sub/b.jpg", "synced"}}},
    };
    const auto folder_of = [&](std::size_t i) { return dir / ("sync-" + std::to_string(i)); };
    for (std::size_t i = 0; i < std::size(cases); ++i)
        synced_site("case-" + std::to_string(i), folder_of(i));
    wait_past_racy_window();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.what);
        const std::string id = "case-" + std::to_string(i);
        scan(id);
        const Listing before = scan(id); // found nothing to do: the watch holds from here
        ASSERT_EQ(scan(id), before);
        c.change(folder_of(i));
        const Listing after = scan(id);
        for (const auto& [path, status] : c.expected) {
            const auto row = after.find((folder_of(i) / path).string());
            EXPECT_EQ(row == after.end() ? "" : row->second.substr(0, row->second.find(' ')), status) << path;
        }
    }
}

TEST_F(ScanWatchTest, WithoutNoticesNoWalkUntilTheWatchExpires)
{
    // A write through a hard link outside the folder makes no notice there: while the watch holds
    // (a minute), the re-scan leaves the folder unwalked and keeps the row as it was.
    synced_site("linked", dir / "linked");
    fs::create_hard_link(dir / "linked" / "a.jpg", dir / "outside.jpg");
    wait_past_racy_window();
    scan("linked");
    const Listing before = scan("linked");
    ASSERT_EQ(scan("linked"), before);
    write_file(dir / "outside.jpg", "changed elsewhere");
    EXPECT_EQ(scan("linked"), before);
}

TEST_F(ScanWatchTest, ALinkedFileMakesEveryScanWalk)
{
    // The notices do not follow a link to a file elsewhere: its change is seen at once.
    synced_site("linked", dir / "linked");
    write_file(dir / "target.jpg", "tttt");
    fs::create_symlink(dir / "target.jpg", dir / "linked" / "link.jpg");
    wait_past_racy_window();
    scan("linked");
    const Listing before = scan("linked");
    ASSERT_EQ(scan("linked"), before);
    write_file(dir / "target.jpg", "changed elsewhere");
    EXPECT_EQ(scan("linked").at((dir / "linked" / "link.jpg").string()), "pending_upload " + hash_of(dir / "target.jpg"));
}

} // namespace
} // namespace ambrel::test
