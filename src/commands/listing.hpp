#pragma once
// The read-only listing commands of a site's media and activity log.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "models/records.hpp"
#include "models/result.hpp"
#include "state/app_state.hpp"

namespace ambrel::commands {

Result<std::vector<models::MediaItem>> list_media(AppState& state, const std::string& site_id);

Result<models::SyncEventPage> list_events(AppState& state, const std::string& site_id,
                                          std::optional<std::uint32_t> page, std::optional<std::uint32_t> per_page,
                                          std::optional<std::string> query, std::optional<std::string> source,
                                          std::optional<std::string> action);

} // namespace ambrel::commands
