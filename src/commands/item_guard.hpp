#pragma once
// The guard of one media item on every road that sends its attachment a change: its upload,
// its replacements, moving it to the trash, restoring it and deleting it for good never run at
// once. A second call waits for the first and then works from the row as it then stands.

#include <cstdint>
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

// Takes the item's key in AppState::pushes (waiting while another upload, replacement, trash,
// restore or permanent delete of it runs), then reads its row again. The database lock is not
// held while it waits.
Result<GuardedItem> guard_item(AppState& state, const std::string& site_id, const std::string& media_item_id);

// A linked item under its guard, as the commands on its attachment start: the site, its
// password, and the row read once the guard was held.
struct GuardedLinkedItem {
    models::SiteRecord site;
    std::string password;
    InFlightSet::Ticket ticket;
    models::MediaItem item;
    std::int64_t attachment_id = 0;
};

// Looks the site, its password and the item up; an item that is not linked is refused before
// waiting. Once the guard is held the row is read again and must still be there and linked
// ("Query returned no rows", "This item is not linked to a WordPress attachment.").
Result<GuardedLinkedItem> guard_linked_item(AppState& state, const std::string& site_id,
                                            const std::string& media_item_id);

// Whether an upload or a replacement of the item holds its guard now.
bool item_busy(AppState& state, const std::string& site_id, const std::string& media_item_id);

} // namespace ambrel::commands
