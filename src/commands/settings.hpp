#pragma once
// The per-site sync settings: reading them (with their defaults) and storing checked values.

#include <cstdint>
#include <string>

#include "models/records.hpp"
#include "models/result.hpp"

namespace ambrel {
struct AppState;
}

namespace ambrel::commands {

inline constexpr std::uint32_t kMinRefreshIntervalSeconds = 5;
inline constexpr std::uint32_t kMaxRefreshIntervalSeconds = 300;

// Checks the four values in their fixed order; the first bad one gives its message.
Status validate_site_settings_input(const models::SiteSettingsInput& input);

Result<models::SiteSettings> get_site_settings(AppState& state, const std::string& site_id);

Result<models::SiteSettings> update_site_settings(AppState& state, const std::string& site_id,
                                                  const models::SiteSettingsInput& input);

} // namespace ambrel::commands
