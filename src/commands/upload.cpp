#include "commands/upload.hpp"

#include "commands/common.hpp"
#include "commands/merge.hpp"
#include "commands/replace.hpp"
#include "commands/scaled_originals.hpp"
#include "db/media.hpp"
#include "files/moving.hpp"
#include "files/paths.hpp"
#include "wp/client.hpp"

namespace ambrel::commands {

namespace fs = std::filesystem;

namespace {

std::string upload_key(const std::string& site_id, const std::string& media_item_id)
{
    return site_id + "\n" + media_item_id;
}

Result<std::vector<models::MediaItem>> items_in_status(AppState& state, const std::string& site_id,
                                                       const std::string& status)
{
    auto guard = AMBREL_TRY(state.db.lock());
    return db::list_media_by_status(guard.conn(), site_id, status);
}

} // namespace

Result<models::MediaItem> upload_item(AppState& state, const std::string& site_id, const std::string& media_item_id,
                                      const std::optional<models::MediaItem>& decided_on)
{
    auto [site, password, item] = AMBREL_TRY(site_password_item(state, site_id, media_item_id));
    const bool chosen_unlinked = !(decided_on ? decided_on->wp_attachment_id : item.wp_attachment_id);

    // Waits while another upload of this item runs, then works on the row as it now stands.
    const auto ticket = state.uploads.acquire(upload_key(site.id, item.id));
    {
        auto guard = AMBREL_TRY(state.db.lock());
        item = AMBREL_TRY(db::get_media(guard.conn(), site.id, item.id));
    }
    if (chosen_unlinked && item.wp_attachment_id)
        return item; // another upload linked it meanwhile: sending it again would duplicate it

    if (!item.local_path)
        return fail("This item has no local file path.");
    const fs::path source(*item.local_path);

    auto answer = AMBREL_TRY(wp::upload_file(*state.http, site.url, site.username, password, source));

    fs::path target;
    {
        auto guard = AMBREL_TRY(state.db.lock());
        const fs::path desired = files::media_local_path(site.local_root, answer.relative_path);
        target = AMBREL_TRY(available_site_path(guard.conn(), site, desired, item.id, item.local_path));
    }
    AMBREL_TRY(files::place_file_in_sync_root(source, target, site.local_root));

    auto stored = AMBREL_TRY(save_remote_result(state, site, item, std::move(answer), target));
    AMBREL_TRY(cleanup_scaled_original_sibling(state, site, stored));
    AMBREL_TRY(record_media_event(state, site.id, stored, "uploaded", "Uploaded " + stored.filename));
    return stored;
}

Result<models::MediaItem> upload_media(AppState& state, const std::string& site_id, const std::string& media_item_id)
{
    return upload_item(state, site_id, media_item_id);
}

Result<std::vector<models::MediaItem>> upload_pending(AppState& state, const std::string& site_id)
{
    const auto uploads = AMBREL_TRY(items_in_status(state, site_id, "pending_upload"));
    for (const auto& item : uploads)
        AMBREL_TRY(upload_item(state, site_id, item.id, item));

    // Read only now, so items the uploads left in "pending_replace" are pushed in this run too.
    const auto replacements = AMBREL_TRY(items_in_status(state, site_id, "pending_replace"));
    for (const auto& item : replacements) {
        if (!item.local_path)
            return fail(item.filename + " has no local file path.");
        AMBREL_TRY(replace_remote(state, site_id, item.id, *item.local_path, true));
    }

    auto guard = AMBREL_TRY(state.db.lock());
    return db::list_media(guard.conn(), site_id);
}

} // namespace ambrel::commands
