// Which file systems keep a change time a program cannot set back, by their statfs type.

#include <gtest/gtest.h>

#include "files/change_time.hpp"

namespace ambrel::files {
namespace {

TEST(KeepsChangeTime, ByFileSystemType)
{
    struct Case {
        const char* what;
        std::int64_t type;
        bool keeps;
    };
    const Case cases[] = {
        {"ext4", 0xEF53, true},      {"btrfs", 0x9123683E, true},    {"xfs", 0x58465342, true},
        {"tmpfs", 0x01021994, true}, {"ntfs", 0x5346544e, true},     {"cifs", 0xFF534D42, true},
        {"nfs", 0x6969, true},       {"vfat, msdos", 0x4d44, false}, {"exfat", 0x2011BAB0, false},
        {"fuse", 0x65735546, false}, {"hfs", 0x4244, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(keeps_change_time(c.type), c.keeps) << c.what;
}

} // namespace
} // namespace ambrel::files
