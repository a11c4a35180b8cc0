#include "commands/upload.hpp"

#include <optional>

#include "commands/common.hpp"
#include "commands/item_guard.hpp"
#include "commands/merge.hpp"
#include "commands/replace.hpp"
#include "commands/scaled_originals.hpp"
#include "commands/sync_folder.hpp"
#include "db/media.hpp"
#include "files/content.hpp"
#include "files/moving.hpp"
#include "files/paths.hpp"
#include "wp/client.hpp"

namespace ambrel::commands {

namespace fs = std::filesystem;

namespace {

Result<std::vector<models::MediaItem>> items_in_status(AppState& state, const std::string& site_id,
                                                       const std::string& status)
{
    auto guard = AMBREL_TRY(state.db.lock());
    return db::list_media_by_status(guard.conn(), site_id, status);
}

// A refresh that ran while the upload waited for its answer may have listed the new attachment
// already and stored it as an item of its own (no local file, or a download of it). Such a row,
// stored since the upload began, gives way to the uploaded item, and its file goes with it when
// it holds the attachment's bytes (and is not the uploaded file itself, at `ours`); so the
// attachment keeps one row and one local file. Any other row linked to the attachment stays
// (linking the item then fails on the attachment's uniqueness). The caller holds the database
// lock.
Status take_over_listed_row(db::Connection& conn, const models::SiteRecord& site, const std::string& item_id,
                            const models::RemoteMediaItem& answer, const std::string& upload_started_at,
                            const std::optional<fs::path>& ours)
{
    const auto other = AMBREL_TRY(db::find_media_by_attachment_id(conn, site.id, answer.id));
    if (!other || other->id == item_id || other->created_at < upload_started_at)
        return {};
    const bool at_ours = other->local_path && ours && same_path(*other->local_path, files::path_to_string(*ours));
    if (other->local_path && !at_ours && files::something_at(*other->local_path)) {
        const auto hash = files::sha256_file(*other->local_path);
        if (!hash || !answer.hash || *hash != *answer.hash)
            return {};
        AMBREL_TRY(remove_local_file_in_site(site, *other->local_path));
    }
    return db::delete_media(conn, site.id, other->id);
}

// The upload of one item whose guard the caller holds, `item` being its row as it now stands.
Result<models::MediaItem> upload_guarded(AppState& state, const models::SiteRecord& site,
                                         const std::string& password, const models::MediaItem& item)
{
    if (item.wp_attachment_id)
        return fail(item.filename + " is already in WordPress as attachment " +
                    std::to_string(*item.wp_attachment_id) + "; nothing was uploaded.");
    if (!item.local_path)
        return fail("This item has no local file path.");
    AMBREL_TRY(check_sync_folder(state, site));
    const fs::path source(*item.local_path);

    const std::string started_at = now();
    auto answer = AMBREL_TRY(wp::upload_file(*state.http, site.url, site.username, password, source));

    fs::path target;
    {
        auto guard = AMBREL_TRY(state.db.lock());
        AMBREL_TRY(take_over_listed_row(guard.conn(), site, item.id, answer, started_at, source));
        const fs::path desired = files::media_local_path(site.local_root, answer.relative_path);
        target = AMBREL_TRY(available_site_path(guard.conn(), site, desired, item.id, item.local_path));
    }
    AMBREL_TRY(files::place_file_in_sync_root(source, target, site.local_root));

    models::MediaItem stored;
    {
        // The refresh may list the attachment again while the file moves: the link is made in
        // the same hold of the lock as the last look.
        auto guard = AMBREL_TRY(state.db.lock());
        AMBREL_TRY(take_over_listed_row(guard.conn(), site, item.id, answer, started_at, target));
        stored = AMBREL_TRY(merge_remote_media(guard.conn(), site, item, std::move(answer), target));
        AMBREL_TRY(db::upsert_media(guard.conn(), stored));
    }
    AMBREL_TRY(cleanup_scaled_original_sibling(state, site, stored));
    AMBREL_TRY(record_media_event(state, site.id, stored, "uploaded", "Uploaded " + stored.filename));
    return stored;
}

} // namespace

Result<models::MediaItem> upload_media(AppState& state, const std::string& site_id, const std::string& media_item_id)
{
    auto [site, password, item] = AMBREL_TRY(site_password_item(state, site_id, media_item_id));
    auto guarded = AMBREL_TRY(guard_item(state, site.id, item.id));
    if (!guarded.item)
        return fail(db::kNoRows);
    return upload_guarded(state, site, password, *guarded.item);
}

Result<std::vector<models::MediaItem>> upload_pending(AppState& state, const std::string& site_id)
{
    // The site and its password are looked up once, when there is something to send.
    std::optional<SiteWithPassword> site;
    const auto site_lookup = [&]() -> Result<SiteWithPassword*> {
        if (!site)
            site = AMBREL_TRY(site_with_password(state, site_id));
        return &*site;
    };

    const auto uploads = AMBREL_TRY(items_in_status(state, site_id, "pending_upload"));
    for (const auto& listed : uploads) {
        const auto* found = AMBREL_TRY(site_lookup());
        auto guarded = AMBREL_TRY(guard_item(state, site_id, listed.id));
        // Handled or changed while it waited (another upload linked it, the user accepted it...).
        if (!guarded.item || guarded.item->sync_status != "pending_upload" || guarded.item->wp_attachment_id)
            continue;
        AMBREL_TRY(upload_guarded(state, found->site, found->password, *guarded.item));
    }

    // Read only now, so items the uploads left in "pending_replace" are pushed in this run too.
    const auto replacements = AMBREL_TRY(items_in_status(state, site_id, "pending_replace"));
    for (const auto& listed : replacements) {
        const auto* found = AMBREL_TRY(site_lookup());
        AMBREL_TRY(replace_pending_item(state, found->site, found->password, listed.id));
    }

    auto guard = AMBREL_TRY(state.db.lock());
    return db::list_media(guard.conn(), site_id);
}

} // namespace ambrel::commands
