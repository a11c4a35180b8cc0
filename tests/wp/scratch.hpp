/*
 * Makes a uniquely named directory whose tree goes when the object does, so returned paths are
 * usable only while it lives.
 */
#pragma once
// A temporary folder for one test, removed with everything in it when the test ends.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace ambrel::wp::testing {

class Scratch {
public:
    Scratch()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "ambrel-wp-XXXXXX").string();
        // mkdtemp fills in the X's inside pattern itself; on failure root_ is left empty.
        root_ = mkdtemp(pattern.data()) ? std::filesystem::path(pattern) : std::filesystem::path();
    }
    ~Scratch()
    {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    // A copy's destructor would delete the folder under the original.
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    const std::filesystem::path& root() const { return root_; }

    std::filesystem::path write(const std::string& name, const std::string& bytes) const
    {
        std::filesystem::path path = root_ / name;
        // The temporary stream closes at the end of this statement, so the bytes are flushed
        // before the path is returned.
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

private:
    std::filesystem::path root_;
};

} // namespace ambrel::wp::testing
