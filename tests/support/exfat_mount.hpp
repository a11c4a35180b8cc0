#pragma once
// A small exFAT file system mounted through FUSE (exfat-fuse over a loop device): a file system
// that keeps no change time of its own and offers neither hard links nor no-replace renames, as
// a camera card or a USB drive does. Mounting needs root, losetup, mkfs.exfat and
// mount.exfat-fuse; where one is missing the mount is not made and skip_reason() says why.
//
// It is also a card reader: the card can be taken out (unmounted, the loop device kept), copied
// out, replaced by a blank one or by a copy, and put in again at the same point. Every card in
// the reader has the same device number, and its root the same inode, as a real reader gives.

#include <filesystem>
#include <string>

namespace ambrel::test {

class ExfatMount {
public:
    // The image and the mount point are made in `work`, which must outlive the mount.
    explicit ExfatMount(const std::filesystem::path& work);
    // The same, mounted at `mount_point`, an existing empty folder.
    ExfatMount(const std::filesystem::path& work, const std::filesystem::path& mount_point);
    ~ExfatMount();
    ExfatMount(const ExfatMount&) = delete;
    ExfatMount& operator=(const ExfatMount&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& skip_reason() const { return skip_reason_; }
    const std::filesystem::path& path() const { return mount_point_; }

    // The card in the reader, each answering whether it worked. The card is taken out before it
    // is copied, replaced or formatted.
    bool take_out();
    bool put_in();
    bool copy_card_to(const std::filesystem::path& image);
    bool copy_card_from(const std::filesystem::path& image);
    bool format_card();

private:
    std::filesystem::path mount_point_;
    std::string device_;
    std::string skip_reason_;
    bool mounted_ = false;
};

} // namespace ambrel::test
