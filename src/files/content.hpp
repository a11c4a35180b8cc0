#pragma once
// What the sync folder knows of a file's content and age: its content hash and its
// modification time.

#include <filesystem>
#include <optional>
#include <string>

#include "models/result.hpp"

namespace ambrel::files {

// "sha256:" and the 64 lower-case hex digits of the file's SHA-256, read in streaming
// chunks; the operating system's text when the file cannot be opened or read.
Result<std::string> sha256_file(const std::filesystem::path& path);

// The file's modification time (links followed) as RFC 3339 UTC text with whole seconds;
// none when it cannot be read.
std::optional<std::string> modified_at(const std::filesystem::path& path);

} // namespace ambrel::files
