#pragma once
// The folder scan: brings one site's media rows in line with the media files in its sync folder,
// and the recursive walk it shares with the import.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "commands/listing.hpp"
#include "models/records.hpp"
#include "models/result.hpp"
#include "state/app_state.hpp"

namespace ambrel::commands {

// Every media candidate below `root` (the root itself followed when it is a link), depth first, a
// folder's entries in the order the file system lists them. Links below the root are never
// followed into; a link to a regular file counts as a candidate. Unreadable entries are skipped.
// `enter` decides whether a folder is walked into (every folder when empty).
std::vector<std::filesystem::path>
media_candidates_below(const std::filesystem::path& root,
                       const std::function<bool(const std::filesystem::path&)>& enter = {});

// Adds a row for every new media file, re-evaluates every known one, removes unscaled originals
// that no linked row owns, marks the rows of vanished linked files "pending_delete" and deletes
// the rows of vanished unlinked ones. Holds the database lock for its whole run. Answers the
// site's media list.
// A re-scan compares the walk with what the site's last scan left (ScanIndex) and reads only the
// files whose stamp changed, and only their rows.
Result<std::vector<models::MediaItem>> scan_local_folder(AppState& state, const std::string& site_id);

// The same run, answering nothing: for a caller that asks the store for what changed instead of
// the whole list.
Status scan_folder_rows(AppState& state, const std::string& site_id);

// Scans the site's folder unless a scan went through it since start-up, so that a download
// finds the files already there linked to their attachments (wherever they lie in the folder)
// instead of fetching second copies beside them. Answers whether it scanned now.
Result<bool> scan_before_download(AppState& state, const std::string& site_id);

// The command as the page calls it: given the change counter the page holds, the run answers only
// what changed since (the whole list is then never read).
Result<MediaListAnswer> scan_local_folder_answer(AppState& state, const std::string& site_id,
                                                 std::optional<std::int64_t> since);

} // namespace ambrel::commands
