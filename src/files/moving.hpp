#pragma once
// Putting files into a sync folder and moving them between it and its "Trash" subfolder.
// Failures carry the operating system's text unless a message of our own is given.

#include <filesystem>
#include <optional>

#include "models/result.hpp"

namespace ambrel::files {

// Creates the path's parent folder and every missing folder above it.
Status ensure_parent(const std::filesystem::path& path);

// Where a move of `source` to `target` ends: the target when free; the target when the
// source holds the same bytes (the source is then removed: the move is complete); else the
// first free "{stem}-{n}{suffix}", n = 1 … 999, or
// "Could not find a free trash filename for {target}.".
Result<std::filesystem::path> available_target_path(const std::filesystem::path& source,
                                                    const std::filesystem::path& target);

// Puts a file at the target: a source inside the sync folder is moved, one outside is
// copied and stays. An occupied target with the same bytes counts as done;
// with other bytes fails with "{target} already exists with different contents.", also
// when that file appeared there during the call: it is never replaced.
Status place_file_in_sync_root(const std::filesystem::path& source, const std::filesystem::path& target,
                               const std::filesystem::path& sync_root);

// Moves a file towards `target` (see available_target_path) and answers where it now lies;
// none when nothing was at the source. A file that takes the chosen name before the rename is
// never replaced: the move goes on to the next free numbered name.
Result<std::optional<std::filesystem::path>> move_file(const std::filesystem::path& source,
                                                       const std::filesystem::path& target);

// Moves the source to the target unless something lies there: renamed where it can be,
// otherwise (another file system) copied whole under a temporary name beside the target,
// placed, then the source removed. Answers false, the source untouched, when the target is
// taken; a failed copy leaves nothing at the target.
Result<bool> rename_or_copy(const std::filesystem::path& source, const std::filesystem::path& target);

// Removes one directory entry (a link itself, never what it points to).
Status remove_entry(const std::filesystem::path& path);

} // namespace ambrel::files
