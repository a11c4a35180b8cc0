#include "commands/upload.hpp"

#include <chrono>
#include <optional>
#include <set>

#include "commands/common.hpp"
#include "commands/item_guard.hpp"
#include "commands/merge.hpp"
#include "commands/refresh.hpp"
#include "commands/replace.hpp"
#include "commands/scaled_originals.hpp"
#include "commands/sync_folder.hpp"
#include "db/media.hpp"
#include "db/sites.hpp"
#include "files/content.hpp"
#include "files/moving.hpp"
#include "files/paths.hpp"
#include "models/ids.hpp"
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

Status record_in_flight(AppState& state, const models::SiteRecord& site, const std::string& item_id,
                        const std::optional<db::InFlightPush>& push)
{
    auto guard = AMBREL_TRY(state.db.lock());
    return db::set_in_flight_push(guard.conn(), site.id, item_id, push);
}

// A refresh that ran while the upload waited for its answer may have listed the new attachment
// already and stored it as an item of its own (no local file, or a download of it). Such a row,
// inserted since the upload began (by a write after the store's change counter stood at
// `counter_before`, which no later row goes back below as a reused row number would), gives way
// to the uploaded item, and its file goes with it when it holds what was uploaded (the
// attachment's reported bytes, or the bytes sent) and is not the uploaded file itself, at
// `ours`; so the attachment keeps one row and one local file. Any other row linked to the
// attachment stays (linking the item then fails on the attachment's uniqueness). The caller
// holds the database lock.
Status take_over_listed_row(db::Connection& conn, const models::SiteRecord& site, const std::string& item_id,
                            const models::RemoteMediaItem& answer, std::int64_t counter_before,
                            const std::string& sent_hash, const std::optional<fs::path>& ours)
{
    const auto other = AMBREL_TRY(db::find_media_by_attachment_id(conn, site.id, answer.id));
    if (!other || other->id == item_id)
        return {};
    const auto inserted = AMBREL_TRY(db::media_inserted_seq(conn, site.id, other->id));
    if (!inserted || *inserted <= counter_before)
        return {};
    const bool at_ours = other->local_path && ours && same_path(*other->local_path, files::path_to_string(*ours));
    if (other->local_path && !at_ours && files::something_at(*other->local_path)) {
        const auto hash = files::sha256_file(*other->local_path);
        if (!hash || (*hash != sent_hash && answer.hash != *hash))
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

    // What is about to be sent; a file that cannot be read sends nothing and records nothing.
    const std::string sent_hash = AMBREL_TRY(files::sha256_file(source));
    // Recorded before the request leaves, so that an answer lost with the connection or the
    // process is looked for before the item is sent again.
    std::int64_t counter_before = 0;
    {
        auto guard = AMBREL_TRY(state.db.lock());
        counter_before = AMBREL_TRY(db::media_change_counter(guard.conn()));
        AMBREL_TRY(db::set_in_flight_push(guard.conn(), site.id, item.id,
                                          db::InFlightPush{db::kUploadInFlight, sent_hash}));
    }
    auto sent = wp::upload_file(*state.http, site.url, site.username, password, source);
    if (!sent) {
        if (refused_by_wordpress(sent.error()))
            AMBREL_TRY(record_in_flight(state, site, item.id, std::nullopt));
        return fail(std::move(sent).error());
    }
    auto answer = std::move(*sent);

    fs::path target;
    {
        auto guard = AMBREL_TRY(state.db.lock());
        AMBREL_TRY(take_over_listed_row(guard.conn(), site, item.id, answer, counter_before, sent_hash, source));
        const fs::path desired = files::media_local_path(site.local_root, answer.relative_path);
        target = AMBREL_TRY(available_site_path(guard.conn(), site, desired, item.id, item.local_path));
    }
    AMBREL_TRY(files::place_file_in_sync_root(source, target, site.local_root));

    models::MediaItem stored;
    {
        // The refresh may list the attachment again while the file moves: the link is made in
        // the same hold of the lock as the last look.
        auto guard = AMBREL_TRY(state.db.lock());
        AMBREL_TRY(take_over_listed_row(guard.conn(), site, item.id, answer, counter_before, sent_hash, target));
        stored = AMBREL_TRY(merge_remote_media(guard.conn(), site, item, std::move(answer), target));
        AMBREL_TRY(db::upsert_media(guard.conn(), stored));
        AMBREL_TRY(db::set_in_flight_push(guard.conn(), site.id, stored.id, std::nullopt));
    }
    AMBREL_TRY(cleanup_scaled_original_sibling(state, site, stored));
    AMBREL_TRY(record_media_event(state, site.id, stored, "uploaded", "Uploaded " + stored.filename));
    return stored;
}

Result<bool> site_listed(AppState& state, const std::string& site_id)
{
    auto guard = AMBREL_TRY(state.db.lock());
    return db::site_listed(guard.conn(), site_id);
}

// What a look for lost uploads found: the ids looked for in a whole listing, and whether some
// could not be looked for because the listing was not whole.
struct LostUploadsLook {
    std::set<std::string> looked;
    bool not_whole = false;
    bool contains(const std::string& id) const { return looked.contains(id); }
};

// The items whose last upload has an unknown outcome and for which no upload runs now. When
// there are any, the site's library is listed once: the refresh links each to an attachment
// linked to no row that holds its bytes, when there is one. Answers the ids looked for: none
// when the listing was not whole, since the upload may be the attachment it missed.
Result<LostUploadsLook> look_for_lost_uploads(AppState& state, const std::string& site_id,
                                              const std::vector<models::MediaItem>& items)
{
    std::set<std::string> lost;
    {
        auto guard = AMBREL_TRY(state.db.lock());
        for (const auto& item : items) {
            if (item_busy(state, site_id, item.id))
                continue;
            const auto push = AMBREL_TRY(db::in_flight_push(guard.conn(), site_id, item.id));
            if (push && push->kind == db::kUploadInFlight)
                lost.insert(item.id);
        }
    }
    if (!lost.empty() && !AMBREL_TRY(refresh_remote_library_whole(state, site_id)))
        return LostUploadsLook{.not_whole = true};
    return LostUploadsLook{.looked = std::move(lost)};
}

// Whether the item's last upload has an unknown outcome that no look has covered yet (a run
// that lost its answer while this one waited for the item).
Result<bool> unsettled(AppState& state, const std::string& site_id, const std::string& item_id,
                       const LostUploadsLook& looked)
{
    if (looked.contains(item_id))
        return false;
    auto guard = AMBREL_TRY(state.db.lock());
    const auto push = AMBREL_TRY(db::in_flight_push(guard.conn(), site_id, item_id));
    return push && push->kind == db::kUploadInFlight;
}

// Whether the item's last upload got no answer so recently that WordPress may still be storing
// it: it is not sent again until the wait is over and a look has not found it.
Result<bool> maybe_still_stored(AppState& state, const std::string& site_id, const std::string& item_id)
{
    auto guard = AMBREL_TRY(state.db.lock());
    const auto push = AMBREL_TRY(db::in_flight_push(guard.conn(), site_id, item_id));
    if (!push || push->kind != db::kUploadInFlight || !push->recorded_at_ms)
        return false;
    return models::unix_ms_now() < *push->recorded_at_ms + state.lost_upload_wait.count();
}

// Why nothing is uploaded to a site never listed whole: what its last refresh could read of it,
// or that it was not read yet.
Result<std::string> not_listed_yet(AppState& state, const models::SiteRecord& site)
{
    auto guard = AMBREL_TRY(state.db.lock());
    if (const auto found = state.short_listings.find(site.id); found != state.short_listings.end())
        return short_listing_message(site, found->second);
    return "Nothing is uploaded to " + site.name +
           " before its WordPress library has been read once, so that files already there are linked "
           "instead of uploaded again. Refresh from WordPress, then try again.";
}

} // namespace

Result<models::MediaItem> upload_media(AppState& state, const std::string& site_id, const std::string& media_item_id)
{
    auto [site, password, item] = AMBREL_TRY(site_password_item(state, site_id, media_item_id));
    if (!AMBREL_TRY(site_listed(state, site.id)))
        return fail(AMBREL_TRY(not_listed_yet(state, site)));
    const auto looked = AMBREL_TRY(look_for_lost_uploads(state, site.id, {item}));
    auto guarded = AMBREL_TRY(guard_item(state, site.id, item.id));
    if (!guarded.item)
        return fail(db::kNoRows);
    if (looked.contains(item.id) && guarded.item->wp_attachment_id)
        return std::move(*guarded.item); // its lost upload was found in WordPress and linked
    if (AMBREL_TRY(unsettled(state, site.id, item.id, looked))) {
        if (looked.not_whole) // no refresh settles it before WordPress's library is read whole again
            return fail("The last upload of " + item.filename +
                        " got no answer, and WordPress's library could not be read whole since, so it is not known "
                        "whether the file arrived. Each try reads the library again: once a whole reading holds the "
                        "file it is linked, and once one does not it is sent again. Try again later.");
        return fail("The last upload of " + item.filename +
                    " got no answer, so it may already be in WordPress. Refresh from WordPress, then try again.");
    }
    if (AMBREL_TRY(maybe_still_stored(state, site.id, item.id)))
        return fail("The last upload of " + item.filename +
                    " got no answer a short while ago, and WordPress may still be storing it. It is sent again "
                    "only if it has not appeared in WordPress " +
                    std::to_string(std::chrono::duration_cast<std::chrono::minutes>(state.lost_upload_wait).count()) +
                    " minutes after that upload.");
    return upload_guarded(state, site, password, *guarded.item);
}

Status push_pending(AppState& state, const std::string& site_id)
{
    // The site and its password are looked up once, when there is something to send.
    std::optional<SiteWithPassword> site;
    const auto site_lookup = [&]() -> Result<SiteWithPassword*> {
        if (!site)
            site = AMBREL_TRY(site_with_password(state, site_id));
        return &*site;
    };

    const auto uploads = AMBREL_TRY(items_in_status(state, site_id, "pending_upload"));
    // A site whose library was never listed whole uploads nothing yet: its first refresh links
    // the files that WordPress already holds. Its pulses simply find nothing to send until then.
    if (!uploads.empty() && AMBREL_TRY(site_listed(state, site_id))) {
        const auto looked = AMBREL_TRY(look_for_lost_uploads(state, site_id, uploads));
        for (const auto& listed : uploads) {
            const auto* found = AMBREL_TRY(site_lookup());
            auto guarded = AMBREL_TRY(guard_item(state, site_id, listed.id));
            // Handled or changed while it waited (another upload or the look linked it, the user
            // accepted it...), an answer lost meanwhile that the next run looks for first, or
            // one lost so recently that WordPress may still be storing it.
            if (!guarded.item || guarded.item->sync_status != "pending_upload" || guarded.item->wp_attachment_id ||
                AMBREL_TRY(unsettled(state, site_id, listed.id, looked)) ||
                AMBREL_TRY(maybe_still_stored(state, site_id, listed.id)))
                continue;
            AMBREL_TRY(upload_guarded(state, found->site, found->password, *guarded.item));
        }
    }

    // Read only now, so items the uploads left in "pending_replace" are pushed in this run too.
    const auto replacements = AMBREL_TRY(items_in_status(state, site_id, "pending_replace"));
    for (const auto& listed : replacements) {
        const auto* found = AMBREL_TRY(site_lookup());
        AMBREL_TRY(replace_pending_item(state, found->site, found->password, listed.id));
    }
    return {};
}

Result<std::vector<models::MediaItem>> upload_pending(AppState& state, const std::string& site_id)
{
    AMBREL_TRY(push_pending(state, site_id));
    auto guard = AMBREL_TRY(state.db.lock());
    return db::list_media(guard.conn(), site_id);
}

} // namespace ambrel::commands
