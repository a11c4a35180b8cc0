#pragma once
// Moving an attachment to the WordPress trash, restoring it, and deleting it for good, each
// with the local side following only after WordPress answered with success.

#include <string>

#include "models/records.hpp"
#include "models/result.hpp"
#include "state/app_state.hpp"

namespace ambrel::commands {

// IPC `delete_remote`: trashes the attachment; the local file goes into the "Trash" subfolder,
// or, when there is none, the reported file is downloaded there (the trash mirror; a failed
// mirror does not fail the command). Answers the stored item.
Result<models::MediaItem> delete_remote(AppState& state, const std::string& site_id, const std::string& media_item_id);

// IPC `restore_remote`: restores the attachment and moves the local copy out of "Trash" to a
// free name in the sync folder. Answers the stored item.
Result<models::MediaItem> restore_remote(AppState& state, const std::string& site_id,
                                         const std::string& media_item_id);

// IPC `delete_permanently_remote`: only for a linked item in "trashed". Once WordPress confirms,
// removes the local file, the row, and records "remote_permanently_deleted". Answers null.
Status delete_permanently_remote(AppState& state, const std::string& site_id, const std::string& media_item_id);

} // namespace ambrel::commands
