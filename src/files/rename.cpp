#include "files/rename.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "files/io_error.hpp"
#include "files/paths.hpp"
#include "files/unique_fd.hpp"

namespace ambrel::files {

namespace {

// The file system cannot do the atomic no-replace rename (NFS, CIFS, older FUSE).
bool no_replace_unsupported(int error)
{
    return error == EINVAL || error == ENOSYS || error == ENOTSUP || error == EOPNOTSUPP;
}

// The file system has no hard links (FAT, exFAT, some FUSE).
bool links_unsupported(int error)
{
    return error == EPERM || error == ENOTSUP || error == EOPNOTSUPP || error == ENOSYS || error == EMLINK;
}

bool same_inode(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether the name still leads to the reservation held open, and it is still empty.
bool still_reserved(int reservation, const char* target)
{
    struct stat held {}, there {};
    return ::fstat(reservation, &held) == 0 && ::lstat(target, &there) == 0 && same_inode(held, there) &&
           held.st_size == 0;
}

Result<bool> link_then_unlink(const char* source, const char* target)
{
    if (::link(source, target) != 0) {
        const int error = errno;
        if (error == EEXIST)
            return false;
        if (!links_unsupported(error))
            return fail(os_error_text(error));
        return rename_onto_reservation(source, target);
    }
    if (::unlink(source) != 0) {
        const int error = errno;
        ::unlink(target); // the source keeps the file: undo the second name
        return fail(os_error_text(error));
    }
    return true;
}

} // namespace

Result<bool> rename_no_replace(const std::filesystem::path& source, const std::filesystem::path& target)
{
    AMBREL_TRY(check_no_nul(source));
    AMBREL_TRY(check_no_nul(target));
    if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    const int error = errno;
    if (error == EEXIST)
        return false;
    if (!no_replace_unsupported(error))
        return fail(os_error_text(error));
    return link_then_unlink(source.c_str(), target.c_str());
}

Result<bool> rename_onto_reservation(const std::filesystem::path& source, const std::filesystem::path& target)
{
    AMBREL_TRY(check_no_nul(source));
    AMBREL_TRY(check_no_nul(target));
    struct stat info {};
    if (::lstat(source.c_str(), &info) != 0) // no reservation for a source that is not there
        return fail(os_error_text(errno));
    UniqueFd reservation(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!reservation)
        return errno == EEXIST ? Result<bool>(false) : fail(os_error_text(errno));
    // From here on no other program can create a file at the target; one that opened the empty
    // reservation to write, or renamed its own file over it, has made the name its own.
    if (!still_reserved(reservation.get(), target.c_str()))
        return false;
    if (::rename(source.c_str(), target.c_str()) != 0) {
        const int error = errno;
        if (still_reserved(reservation.get(), target.c_str()))
            ::unlink(target.c_str());
        return fail(os_error_text(error));
    }
    return true;
}

} // namespace ambrel::files
