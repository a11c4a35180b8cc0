#include "files/rename.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "files/io_error.hpp"
#include "files/paths.hpp"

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

Result<bool> link_then_unlink(const char* source, const char* target)
{
    if (::link(source, target) != 0) {
        const int error = errno;
        if (error == EEXIST)
            return false;
        if (!links_unsupported(error))
            return fail(os_error_text(error));
        // Last resort: only a file created between this look and the rename can be replaced.
        struct stat info;
        if (::lstat(target, &info) == 0)
            return false;
        if (errno != ENOENT)
            return fail(os_error_text(errno));
        if (::rename(source, target) != 0)
            return fail(os_error_text(errno));
        return true;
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

} // namespace ambrel::files
