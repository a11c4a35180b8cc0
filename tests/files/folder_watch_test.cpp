// The file-notice watch over a real folder: what makes it unsure.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>

#include <fcntl.h>
#include <sys/stat.h>

#include "files/folder_watch.hpp"
#include "support/temp_dir.hpp"

namespace ambrel::files {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// NFS and CIFS are false here although they keep a change time: a change made by another machine
// raises no notice on this one, so silence there proves nothing.
TEST(NoticesEveryChange, LocalFileSystemsOnly)
{
    struct Case {
        const char* what;
        std::int64_t type;
        bool notices;
    };
    const Case cases[] = {
        {"ext4", 0xEF53, true},     {"btrfs", 0x9123683E, true},  {"xfs", 0x58465342, true},
        {"tmpfs", 0x01021994, true}, {"fuse", 0x65735546, false}, {"nfs", 0x6969, false},
        {"cifs", 0xFF534D42, false}, {"smb2", 0xFE534D42, false}, {"9p", 0x01021997, false},
        {"overlay", 0x794C7630, false}, {"vfat", 0x4D44, false},  {"exfat", 0x2011BAB0, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(notices_every_change(c.type), c.notices) << c.what;
}

TEST(FolderWatch, UnsureAfterAnyChangeAFailedWatchOrTooLong)
{
    struct Case {
        const char* what;
        // Gets the watch as well as the folder, so a case can either change files or make the
        // watch itself fail.
        std::function<void(const fs::path& root, FolderWatch&)> act;
        // How old the last walk may be. 60s is far longer than a case should take, so the other
        // cause decides; 0s makes every walk too old.
        std::chrono::seconds max_age;
        bool unchanged;
    };
    // The temporary stream closes at the end of the statement, so the write has reached the file
    // before unchanged() is asked.
    const auto touch = [](const fs::path& path) { std::ofstream(path) << "x"; };
    const Case cases[] = {
        {"nothing happens", [](const fs::path&, FolderWatch&) {}, 60s, true},
        {"a file below is written", [&](const fs::path& root, FolderWatch&) { touch(root / "sub" / "a.jpg"); }, 60s,
         false},
        {"a file's time is set", [](const fs::path& root, FolderWatch&) {
             // UTIME_OMIT leaves the access time alone; the modification time becomes 1000 seconds
             // after the epoch. No bytes change, yet the watch must still turn unsure.
             const timespec times[2] = {{0, UTIME_OMIT}, {1000, 0}};
             ::utimensat(AT_FDCWD, (root / "sub" / "old.jpg").c_str(), times, 0);
         }, 60s, false},
        {"a watch cannot be added", [&](const fs::path& root, FolderWatch& watch) {
             watch.add(root / "sub" / "old.jpg"); // not a folder
         }, 60s, false},
        {"notices overflow", [](const fs::path& root, FolderWatch&) {
             // More notices than the kernel queues: alternating files, so none are merged.
             for (int i = 0; i < 40000; ++i) {
                 // The time differs on each pass. 40000 notices exceed Linux's usual queue limit
                 // of 16384, after which the kernel drops further ones.
                 const timespec times[2] = {{0, UTIME_OMIT}, {i, 0}};
                 ::utimensat(AT_FDCWD, (root / (i % 2 ? "sub/old.jpg" : "other.jpg")).c_str(), times, 0);
             }
         }, 60s, false},
        {"the folder is put back by another", [&](const fs::path& root, FolderWatch&) {
             // The kernel's watches follow the folder itself, not its path: they stay with
             // "sync.old", while the new "sync" has none.
             fs::rename(root, root.string() + ".old");
             fs::create_directories(root / "sub");
         }, 60s, false},
        {"the last walk is too old", [](const fs::path&, FolderWatch&) {}, 0s, false},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        const fs::path root = dir / "sync";
        fs::create_directories(root / "sub");
        touch(root / "sub" / "old.jpg");
        touch(root / "other.jpg");
        // Made only after the files exist, so that setting them up does not count as a change.
        FolderWatch watch(root);
        // Kernel watches do not reach into subfolders, so "sub" needs one of its own.
        watch.add(root / "sub");
        c.act(root, watch);
        EXPECT_EQ(watch.unchanged(root, c.max_age), c.unchanged) << c.what;
        // Once unsure, it stays so.
        EXPECT_EQ(watch.unchanged(root, c.max_age), c.unchanged) << c.what;
    }
}

} // namespace
} // namespace ambrel::files
