#include "support/exfat_mount.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace ambrel::test {

namespace {

bool run_quietly(const std::string& command)
{
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// The first line a command prints, or empty text when it fails.
std::string first_line_of(const std::string& command)
{
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen((command + " 2>/dev/null").c_str(), "r"), ::pclose);
    if (!pipe)
        return {};
    char line[256] = {};
    if (!std::fgets(line, sizeof line, pipe.get()))
        return {};
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text;
}

std::string quoted(const std::filesystem::path& path)
{
    return "'" + path.string() + "'";
}

} // namespace

ExfatMount::ExfatMount(const std::filesystem::path& work) : ExfatMount(work, work / "exfat") {}

ExfatMount::ExfatMount(const std::filesystem::path& work, const std::filesystem::path& mount_point)
    : mount_point_(mount_point)
{
    if (::geteuid() != 0) {
        skip_reason_ = "mounting an exFAT image needs root";
        return;
    }
    for (const char* tool : {"losetup", "mkfs.exfat", "mount.exfat-fuse"})
        if (!run_quietly(std::string("command -v ") + tool)) {
            skip_reason_ = std::string("no ") + tool + " (packages exfatprogs, exfat-fuse)";
            return;
        }
    const std::filesystem::path image = work / "exfat.img";
    std::error_code ignored;
    std::filesystem::create_directories(mount_point_, ignored);
    if (!run_quietly("truncate -s 32M " + quoted(image)) || !run_quietly("mkfs.exfat " + quoted(image))) {
        skip_reason_ = "cannot make an exFAT image";
        return;
    }
    device_ = first_line_of("losetup -f --show " + quoted(image));
    if (device_.empty()) {
        skip_reason_ = "no loop device (losetup -f failed)";
        return;
    }
    if (!put_in())
        skip_reason_ = "mount.exfat-fuse failed (no FUSE here?)";
}

bool ExfatMount::take_out()
{
    mounted_ = mounted_ && !run_quietly("umount " + quoted(mount_point_));
    return !mounted_;
}

bool ExfatMount::put_in()
{
    mounted_ = mounted_ || run_quietly("mount.exfat-fuse '" + device_ + "' " + quoted(mount_point_));
    return mounted_;
}

bool ExfatMount::copy_card_to(const std::filesystem::path& image)
{
    return !mounted_ && run_quietly("dd if='" + device_ + "' of=" + quoted(image) + " bs=1M");
}

bool ExfatMount::copy_card_from(const std::filesystem::path& image)
{
    return !mounted_ && run_quietly("dd if=" + quoted(image) + " of='" + device_ + "' bs=1M conv=fsync");
}

bool ExfatMount::format_card()
{
    return !mounted_ && run_quietly("mkfs.exfat '" + device_ + "'");
}

ExfatMount::~ExfatMount()
{
    if (mounted_)
        run_quietly("umount " + quoted(mount_point_));
    if (!device_.empty())
        run_quietly("losetup -d '" + device_ + "'");
}

} // namespace ambrel::test
