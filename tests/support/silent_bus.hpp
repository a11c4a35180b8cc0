#pragma once
// A D-Bus address that accepts the connection and then says nothing: a frozen session bus or
// keychain, for tests of time limits. It listens as long as the object lives.

#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "files/unique_fd.hpp"

namespace ambrel::test {

class SilentBus {
public:
    explicit SilentBus(const std::filesystem::path& socket_path)
        : listener_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)), path_(socket_path.string())
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (!listener_ || path_.size() >= sizeof address.sun_path)
            return;
        std::copy(path_.begin(), path_.end(), address.sun_path);
        listening_ = ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                     ::listen(listener_.get(), 8) == 0;
    }

    bool listening() const { return listening_; }
    // The value for DBUS_SESSION_BUS_ADDRESS.
    std::string address() const { return "unix:path=" + path_; }

private:
    files::UniqueFd listener_;
    std::string path_;
    bool listening_ = false;
};

} // namespace ambrel::test
