#pragma once
// Turning local files of the sync folder into WordPress attachments: one item, or everything a
// site has waiting (uploads first, then the replacements that are pending).
//
// An item is uploaded at most once: an upload holds the item's guard (item_guard.hpp, shared
// with the replacements) for its whole run and works from the row as it stands once it has it;
// an item that is linked to an attachment by then is not sent again. The batch passes over an
// item that left the state it was listed in while it waited.
//
// Nothing is uploaded to a site before its library has been listed whole once (a refresh links
// the files WordPress already holds; adoption.hpp): the batch skips its uploads until then, and
// a single upload is refused with a text that says so (for a site whose last refresh could not
// read it whole, the refresh's own text). Before a request is sent the item's row records it
// (db::InFlightPush); an item whose last upload has an unknown outcome is sent again only after
// a whole listing of the library did not hold it: one that did links it to the attachment. An
// upload that WordPress refused, or answered with a redirect that it did not follow (a site
// moved to another address), stored nothing: its record is cleared at once.

#include <string>
#include <vector>

#include "models/records.hpp"
#include "models/result.hpp"
#include "state/app_state.hpp"

namespace ambrel::commands {

// IPC `upload_media`: answers the stored item. An item linked to an attachment fails with
// "{filename} is already in WordPress as attachment {id}; nothing was uploaded.".
Result<models::MediaItem> upload_media(AppState& state, const std::string& site_id, const std::string& media_item_id);

// IPC `upload_pending`: every "pending_upload" item, then every "pending_replace" item with its
// own local file and conversion allowed; the first failure ends it. Answers the site's list.
Result<std::vector<models::MediaItem>> upload_pending(AppState& state, const std::string& site_id);
// upload_pending's work alone, without reading the list.
Status push_pending(AppState& state, const std::string& site_id);

} // namespace ambrel::commands
