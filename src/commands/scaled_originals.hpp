#pragma once
// Unscaled originals of "-scaled" images. WordPress keeps the main file of a large image under a
// stem ending in "-scaled"; the plain-named file beside it is the unscaled original of the same
// attachment, which is kept out of the sync folder unless a linked row owns it: it is moved into
// the site's "Trash" folder, where the user can get it back.

#include <filesystem>
#include <optional>
#include <string>

#include "db/connection.hpp"
#include "models/records.hpp"
#include "models/result.hpp"
#include "state/app_state.hpp"

namespace ambrel::commands {

// folder/photo-scaled.jpg gives folder/photo.jpg; none unless the stem ends in exactly "-scaled"
// (bytes, case-sensitive) and the path has a UTF-8 extension. Pure.
std::optional<std::filesystem::path> scaled_original_sibling_path(const std::filesystem::path& path);

// Under the caller's lock. True when the sibling was dealt with: no linked row owns it, an unlinked
// row for it is deleted, and a file there is moved into the site's "Trash" folder under a free name
// and named in the activity log as "local_media_removed" of `scaled`, the linked item of the
// "-scaled" file (a failed move leaves the file where it is; a folder there stays). False when a
// linked row owns it and nothing changed. A row waiting in "deleted_on_remote" is held for the
// user's decision: it and its file stay, and the answer is false.
Result<bool> cleanup_unlinked_scaled_original_sibling(db::Connection& conn, const models::SiteRecord& site,
                                                      const models::MediaItem& scaled,
                                                      const std::string& sibling_text,
                                                      const std::filesystem::path& sibling);

// Takes and releases the lock itself; does nothing (and takes no lock) unless the item's local
// path has an unscaled sibling.
Status cleanup_scaled_original_sibling(AppState& state, const models::SiteRecord& site,
                                       const models::MediaItem& item);

} // namespace ambrel::commands
