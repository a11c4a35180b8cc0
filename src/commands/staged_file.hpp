#pragma once
// Putting a new file over a place in the sync folder that may have changed since it was looked
// at: the file waits beside its target under a hidden name and goes there only when nothing
// lies at the target, or what lies there is what the caller expected.

#include <filesystem>
#include <string>
#include <vector>

#include "models/result.hpp"

namespace ambrel::commands {

// A file waiting beside the place it is meant for, under a hidden name the folder scan passes
// over (".ambrel-{16 hex digits}.part", like the folder's other temporary files); removed when
// dropped unless it was placed.
class StagedFile {
public:
    explicit StagedFile(const std::filesystem::path& target);
    ~StagedFile();
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;
    const std::filesystem::path& path() const { return path_; }

    // Puts the staged file at the target unless the target holds a file nobody expected there.
    // Nothing at the target: renamed in without replacing a file that appears meanwhile. A file
    // whose content hash is one of `seen`: replaced. Any other file is the user's and stays;
    // the staged file is then dropped. Answers whether the staged file was placed.
    Result<bool> place(const std::vector<std::string>& seen);

private:
    std::filesystem::path target_;
    std::filesystem::path path_;
};

} // namespace ambrel::commands
