#pragma once
// A small exFAT file system mounted through FUSE (exfat-fuse over a loop device): a file system
// that keeps no change time of its own and offers neither hard links nor no-replace renames, as
// a camera card or a USB drive does. Mounting needs root, losetup, mkfs.exfat and
// mount.exfat-fuse; where one is missing the mount is not made and skip_reason() says why.

#include <filesystem>
#include <string>

namespace ambrel::test {

class ExfatMount {
public:
    // The image and the mount point are made in `work`, which must outlive the mount.
    explicit ExfatMount(const std::filesystem::path& work);
    ~ExfatMount();
    ExfatMount(const ExfatMount&) = delete;
    ExfatMount& operator=(const ExfatMount&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& skip_reason() const { return skip_reason_; }
    const std::filesystem::path& path() const { return mount_point_; }

private:
    std::filesystem::path mount_point_;
    std::string device_;
    std::string skip_reason_;
    bool mounted_ = false;
};

} // namespace ambrel::test
