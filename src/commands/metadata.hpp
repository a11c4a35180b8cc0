#pragma once
// Changing the alt text, caption and description of the WordPress attachment behind an item.

#include <string>

#include "models/records.hpp"
#include "models/result.hpp"
#include "state/app_state.hpp"

namespace ambrel::commands {

// Sends the three texts exactly as given, merges WordPress's answer into the item (the stored
// texts are the plugin's) and answers the stored item.
Result<models::MediaItem> update_metadata(AppState& state, const std::string& site_id,
                                          const std::string& media_item_id, const models::MetadataInput& metadata);

} // namespace ambrel::commands
