#pragma once
// File-system failures as the text the user sees: the system's description followed by
// " (os error {code})", e.g. "No such file or directory (os error 2)".

#include <string>
#include <system_error>

namespace ambrel::files {

std::string os_error_text(int errnum);
std::string os_error_text(const std::error_code& error);

// The failure for a path whose text holds a NUL character: such a path is refused rather
// than cut short at the NUL, which would name another file.
inline constexpr const char* kNulInPath = "file name contained an unexpected NUL byte";

} // namespace ambrel::files
