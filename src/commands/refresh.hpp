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
// reconcile.
Status refresh_remote_library(AppState& state, const std::string& site_id);

// IPC `refresh_remote_media`: the refresh, then the site's whole media list.
Result<std::vector<models::MediaItem>> refresh_remote_media(AppState& state, const std::string& site_id);

// What a linked row looked like when the refresh began. Only rows still linked to the same
// attachment and in the same state are reconciled: a row that an upload, a restore or any
// other command wrote while the listings were read was not in them for that reason alone.
struct LinkedRow {
    std::int64_t wp_attachment_id = 0;
    std::string sync_status;
    bool missing_remote = false; // an earlier shifted listing missed its attachment
};
using LinkedRows = std::map<std::string, LinkedRow>; // by media item id

// How far the refresh's listings can be believed about the attachments they did not list.
enum class ListingTrust {
    steady,          // complete and unchanged while paged: every absence counts now
    shifted,         // changed while paged: an absence counts once a later listing confirms it
    missing_records, // fewer records than promised: no absence counts
};

// Handles the linked rows whose attachment was in neither listing (`seen`), by the site's
// `remote_delete_behavior`, as far as `trust` allows: under a shifted listing only a row that
// an earlier refresh's listing also missed goes, the others are marked as missing. Rows listed
// lose their mark. The caller holds the database lock.
Status reconcile_missing_remote_media(db::Connection& conn, const models::SiteRecord& site,
                                      const std::unordered_set<std::int64_t>& seen, const LinkedRows& linked_at_start,
                                      ListingTrust trust = ListingTrust::steady);

} // namespace ambrel::commands
