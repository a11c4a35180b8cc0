/*
 * Keeps a sync folder's device and inode in the site's row, together with the path they were
 * recorded for, and checks whether the site's known files can still be found. A recorded identity
 * counts only while folder_root equals local_root, so a changed path retires it without clearing
 * anything.
 */
#include "db/folder_identity.hpp"

namespace ambrel::db {

Result<std::optional<FolderIdentity>> sync_folder_identity(Connection& conn, const std::string& site_id)
{
    auto s = AMBREL_TRY(conn.prepare_cached("SELECT folder_device, folder_inode FROM sites "
                                            "WHERE id = ?1 AND folder_root IS local_root "
                                            "AND folder_device IS NOT NULL AND folder_inode IS NOT NULL"));
    AMBREL_TRY(s.bind(1, site_id));
    if (!AMBREL_TRY(s.step()))
        return std::optional<FolderIdentity>();
    return std::optional<FolderIdentity>(FolderIdentity{AMBREL_TRY(s.integer_at(0)), AMBREL_TRY(s.integer_at(1))});
}

Status set_sync_folder_identity(Connection& conn, const std::string& site_id, const FolderIdentity& identity)
{
    // IS NOT treats NULL as a value, so a first recording over NULL columns goes through; with <>
    // the comparison would be NULL and the row skipped. An unknown site id also succeeds, changing
    // nothing.
    auto s = AMBREL_TRY(conn.prepare_cached(
        "UPDATE sites SET folder_device = ?2, folder_inode = ?3, folder_root = local_root "
        "WHERE id = ?1 AND (folder_device IS NOT ?2 OR folder_inode IS NOT ?3 OR folder_root IS NOT local_root)"));
    AMBREL_TRY(s.bind(1, site_id));
    AMBREL_TRY(s.bind(2, identity.device));
    AMBREL_TRY(s.bind(3, identity.inode));
    return s.run();
}

Result<TrackedFiles> tracked_files(Connection& conn, const std::string& site_id,
                                   const std::function<bool(const std::string&)>& exists)
{
    auto s = AMBREL_TRY(conn.prepare_cached(
        "SELECT local_path FROM media_items WHERE site_id = ?1 AND local_path IS NOT NULL "
        "AND local_hash IS NOT NULL AND sync_status <> 'pending_delete'"));
    AMBREL_TRY(s.bind(1, site_id));
    TrackedFiles found;
    // Stops at the first path that exists, so only when none does are all of them checked; any
    // without one_exists then means every tracked file is missing.
    while (AMBREL_TRY(s.step())) {
        found.any = true;
        if (exists(AMBREL_TRY(s.text_at(0)))) {
            found.one_exists = true;
            break;
        }
    }
    return found;
}

} // namespace ambrel::db
