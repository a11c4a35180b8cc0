#pragma once
// Identifiers and times in the forms the store keeps.

#include <chrono>
#include <cstdint>
#include <string>

namespace ambrel::models {

// A random version-4 UUID in lower-case hyphenated text.
std::string new_uuid();

// RFC 3339 UTC text with whole seconds and a "Z" suffix, e.g. 2026-12-17T04:03:09Z.
std::string format_utc(std::chrono::system_clock::time_point when);
std::string utc_now();
// Milliseconds since the Unix epoch, now.
std::int64_t unix_ms_now();

} // namespace ambrel::models
