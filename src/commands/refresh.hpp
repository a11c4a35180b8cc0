#pragma once
// The remote refresh: every attachment of a site's WordPress library merged into the store,
// page by page, then the reconcile of the linked rows whose attachment is gone.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "db/connection.hpp"
#include "models/records.hpp"
#include "models/result.hpp"
#include "state/app_state.hpp"

namespace ambrel::commands {

// IPC `refresh_remote_media`: the site's whole media list after the refresh.
Result<std::vector<models::MediaItem>> refresh_remote_media(AppState& state, const std::string& site_id);

// What a linked row looked like when the refresh began. Only rows still linked to the same
// attachment and in the same state are reconciled: a row that an upload, a restore or any
// other command wrote while the listings were read was not in them for that reason alone.
struct LinkedRow {
    std::int64_t wp_attachment_id = 0;
    std::string sync_status;
};
using LinkedRows = std::map<std::string, LinkedRow>; // by media item id

// Handles the linked rows whose attachment was in neither listing (`seen`), by the site's
// `remote_delete_behavior`. The caller holds the database lock.
Status reconcile_missing_remote_media(db::Connection& conn, const models::SiteRecord& site,
                                      const std::set<std::int64_t>& seen, const LinkedRows& linked_at_start);

} // namespace ambrel::commands
