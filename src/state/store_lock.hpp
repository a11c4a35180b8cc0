#pragma once
// The lock that keeps a store to one process: an exclusive flock on "ambrel.lock" in the
// application data folder, held while its descriptor is open. It belongs to the file, not to the
// path or the session: a process that reaches the folder another way (a bind mount, a link, a
// second login on its own session bus, no bus at all) meets it all the same, and the system
// gives it back when its holder ends, killed or not.

#include <cstdint>
#include <filesystem>
#include <optional>

#include "files/unique_fd.hpp"
#include "models/result.hpp"

namespace ambrel {

inline constexpr const char* kAlreadyRunning = "Ambrel is already running.";

struct StoreLock {
    files::UniqueFd fd; // not handed to child processes
    // When it was taken, on the clock file times come from (files::file_clock_now_ns): every
    // earlier process on the store had ended by then, so a file of theirs is older than this.
    std::int64_t taken_ns = 0;
};

// Creates the data folder and its lock file where missing and takes the lock without waiting.
// Empty when another process holds it; a failure carries the file system's text.
Result<std::optional<StoreLock>> lock_store(const std::filesystem::path& data_dir);

} // namespace ambrel
