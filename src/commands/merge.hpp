#pragma once
// Turning what WordPress says about one attachment into its media item (the merge, which
// also moves the local copy between the sync folder and its "Trash" subfolder), storing such
// a result for the remote operations, and the activity events that go with it.

#include <filesystem>
#include <optional>
#include <string>

#include "db/connection.hpp"
#include "files/file_version.hpp"
#include "models/plugin.hpp"
#include "models/records.hpp"
#include "models/result.hpp"
#include "state/app_state.hpp"

namespace ambrel::commands {

// Builds the item's new MediaItem from the stored row (none for a new attachment) and the
// attachment. The caller holds the database lock; the merge may move the local file and may
// delete an unlinked row of another item on the same path, but does not store the result.
// `local_path_override` is where the caller has put, or wants, the item's local file.
// `known_hashes`: local files the caller has hashed already (the refresh reads a page's files
// ahead on worker threads); a file whose version is not among them is hashed here.
// `now_text`: the time the caller merges at (one for a whole listing page); the clock's when none.
Result<models::MediaItem> merge_remote_media(db::Connection& conn, const models::SiteRecord& site,
                                             const std::optional<models::MediaItem>& existing,
                                             models::RemoteMediaItem remote,
                                             std::optional<std::filesystem::path> local_path_override,
                                             const files::KnownHashes* known_hashes = nullptr,
                                             const std::string* now_text = nullptr);

// WordPress's side of an attachment taken into its stored row while the sync folder cannot be
// used: the remote fields and `updated_at` change; the local path, hashes and times, the base, the
// accepted difference and the sync status stay as they were, and no file is looked at or moved.
models::MediaItem merge_remote_fields(models::MediaItem item, models::RemoteMediaItem remote);

// Lock, merge, store: the merged item as built. While the site's sync folder cannot be used (see
// check_sync_folder), only WordPress's side is taken into the existing item.
Result<models::MediaItem> save_remote_result(AppState& state, const models::SiteRecord& site,
                                             std::optional<models::MediaItem> existing,
                                             models::RemoteMediaItem remote,
                                             std::optional<std::filesystem::path> local_path_override);

struct MediaEvent {
    std::string event_type;
    std::string message;
    bool operator==(const MediaEvent&) const = default;
};

// The event a refresh records for one merged attachment, if any. `site_had_rows`: the site's
// media list was not empty when the refresh began.
std::optional<MediaEvent> remote_refresh_event(const std::optional<models::MediaItem>& prior,
                                               const models::MediaItem& merged, bool site_had_rows);

// Stores one "success" event of an item under the database lock.
Status record_media_event(AppState& state, const std::string& site_id, const models::MediaItem& item,
                          const std::string& event_type, const std::string& message);

} // namespace ambrel::commands
