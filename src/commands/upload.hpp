#pragma once
// Turning local files of the sync folder into WordPress attachments: one item, or everything a
// site has waiting (uploads first, then the replacements that are pending).
//
// One media item is never uploaded twice at once: an upload takes the item's key in
// AppState::uploads for its whole run, reads the row again once it has it, and does not send an
// item that became linked to an attachment after the caller chose to upload it.

#include <optional>
#include <string>
#include <vector>

#include "models/records.hpp"
#include "models/result.hpp"
#include "state/app_state.hpp"

namespace ambrel::commands {

// Uploads one item. `decided_on` is the row as the caller saw it when it chose to upload (the
// batch's listed row); without it, the row read at the start stands for that.
Result<models::MediaItem> upload_item(AppState& state, const std::string& site_id, const std::string& media_item_id,
                                      const std::optional<models::MediaItem>& decided_on = std::nullopt);

// IPC `upload_media`: answers the stored item.
Result<models::MediaItem> upload_media(AppState& state, const std::string& site_id, const std::string& media_item_id);

// IPC `upload_pending`: every "pending_upload" item, then every "pending_replace" item with its
// own local file and conversion allowed; the first failure ends it. Answers the site's list.
Result<std::vector<models::MediaItem>> upload_pending(AppState& state, const std::string& site_id);

} // namespace ambrel::commands
