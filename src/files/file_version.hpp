#pragma once
// One version of a local file's content as the file system tells it apart, and hashes of files
// read ahead on worker threads, looked up by that version.

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "models/result.hpp"

namespace ambrel::files {

// A rename keeps it; a write changes the size or the modification time.
struct FileVersion {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t modified_seconds = 0;
    std::int64_t modified_nanoseconds = 0;
    bool operator==(const FileVersion&) const = default;
};

struct FileVersionHash {
    std::size_t operator()(const FileVersion& version) const noexcept;
};

// The version that this metadata describes.
FileVersion version_of(const struct stat& info);

// The version of what lies at the path, links followed: one stat. None when nothing is there
// or it cannot be read (as a missing file).
std::optional<FileVersion> file_version(const std::filesystem::path& path);

// The modification time of a version as RFC 3339 UTC text with whole seconds.
std::string modified_at_text(const FileVersion& version);

// Content hashes ("sha256:…") by the version they were read from.
using KnownHashes = std::unordered_map<FileVersion, std::string, FileVersionHash>;

// Threads worth hashing files on at once here.
std::size_t hash_thread_count();

} // namespace ambrel::files
