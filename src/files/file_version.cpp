/*
 * Turns stat metadata into a value that identifies one state of a file's content, usable as a
 * hash-map key, and renders its time as text. Both ways to get such a value end in version_of, so
 * values from a path and from metadata already at hand compare equal field by field.
 */
#include "files/file_version.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <system_error>
#include <thread>

#include "files/content.hpp"
#include "files/paths.hpp"
#include "files/workers.hpp"
#include "models/ids.hpp"

namespace ambrel::files {

namespace {

constexpr unsigned kMaxHashThreads = 8;

} // namespace

FileVersion version_of(const struct stat& info)
{
    return FileVersion{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
                       static_cast<std::uint64_t>(info.st_size), static_cast<std::int64_t>(info.st_mtim.tv_sec),
                       static_cast<std::int64_t>(info.st_mtim.tv_nsec)};
}

std::size_t FileVersionHash::operator()(const FileVersion& v) const noexcept
{
    std::size_t h = std::hash<std::uint64_t>{}(v.inode);
    // The multiplication before each xor makes a field's position count, so equal numbers in two
    // fields do not cancel out.
    for (std::uint64_t part : {v.device, v.size, static_cast<std::uint64_t>(v.modified_seconds),
                               static_cast<std::uint64_t>(v.modified_nanoseconds)})
        h = h * 1099511628211ull ^ std::hash<std::uint64_t>{}(part);
    return h;
}

std::optional<FileVersion> file_version(const std::filesystem::path& path)
{
    // stat reads the path only up to a NUL and would describe another file.
    if (!check_no_nul(path))
        return std::nullopt;
    struct stat info;
    if (::stat(path.c_str(), &info) != 0)
        return std::nullopt;
    return version_of(info);
}

std::string modified_at_text(const FileVersion& version)
{
    // The whole second at or before the time: the fraction is dropped.
    return models::format_utc(std::chrono::system_clock::time_point(std::chrono::seconds(version.modified_seconds)));
}

std::size_t hash_thread_count()
{
    // hardware_concurrency may answer 0 when the count is unknown, which becomes 1; 16 is cut to
    // 8.
    return std::min<std::size_t>(std::max(1u, std::thread::hardware_concurrency()), kMaxHashThreads);
}

} // namespace ambrel::files
