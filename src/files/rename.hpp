#pragma once
// Renaming a file into a name only while that name is free: a file that appears at the target
// after the caller looked is never replaced.

#include <filesystem>

#include "models/result.hpp"

namespace ambrel::files {

// Renames `source` to `target` unless something (a dangling link included) lies at the target.
// Answers true once renamed, false when the target is taken (nothing changed). Atomic where the
// file system offers it (renameat2 with RENAME_NOREPLACE); elsewhere a hard link at the target
// and the removal of the source name, and on a file system without hard links either (FAT,
// exFAT through FUSE) rename_onto_reservation(). Other failures (another file system, a missing
// folder) carry the operating system's text.
Result<bool> rename_no_replace(const std::filesystem::path& source, const std::filesystem::path& target);

// The road for file systems with neither no-replace renames nor hard links: the target name is
// first taken by an empty file created exclusively (O_CREAT | O_EXCL), so no other program can
// create a file there, and the source is renamed onto that reservation only while the name still
// leads to it, empty. False when the name was taken before the reservation, or when the
// reservation was replaced or written into meanwhile (what lies there then is left alone).
Result<bool> rename_onto_reservation(const std::filesystem::path& source, const std::filesystem::path& target);

} // namespace ambrel::files
