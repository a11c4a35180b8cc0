#pragma once
// What the commands share: the site lookups that fetch a site's password from the keychain,
// the free-name search and guarded removal in a sync folder, path comparison and the clock.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "db/connection.hpp"
#include "models/records.hpp"
#include "models/result.hpp"
#include "state/app_state.hpp"

namespace ambrel::commands {

struct SiteWithPassword {
    models::SiteRecord site;
    std::string password;
};

struct SitePasswordItem {
    models::SiteRecord site;
    std::string password;
    models::MediaItem item;
};

// The site record and its password. The database lock is held only for the read and is
// released before the keychain is asked.
Result<SiteWithPassword> site_with_password(AppState& state, const std::string& site_id);

// The same plus one media item of the site. Failures come in a fixed order: the site, then
// the item, then the keychain (which is not asked when a database read failed).
Result<SitePasswordItem> site_password_item(AppState& state, const std::string& site_id,
                                            const std::string& media_item_id);

// The current UTC time as RFC 3339 text with whole seconds and "Z".
std::string now();

// Whether two path texts name the same file (both resolve to one canonical path) or, when
// either cannot be resolved, the same path part by part (a//b, a/./b and a/b/ equal a/b).
bool same_path(const std::string& a, const std::string& b);

// The desired path or the first free "{stem}-{n}{suffix}" (n = 1 … 999) beside it. A
// candidate is free when the row holding it is `own_item_id`, or no row of the site holds
// it and it is the current file or nothing lies there. The caller holds the database lock.
//
// `own_contents` are hashes of bytes the caller knows as the item's own (the attachment's, the
// item's last local ones): a candidate holding a regular file with one of them, which no row
// or only an unlinked row tracks, is the item's own file left there (by a run that ended before
// its row was stored) and counts as free, so that the item takes it back instead of a new name.
Result<std::filesystem::path> available_site_path(db::Connection& conn, const models::SiteRecord& site,
                                                  const std::filesystem::path& desired,
                                                  const std::optional<std::string>& own_item_id,
                                                  const std::optional<std::string>& current_path,
                                                  const std::vector<std::string>& own_contents = {});

// Removes a file of the site's sync folder. Nothing at the path is success; a path whose
// canonical form lies outside the folder is refused with
// "Refusing to delete a file outside the selected local folder.". A symbolic link is
// removed itself, never the file it points to.
Status remove_local_file_in_site(const models::SiteRecord& site, const std::string& path);

// Whether a request's failure is WordPress refusing it outright, so that it changed nothing: a
// 4xx answer, or a redirect that the change did not go on to (to another address, or one that
// cannot be followed). Any other failure (no answer, a proxy's 5xx) leaves its outcome unknown.
bool refused_by_wordpress(const std::string& message);

} // namespace ambrel::commands
