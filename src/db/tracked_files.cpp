#include "db/tracked_files.hpp"

namespace ambrel::db {

Status each_tracked_path(Connection& conn, const std::string& site_id,
                         const std::function<bool(const std::string& local_path,
                                                  const std::optional<std::string>& remote_path)>& visit)
{
    // Through the index of these rows only (db/schema.cpp): the planner would rather take the
    // index of every local path, and visit the rows that wait for a download too.
    auto s = AMBREL_TRY(conn.prepare_cached(
        "SELECT local_path, remote_path FROM media_items INDEXED BY idx_media_items_site_tracked "
        "WHERE site_id = ?1 AND local_path IS NOT NULL "
        "AND local_hash IS NOT NULL AND sync_status <> 'pending_delete'"));
    AMBREL_TRY(s.bind(1, site_id));
    while (AMBREL_TRY(s.step()))
        if (!visit(AMBREL_TRY(s.text_at(0)), AMBREL_TRY(s.optional_text("remote_path"))))
            break;
    return {};
}

} // namespace ambrel::db
