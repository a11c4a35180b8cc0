#pragma once
// Writing and reading a whole file's bytes in tests.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace ambrel::test {

// Writes `bytes` to `path`, creating the folders above it.
inline void write_file(const std::filesystem::path& path, const std::string& bytes)
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string read_file(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

} // namespace ambrel::test
