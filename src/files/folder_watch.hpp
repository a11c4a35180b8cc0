#pragma once
// Tells a folder walk that nothing below a folder changed since the last walk, so the walk may be
// left out. The kernel's file notices (inotify) are asked for on the folder and on each folder the
// walk enters; any notice at all, a lost notice, a folder that could not be watched, a file system
// whose changes the kernel may not see, or a folder replaced at the same path makes the watch
// unsure, and the caller walks again. Writes no notice reports (through a memory map, through a
// hard link outside the folder, through a link's target) are why a walk is still due after a while.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>

#include "files/unique_fd.hpp"

namespace ambrel::files {

// Whether the kernel sees every change made on a file system of this statfs type: local file
// systems only (network, FUSE and stacked ones are written from elsewhere).
bool notices_every_change(std::int64_t fs_type);

class FolderWatch {
public:
    // Starts watching `root`, before the walk that lists it. A watch that could not start stays
    // unsure.
    explicit FolderWatch(const std::filesystem::path& root);

    // Adds a folder below the root as the walk enters it.
    void add(const std::filesystem::path& folder);
    // Something the notices cannot follow was met (a link to a file elsewhere).
    void distrust()
    {
        std::lock_guard lock(mutex_);
        sure_ = false;
    }

    // True while nothing changed below `root` since the watch started, as far as the notices
    // tell, and the watch is younger than `max_age`. Reads the notices waiting without blocking;
    // once unsure, stays so. Several threads may ask at once (a scan and a refresh).
    bool unchanged(const std::filesystem::path& root, std::chrono::steady_clock::duration max_age);

private:
    std::mutex mutex_;
    UniqueFd fd_;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    bool sure_ = false;
    std::chrono::steady_clock::time_point started_;
};

} // namespace ambrel::files
