#pragma once
// Local file evaluation: the MediaItem that describes one file of a site's sync folder, built from
// the file itself and the row already stored for its local path. Reads the file, never the
// database or the network, and stores nothing.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <sys/stat.h>

#include "models/records.hpp"
#include "models/result.hpp"

namespace ambrel::commands {

// The facts one read of a file gives: its content hash, and its size and modification time
// (none when the metadata cannot be read).
struct LocalFileFacts {
    std::string hash;
    std::optional<std::uint64_t> filesize;
    std::optional<std::string> modified_at;
};

// Hashes the file and reads its metadata. The only failure is the hash's (the file-system text).
Result<LocalFileFacts> read_local_file(const std::filesystem::path& path);

// The facts of a file whose content hash is known, from its metadata (none when unread).
LocalFileFacts local_file_facts(std::string hash, const std::optional<struct stat>& info);

// The first MIME type registered for the path's extension (matched without regard to case);
// none without an extension or for one the table does not know.
std::optional<std::string> mime_type_for_path(const std::filesystem::path& path);

// The status the local evaluation computes before an accepted difference is applied; `existing` is
// the stored row, none for a new file.
std::string local_computed_status(const models::MediaItem* existing, const std::string& local_hash);

// Re-evaluates a stored row against facts already read, in place. Answers whether anything changed
// but the times a write stamps; only then do updated_at (and, for "synced", last_synced_at) take
// `now`, so an unchanged file leaves its row as it was.
bool reevaluate_local_item(models::MediaItem& row, const std::string& site_id, const std::filesystem::path& path,
                           const std::string& relative_path, LocalFileFacts facts, const std::string& now);

// Builds the item from facts already read; `now` is the one time every time field takes.
models::MediaItem media_item_from_facts(const std::string& site_id, const std::filesystem::path& path,
                                        const std::string& relative_path, std::optional<models::MediaItem> existing,
                                        LocalFileFacts facts, const std::string& now);

// Reads the file and builds its item. `relative_path` is the path relative to the sync folder,
// joined with "/"; `existing` the row stored for this local path, none for a new file.
Result<models::MediaItem> media_item_from_local(const models::SiteRecord& site, const std::filesystem::path& path,
                                                const std::string& relative_path,
                                                std::optional<models::MediaItem> existing);

} // namespace ambrel::commands
