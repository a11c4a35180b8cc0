#pragma once
// Whether a file's stamp (size, modification and change time, inode) can tell that its content
// changed. That needs a change time the file system keeps on its own: one no program can set
// back. FAT, exFAT and the like keep none (the kernel reports the modification time for it),
// so a same-size edit whose modification time was restored afterwards leaves the stamp as it
// was; there only reading the file again tells.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <unordered_map>

namespace ambrel::files {

// From the file system's type as statfs reports it (f_type). FUSE counts as keeping none: the
// program behind it may be any file system (exFAT and NTFS drives are commonly mounted so).
bool keeps_change_time(std::int64_t fs_type);

// The answer for the file systems a walk meets, asked once per device.
class ChangeTimeKeepers {
public:
    // Whether the file system holding `path` (on device `device`) keeps change times; false
    // when it cannot be asked.
    bool keeps(dev_t device, const std::filesystem::path& path);
    // The answer for a device already asked about; none for one not yet met.
    std::optional<bool> known(dev_t device) const
    {
        const auto found = known_.find(device);
        return found == known_.end() ? std::nullopt : std::optional<bool>(found->second);
    }

private:
    std::unordered_map<dev_t, bool> known_;
};

} // namespace ambrel::files
