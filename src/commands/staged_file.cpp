#include "commands/staged_file.hpp"

#include <algorithm>
#include <system_error>

#include "files/content.hpp"
#include "files/io_error.hpp"
#include "files/paths.hpp"
#include "files/rename.hpp"
#include "files/whole_file.hpp"

namespace ambrel::commands {

namespace fs = std::filesystem;

StagedFile::StagedFile(const fs::path& target) : target_(target), path_(files::temporary_name_beside(target)) {}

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
            if (AMBREL_TRY(files::rename_no_replace(path_, target_)))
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
