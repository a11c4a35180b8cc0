#pragma once
// The remote refresh: every attachment of a site's WordPress library merged into the store,
// page by page, then the reconcile of the linked rows whose attachment is gone.

#include <cstdint>
#include <map>
#include <unordered_set>
#include <string>
#include <vector>

#include "db/connection.hpp"
#include "models/records.hpp"
#include "models/result.hpp"
#include "state/app_state.hpp"

namespace ambrel::commands {

// The refresh's work: the site's library as WordPress lists it merged into the store, then the
// reconcile. Only listings that are whole (every attachment they promised came) are believed
// about what they did not list: they reconcile and mark the site listed (db::mark_site_listed).
// While the site has never been listed whole, a refresh that could not read it whole fails with
// short_listing_message() after keeping what it merged; for a site listed before it reconciles
// nothing and succeeds. A site never listed whose listings are whole only by an inference (a
// total that grew, two readings together) is marked listed by the second such refresh in a row.
Status refresh_remote_library(AppState& state, const std::string& site_id);

// The same refresh, answering whether it read the library whole and merged it with the sync
// folder: only then does an attachment it did not list not exist.
Result<bool> refresh_remote_library_whole(AppState& state, const std::string& site_id);

// IPC `refresh_remote_media`: the refresh, then the site's whole media list.
Result<std::vector<models::MediaItem>> refresh_remote_media(AppState& state, const std::string& site_id);

// "WordPress listed {m} of the {n} media items it reported for {site}; ..." for a site whose
// refresh could not read its library whole, or "WordPress's library changed while it was read;
// ..." when that is why.
std::string short_listing_message(const models::SiteRecord& site, const ShortListing& counts);

// What a linked row looked like when the refresh began. Only rows still linked to the same
// attachment and in the same state are reconciled: a row that an upload, a restore or any
// other command wrote while the listings were read was not in them for that reason alone.
struct LinkedRow {
    std::int64_t wp_attachment_id = 0;
    std::string sync_status;
    bool missing_before = false; // a whole listing of an earlier refresh missed its attachment
};
using LinkedRows = std::map<std::string, LinkedRow>; // by media item id

// Handles the linked rows whose attachment was in neither listing (`seen`), by the site's
// `remote_delete_behavior`, once confirmed: a row not yet marked missing when the refresh began
// is only marked (db::set_remote_missing_since). Called only after whole listings. The caller
// holds the database lock.
Status reconcile_missing_remote_media(db::Connection& conn, const models::SiteRecord& site,
                                      const std::unordered_set<std::int64_t>& seen, const LinkedRows& linked_at_start);

} // namespace ambrel::commands
