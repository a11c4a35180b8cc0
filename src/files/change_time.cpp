#include "files/change_time.hpp"

#include <sys/vfs.h>

#include <algorithm>
#include <array>

namespace ambrel::files {

namespace {

// statfs types of file systems that keep no change time of their own.
constexpr std::array<std::int64_t, 4> kWithoutChangeTime = {
    0x4d44,     // msdos, vfat
    0x2011BAB0, // exfat
    0x65735546, // fuse and fuseblk: what lies below is unknown, so not trusted
    0x4244,     // hfs (its inode change time is the modification time)
};

} // namespace

bool keeps_change_time(std::int64_t fs_type)
{
    return std::ranges::find(kWithoutChangeTime, fs_type) == kWithoutChangeTime.end();
}

bool ChangeTimeKeepers::keeps(dev_t device, const std::filesystem::path& path)
{
    if (auto found = known_.find(device); found != known_.end())
        return found->second;
    struct statfs info {};
    const bool keeps = ::statfs(path.c_str(), &info) == 0 && keeps_change_time(static_cast<std::int64_t>(info.f_type));
    known_.emplace(device, keeps);
    return keeps;
}

} // namespace ambrel::files
