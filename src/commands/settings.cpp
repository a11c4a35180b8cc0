/*
 * Checks a site's sync settings against fixed word lists and a number range, and reads or stores
 * them through the database. An update validates its input before taking the lock, then confirms
 * the site, reads the current row and writes the new one under that single lock. The first failing
 * step ends the call with its error.
 */
#include "commands/settings.hpp"

#include <array>
#include <string_view>

#include "db/sites.hpp"
#include "models/ids.hpp"
#include "state/app_state.hpp"

namespace ambrel::commands {

namespace {

constexpr std::array<std::string_view, 4> kAutoSyncModes{"off", "push", "pull", "push_pull"};
constexpr std::array<std::string_view, 3> kLocalDeleteBehaviors{"ask", "trash_remote", "download_again"};
constexpr std::array<std::string_view, 3> kRemoteDeleteBehaviors{"ask", "delete_local", "keep_local"};

// Compares whole strings exactly, case included: "push" matches, while "Push" or an empty string
// gives false.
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
    // Both bounds are inclusive: 5 and 300 pass, 4 and 301 fail.
    if (input.remote_refresh_interval_seconds < kMinRefreshIntervalSeconds ||
        input.remote_refresh_interval_seconds > kMaxRefreshIntervalSeconds)
        return fail("WordPress refresh interval must be between " + std::to_string(kMinRefreshIntervalSeconds) +
                    " and " + std::to_string(kMaxRefreshIntervalSeconds) + " seconds.");
    return {};
}

Result<models::SiteSettings> get_site_settings(AppState& state, const std::string& site_id)
{
    auto guard = AMBREL_TRY(state.db.lock());
    // Only the outcome matters here: an id with no site row ends the call before any settings are
    // read or created for it.
    AMBREL_TRY(db::get_site(guard.conn(), site_id));
    return db::get_site_settings(guard.conn(), site_id);
}

Result<models::SiteSettings> update_site_settings(AppState& state, const std::string& site_id,
                                                  const models::SiteSettingsInput& input)
{
    AMBREL_TRY(validate_site_settings_input(input));
    auto guard = AMBREL_TRY(state.db.lock());
    AMBREL_TRY(db::get_site(guard.conn(), site_id));
    // Makes the default row first for a site whose settings were never read.
    const auto current = AMBREL_TRY(db::get_site_settings(guard.conn(), site_id));
    // Every setting is replaced by the input, with no merging of old values; only created_at
    // carries over from the stored row.
    models::SiteSettings updated{
        .site_id = site_id,
        .auto_sync_mode = input.auto_sync_mode,
        .local_delete_behavior = input.local_delete_behavior,
        .remote_delete_behavior = input.remote_delete_behavior,
        .remote_refresh_interval_seconds = input.remote_refresh_interval_seconds,
        .created_at = current.created_at,
        .updated_at = models::utc_now(),
    };
    AMBREL_TRY(db::upsert_site_settings(guard.conn(), updated));
    // Returns the record as built here, without reading it back from the store.
    return updated;
}

} // namespace ambrel::commands
