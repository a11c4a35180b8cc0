#include "commands/staged_file.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include "files/content.hpp"
#include "files/io_error.hpp"
#include "files/paths.hpp"
#include "models/ids.hpp"

namespace ambrel::commands {

namespace fs = std::filesystem;

namespace {

// Renames without replacing: false when something lies at the target. File systems without
// such a rename get a hard link and the removal of the old name, which refuse the same way.
Result<bool> rename_no_replace(const fs::path& source, const fs::path& target)
{
    if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno == EEXIST)
        return false;
    if (errno != EINVAL && errno != ENOSYS)
        return fail(files::os_error_text(errno));
    if (::link(source.c_str(), target.c_str()) != 0)
        return errno == EEXIST ? Result<bool>(false) : fail(files::os_error_text(errno));
    ::unlink(source.c_str());
    return true;
}

// The name of the sync folder's own temporary files (as files::WholeFileWriter makes them):
// ".ambrel-" and 16 random hexadecimal digits, ".part".
fs::path temporary_name_beside(const fs::path& target)
{
    std::string hex = models::new_uuid();
    std::erase(hex, '-');
    hex.resize(16);
    return target.parent_path() / (".ambrel-" + hex + ".part");
}

} // namespace

StagedFile::StagedFile(const fs::path& target) : target_(target), path_(temporary_name_beside(target)) {}

StagedFile::~StagedFile()
{
    std::error_code ignored;
    fs::remove(path_, ignored);
}

Result<bool> StagedFile::place(const std::vector<std::string>& seen)
{
    // A file that appears between the look and the rename is never replaced; one that changes
    // between its hashing and the rename is the window left. A target that keeps appearing and
    // vanishing is left alone after a few looks.
    for (int look = 0; look < 3; ++look) {
        if (!files::something_at(target_)) {
            if (AMBREL_TRY(rename_no_replace(path_, target_)))
                return true;
            continue; // something appeared at the target meanwhile: look at it
        }
        const auto hash = files::sha256_file(target_);
        if (!hash || std::ranges::find(seen, *hash) == seen.end())
            return false;
        std::error_code error;
        fs::rename(path_, target_, error);
        if (error)
            return fail(files::os_error_text(error));
        return true;
    }
    return false;
}

} // namespace ambrel::commands
