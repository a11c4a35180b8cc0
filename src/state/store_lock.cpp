/*
 * Makes the folder, opens the lock file and tries the lock once, with three outcomes: the lock, an
 * empty optional, or the system's error text.
 */
#include "state/store_lock.hpp"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>

#include "files/content.hpp"
#include "files/io_error.hpp"

namespace ambrel {

namespace {

constexpr const char* kLockFile = "ambrel.lock";

} // namespace

Result<std::optional<StoreLock>> lock_store(const std::filesystem::path& data_dir)
{
    std::error_code ec;
    std::filesystem::create_directories(data_dir, ec); // new folders get 0777 before the umask
    if (ec)
        return fail(files::os_error_text(ec));
    const auto path = data_dir / kLockFile;
    files::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!fd)
        return fail(files::os_error_text(errno));
    int taken;
    // A signal may interrupt the call; that says nothing about the lock, so it is tried again.
    do
        taken = ::flock(fd.get(), LOCK_EX | LOCK_NB);
    while (taken != 0 && errno == EINTR);
    if (taken != 0) {
        if (errno == EWOULDBLOCK)
            return std::optional<StoreLock>();
        return fail(files::os_error_text(errno));
    }
    // The clock is read after the lock is taken, so the time cannot precede it.
    return std::optional<StoreLock>(StoreLock{std::move(fd), files::file_clock_now_ns()});
}

} // namespace ambrel
