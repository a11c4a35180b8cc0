#pragma once
// The sync_events table: the activity log.

#include <cstdint>
#include <optional>
#include <string>

#include "db/connection.hpp"
#include "models/records.hpp"

namespace ambrel::db {

// Builds the event and stores it when its type is one of the fourteen logged types.
Result<models::SyncEvent> insert_event(Connection& conn, const std::string& site_id,
                                       const std::optional<std::string>& media_item_id,
                                       const std::string& event_type, const std::string& status,
                                       const std::optional<std::string>& message, const std::string& created_at);

Result<models::SyncEventPage> list_events(Connection& conn, const std::string& site_id, std::uint32_t page,
                                          std::uint32_t per_page, const std::string& query,
                                          const std::string& source, const std::string& action);

Result<models::SyncEvent> event_from_row(const Statement& row);

} // namespace ambrel::db
