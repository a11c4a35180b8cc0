/*
 * Moves a media row in and out of the "ignored" state and removes the local copy of an item
 * deleted in WordPress. Each action takes the database lock before reading the row and holds it
 * until the change and its event are stored, so the status it checked cannot be changed by another
 * holder meanwhile. Accepting saves the hashes and the old status in the row, and resuming uses
 * that status or works one out from the hashes.
 */
#include "commands/differences.hpp"

#include <optional>
#include <utility>

#include "commands/common.hpp"
#include "commands/sync_folder.hpp"
#include "commands/sync_rules.hpp"
#include "db/events.hpp"
#include "db/media.hpp"
#include "db/sites.hpp"

namespace ambrel::commands {

namespace {

Status record_event(db::Connection& conn, const std::string& site_id, const models::MediaItem& item,
                    const std::string& type, const std::string& message, const std::string& at)
{
    AMBREL_TRY(db::insert_event(conn, site_id, item.id, type, "success", message, at));
    return {};
}

// The state an item resumes with when no accepted state was remembered.
std::string recomputed_state(const models::MediaItem& item)
{
    // With no local hash there is no known content to compare or send. A linked item can be
    // fetched again, while an unlinked one has no attachment to fetch from and becomes "error".
    if (!item.local_hash)
        return item.wp_attachment_id ? "pending_download" : "error";
    if (!item.remote_hash)
        return "pending_upload";
    // Tested before the link, so equal hashes give "synced" even for an item without an
    // attachment.
    if (*item.remote_hash == *item.local_hash)
        return "synced";
    if (!item.wp_attachment_id)
        return "pending_upload";
    // Here the item is linked and its two hashes differ. `file_hash`, which a download sets to the
    // hash WordPress reported, goes in as the third value for the decision.
    return status_for_state(true, item.local_hash, item.remote_hash, item.file_hash);
}

} // namespace

Result<models::MediaItem> ignore_media_difference(AppState& state, const std::string& site_id,
                                                  const std::string& media_item_id)
{
    auto guard = AMBREL_TRY(state.db.lock());
    db::Connection& conn = guard.conn();
    models::MediaItem item = AMBREL_TRY(db::get_media(conn, site_id, media_item_id));
    if (item.sync_status == "ignored")
        return item;
    if (!is_accepted_state(item.sync_status))
        return fail(item.filename + " cannot be accepted because it is " + item.sync_status + ".");
    const std::string at = now();
    item.ignored_local_hash = item.local_hash;
    item.ignored_remote_hash = item.remote_hash;
    // The exchange stores the old status and sets the new one in a single step. An item that was
    // "pending_upload" keeps that in `ignored_status`, ready for the way back.
    item.ignored_status = std::exchange(item.sync_status, "ignored");
    item.ignored_at = at;
    item.updated_at = at;
    AMBREL_TRY(db::upsert_media(conn, item));
    AMBREL_TRY(record_event(conn, site_id, item, "difference_accepted",
                            "Accepted current difference for " + item.filename, at));
    return item;
}

Result<models::MediaItem> unignore_media_difference(AppState& state, const std::string& site_id,
                                                    const std::string& media_item_id)
{
    auto guard = AMBREL_TRY(state.db.lock());
    db::Connection& conn = guard.conn();
    models::MediaItem item = AMBREL_TRY(db::get_media(conn, site_id, media_item_id));
    if (item.sync_status != "ignored")
        return item;
    const std::string at = now();
    // The remembered status is checked again before use, so a missing or unsuitable one in the row
    // leads to a recomputed state. This reads `ignored_status` and so must come before the
    // accepted difference is cleared.
    item.sync_status = item.ignored_status && is_accepted_state(*item.ignored_status) ? *item.ignored_status
                                                                                      : recomputed_state(item);
    clear_accepted_difference(item);
    item.updated_at = at;
    AMBREL_TRY(db::upsert_media(conn, item));
    AMBREL_TRY(record_event(conn, site_id, item, "difference_unaccepted", "Resumed tracking " + item.filename, at));
    return item;
}

Status delete_local_copy(AppState& state, const std::string& site_id, const std::string& media_item_id)
{
    auto guard = AMBREL_TRY(state.db.lock());
    db::Connection& conn = guard.conn();
    const models::SiteRecord site = AMBREL_TRY(db::get_site(conn, site_id));
    const models::MediaItem item = AMBREL_TRY(db::get_media(conn, site_id, media_item_id));
    if (item.sync_status != "deleted_on_remote")
        return fail("Only files deleted on WordPress can be removed with this action.");
    // Must come before the removal, which takes a missing file as success: with the drive
    // unplugged, the row would go while the file stayed on the drive.
    AMBREL_TRY(check_sync_folder(conn, site));
    if (item.local_path)
        AMBREL_TRY(remove_local_file_in_site(site, *item.local_path));
    // The row goes after the file. If the removal fails, the row is still there for another try,
    // and a file already gone does not stop that try.
    AMBREL_TRY(db::delete_media(conn, site_id, item.id));
    AMBREL_TRY(record_event(conn, site_id, item, "local_copy_deleted",
                            "Deleted local copy of " + item.filename + " after it was deleted in WordPress",
                            now()));
    return {};
}

} // namespace ambrel::commands
