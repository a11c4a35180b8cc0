#pragma once
// The user's decisions on single media items: accepting the current difference of an item that
// waits for a transfer or a decision, resuming its tracking, and deleting the local copy of an
// item whose attachment was deleted in WordPress.

#include <string>

#include "models/records.hpp"
#include "models/result.hpp"
#include "state/app_state.hpp"

namespace ambrel::commands {

// "ignored", remembering the hashes and the state accepted; an "ignored" item is answered
// unchanged; any state but the five pending ones is refused.
Result<models::MediaItem> ignore_media_difference(AppState& state, const std::string& site_id,
                                                  const std::string& media_item_id);

// The accepted state back, or one recomputed from the stored hashes; a non-"ignored" item is
// answered unchanged.
Result<models::MediaItem> unignore_media_difference(AppState& state, const std::string& site_id,
                                                    const std::string& media_item_id);

// Removes the file (inside the sync folder only) and the row of a "deleted_on_remote" item.
Status delete_local_copy(AppState& state, const std::string& site_id, const std::string& media_item_id);

} // namespace ambrel::commands
