#include "commands/settings.hpp"

#include <array>
#include <string_view>

namespace ambrel::commands {

namespace {

constexpr std::array<std::string_view, 4> kAutoSyncModes{"off", "push", "pull", "push_pull"};
constexpr std::array<std::string_view, 3> kLocalDeleteBehaviors{"ask", "trash_remote", "download_again"};
constexpr std::array<std::string_view, 3> kRemoteDeleteBehaviors{"ask", "delete_local", "keep_local"};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& allowed, const std::string& value)
{
    for (auto candidate : allowed)
        if (candidate == value)
            return true;
    return false;
}

} // namespace

Status validate_site_settings_input(const models::SiteSettingsInput& input)
{
    if (!one_of(kAutoSyncModes, input.auto_sync_mode))
        return fail("Invalid automatic sync mode.");
    if (!one_of(kLocalDeleteBehaviors, input.local_delete_behavior))
        return fail("Invalid local delete behavior.");
    if (!one_of(kRemoteDeleteBehaviors, input.remote_delete_behavior))
        return fail("Invalid remote delete behavior.");
    if (input.remote_refresh_interval_seconds < kMinRefreshIntervalSeconds ||
        input.remote_refresh_interval_seconds > kMaxRefreshIntervalSeconds)
        return fail("WordPress refresh interval must be between " + std::to_string(kMinRefreshIntervalSeconds) +
                    " and " + std::to_string(kMaxRefreshIntervalSeconds) + " seconds.");
    return {};
}

} // namespace ambrel::commands
