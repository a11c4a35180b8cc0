#pragma once
// What the sync folder knows of a file's content and age: its content hash and its
// modification time.

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <sys/stat.h>

#include "models/result.hpp"

namespace ambrel::files {

// The SHA-256 of bytes that arrive piece by piece (a download as it streams), given in the
// same "sha256:" form as sha256_file.
class Sha256Stream {
public:
    Sha256Stream();
    Sha256Stream(Sha256Stream&&) noexcept;
    Sha256Stream& operator=(Sha256Stream&&) noexcept;
    ~Sha256Stream();

    void update(std::string_view bytes);
    // The hash of everything given so far; the stream is spent afterwards.
    Result<std::string> finish();

private:
    struct Context;
    std::unique_ptr<Context> context_;
};

// "sha256:" and the 64 lower-case hex digits of the file's SHA-256, read in streaming
// chunks; the operating system's text when the file cannot be opened or read.
Result<std::string> sha256_file(const std::filesystem::path& path);

// The hash and the metadata of the open file it was read from, taken before its first byte.
struct HashedFile {
    std::string hash;
    std::optional<struct stat> info; // none when it could not be read
};
Result<HashedFile> sha256_file_and_stat(const std::filesystem::path& path);

// The current time in nanoseconds on the clock the kernel stamps file times with: its coarse
// real-time clock, which may lag the precise one by a tick. A file changed after this reading
// carries times not older than it.
inline std::int64_t file_clock_now_ns()
{
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// The file's modification time (links followed) as RFC 3339 UTC text with whole seconds;
// none when it cannot be read.
std::optional<std::string> modified_at(const std::filesystem::path& path);

} // namespace ambrel::files
