#pragma once
// A bind mount made by a test and taken down when it goes (detached, so a folder still in use
// does not keep it). Making one needs the privilege to mount: where the system refuses, made()
// is false and reason() says why, for the test to skip with.

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include <sys/mount.h>

namespace ambrel::test {

class BindMount {
public:
    // Shows `source` at `target`, an existing folder.
    BindMount(const std::filesystem::path& source, const std::filesystem::path& target) : target_(target)
    {
        if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0)
            made_ = true;
        else
            reason_ = "bind mounts are refused here (" + std::string(std::strerror(errno)) + ")";
    }
    ~BindMount()
    {
        if (made_)
            ::umount2(target_.c_str(), MNT_DETACH);
    }
    BindMount(const BindMount&) = delete;
    BindMount& operator=(const BindMount&) = delete;

    bool made() const { return made_; }
    const std::string& reason() const { return reason_; }

private:
    std::filesystem::path target_;
    bool made_ = false;
    std::string reason_;
};

} // namespace ambrel::test
