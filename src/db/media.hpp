#pragma once
// The media_items table.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/connection.hpp"
#include "models/records.hpp"

namespace ambrel::db {

Status upsert_media(Connection& conn, const models::MediaItem& item);
Result<std::vector<models::MediaItem>> list_media(Connection& conn, const std::string& site_id);
Result<std::vector<models::MediaItem>> list_media_by_status(Connection& conn, const std::string& site_id,
                                                            const std::string& sync_status);
Result<models::MediaItem> get_media(Connection& conn, const std::string& site_id, const std::string& media_item_id);
Result<std::optional<models::MediaItem>> find_media_by_local_path(Connection& conn, const std::string& site_id,
                                                                  const std::string& local_path);
Result<std::optional<models::MediaItem>> find_media_by_attachment_id(Connection& conn, const std::string& site_id,
                                                                     std::int64_t wp_attachment_id);
Status delete_media(Connection& conn, const std::string& site_id, const std::string& media_item_id);
Result<models::MediaItem> media_from_row(const Statement& row);

} // namespace ambrel::db
