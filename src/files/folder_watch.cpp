#include "files/folder_watch.hpp"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include <algorithm>
#include <array>
#include <cerrno>

namespace ambrel::files {

namespace {

// statfs types of local file systems: every change to them goes through this kernel.
// (vfat and exfat keep no change time, so their files are read on every walk anyway.)
constexpr std::array<std::int64_t, 9> kLocalFileSystems = {
    0xEF53,     // ext2, ext3, ext4
    0x58465342, // xfs
    0x9123683E, // btrfs
    0x01021994, // tmpfs
    0xF2F52010, // f2fs
    0x2FC12FC1, // zfs
    0xCA451A4E, // bcachefs
    0x52654973, // reiserfs
    0x3153464A, // jfs
};

constexpr std::uint32_t kNotices = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVED_FROM |
                                   IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_ONLYDIR;

} // namespace

bool notices_every_change(std::int64_t fs_type)
{
    return std::ranges::find(kLocalFileSystems, fs_type) != kLocalFileSystems.end();
}

FolderWatch::FolderWatch(const std::filesystem::path& root)
    : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), started_(std::chrono::steady_clock::now())
{
    struct stat info {};
    struct statfs kind {};
    sure_ = fd_ && ::stat(root.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && ::statfs(root.c_str(), &kind) == 0 &&
            notices_every_change(static_cast<std::int64_t>(kind.f_type)) &&
            ::inotify_add_watch(fd_.get(), root.c_str(), kNotices) >= 0;
    device_ = info.st_dev;
    inode_ = info.st_ino;
}

void FolderWatch::add(const std::filesystem::path& folder)
{
    std::lock_guard lock(mutex_);
    if (!sure_)
        return;
    // A folder on another device (a mount inside) may be of a kind the notices miss.
    struct stat info {};
    sure_ = ::stat(folder.c_str(), &info) == 0 && info.st_dev == device_ &&
            ::inotify_add_watch(fd_.get(), folder.c_str(), kNotices) >= 0;
}

bool FolderWatch::unchanged(const std::filesystem::path& root, std::chrono::steady_clock::duration max_age)
{
    std::lock_guard lock(mutex_);
    if (!sure_)
        return false;
    // Any notice waiting, lost notices (IN_Q_OVERFLOW) and dropped watches (IN_IGNORED) included.
    alignas(inotify_event) char buffer[4096];
    const ssize_t got = ::read(fd_.get(), buffer, sizeof buffer);
    if (got != -1 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
        sure_ = false;
        return false;
    }
    struct stat info {};
    if (::stat(root.c_str(), &info) != 0 || info.st_dev != device_ || info.st_ino != inode_) {
        sure_ = false;
        return false;
    }
    return std::chrono::steady_clock::now() - started_ < max_age;
}

} // namespace ambrel::files
