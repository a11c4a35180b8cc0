#pragma once
// Site management: connecting a WordPress site, the site list, removing a site and
// refreshing the sites' icons, with the two small text helpers they share.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/records.hpp"
#include "models/result.hpp"

namespace ambrel {
struct AppState;
}

namespace ambrel::commands {

inline constexpr const char* kEnterSiteUrl = "Enter a WordPress site URL.";
inline constexpr const char* kChooseSyncFolder = "Choose a local sync folder first.";

// `text` without the Unicode White_Space characters at either end (UTF-8 aware).
std::string trim_white_space(std::string_view text);

// Trimmed URL without trailing "/", with "https://" in front unless it begins with
// "http://" or "https://" (case-sensitive). Fails with "Enter a WordPress site URL." when
// nothing is left.
Result<std::string> normalize_site_url(std::string_view text);

// An optional text trimmed of white space; absent, empty or blank gives none.
std::optional<std::string> non_empty_string(const std::optional<std::string>& text);

// Probes the site's plugin, creates the sync folder and its "Trash", keeps the password in
// the keychain and stores the new site. Asynchronous: call it off the main thread.
Result<models::SiteRecord> connect_site(AppState& state, const models::ConnectSiteInput& input);

// Every connected site, oldest first.
Result<std::vector<models::SiteRecord>> list_sites(AppState& state);

// Forgets a site: its rows at once, its keychain item in the background (a password the
// keychain keeps is reported on standard error). Files stay. The item is remembered in the
// store until the keychain has deleted it.
Status remove_site(AppState& state, const std::string& site_id);

// At start-up: deletes, in the background, the keychain items of removed sites that an earlier
// run could not delete before it ended.
Status resume_credential_removals(AppState& state);

// Asks every site's plugin for its icon and stores the ones that changed; answers the list.
Result<std::vector<models::SiteRecord>> refresh_site_icons(AppState& state);

} // namespace ambrel::commands
