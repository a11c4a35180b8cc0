#pragma once
// The push road's guard of one media item: its upload and its replacements never run at once.
// A second call waits for the first and then works from the row as it then stands.

#include <optional>
#include <string>

#include "models/records.hpp"
#include "models/result.hpp"
#include "state/app_state.hpp"

namespace ambrel::commands {

struct GuardedItem {
    InFlightSet::Ticket ticket;
    std::optional<models::MediaItem> item; // none: the row was deleted while the caller waited
};

// Takes the item's key in AppState::pushes (waiting while another upload or replacement of it
// runs), then reads its row again. The database lock is not held while it waits.
Result<GuardedItem> guard_item(AppState& state, const std::string& site_id, const std::string& media_item_id);

} // namespace ambrel::commands
