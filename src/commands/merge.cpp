#include "commands/merge.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include "commands/common.hpp"
#include "commands/local_item.hpp"
#include "commands/sync_folder.hpp"
#include "commands/sync_rules.hpp"
#include "db/events.hpp"
#include "db/media.hpp"
#include "files/paths.hpp"
#include "files/content.hpp"
#include "files/file_version.hpp"
#include "files/moving.hpp"
#include "models/ids.hpp"

namespace ambrel::commands {

namespace fs = std::filesystem;

namespace {

// Something is there (links followed, as every existence test of the sync folder).
bool exists_at(const fs::path& path)
{
    std::error_code ec;
    return fs::exists(path, ec);
}

std::string strip_leading_slashes(const std::string& text)
{
    auto first = text.find_first_not_of('/');
    return first == std::string::npos ? std::string() : text.substr(first);
}

// Where the item's file was, and whether it is still there (one look at it).
struct CurrentFile {
    std::optional<fs::path> path;
    std::optional<files::FileVersion> version;
    bool exists() const { return version.has_value(); }
};

// How the free-name search finds the item's place.
struct Placement {
    const models::SiteRecord& site;
    const std::optional<models::MediaItem>& existing;
    const std::string& relative;
    const std::optional<fs::path>& override_path;
    // Bytes known as the item's own, when its file is missing from where its row says: a run that
    // ended between moving the file and storing the row left it at one of the candidate names.
    std::vector<std::string> own_contents;

    Result<fs::path> free_path(db::Connection& conn, const fs::path& desired) const
    {
        std::optional<std::string> owner = existing ? std::optional<std::string>(existing->id) : std::nullopt;
        return available_site_path(conn, site, desired, owner, std::nullopt, own_contents);
    }
};

std::vector<std::string> own_contents(const std::optional<models::MediaItem>& existing, const CurrentFile& current,
                                      const models::RemoteMediaItem& remote)
{
    std::vector<std::string> contents;
    if (!existing || current.exists())
        return contents;
    for (const auto& hash : {remote.hash, existing->local_hash, existing->file_hash})
        if (hash && std::ranges::find(contents, *hash) == contents.end())
            contents.push_back(*hash);
    return contents;
}

// Where a live attachment's file belongs: the caller's choice, the item's current file, or a
// free name for the attachment's file name.
Result<fs::path> live_target(db::Connection& conn, const Placement& place, const CurrentFile& current)
{
    const auto& root = place.site.local_root;
    if (place.override_path && !files::is_in_trash(root, *place.override_path))
        return *place.override_path;
    if (current.exists() && !files::is_in_trash(root, *current.path))
        return *current.path;
    return place.free_path(conn, files::media_local_path(root, place.relative));
}

Result<fs::path> trash_target(db::Connection& conn, const Placement& place)
{
    const auto& root = place.site.local_root;
    if (place.override_path && files::is_in_trash(root, *place.override_path))
        return *place.override_path;
    if (place.existing && place.existing->local_path && files::is_in_trash(root, *place.existing->local_path))
        return fs::path(*place.existing->local_path);
    return place.free_path(conn, files::trash_media_local_path(root, place.relative));
}

// Moves a file and answers where it now lies; the target when the source vanished meanwhile.
Result<fs::path> move_to(const fs::path& source, const fs::path& target)
{
    auto landed = AMBREL_TRY(files::move_file(source, target));
    return landed ? *landed : target;
}

// The local file's hash: read ahead by the caller when it knows this version, else read now.
Result<std::string> local_hash_of(const fs::path& path, const files::FileVersion& version,
                                  const files::KnownHashes* known)
{
    if (known)
        if (auto found = known->find(version); found != known->end())
            return found->second;
    return files::sha256_file(path);
}

// The base hash of the merged item. A synced item takes the attachment's hash (or the local
// one when WordPress reports none). A trashed item does so only while its local copy holds
// those bytes or is missing: a copy that differs keeps its base, so that the edit, or the
// change in WordPress, is still told apart when the attachment comes back from the trash.
std::optional<std::string> merged_base(const std::string& status, const std::optional<models::MediaItem>& existing,
                                       bool local_present, const std::optional<std::string>& local_hash,
                                       const std::optional<std::string>& remote_hash)
{
    const std::optional<std::string> base = existing ? existing->file_hash : std::nullopt;
    if (status == "trashed" && existing && local_present && remote_hash && local_hash != remote_hash)
        return base;
    if (status == "synced" || status == "trashed")
        return remote_hash ? remote_hash : local_hash;
    return base;
}

// A file that was never in step with WordPress (its row is linked but has no base) and does not
// hold the bytes WordPress reports is the user's own, met at the attachment's name by chance:
// when the attachment goes to the trash it stays where the user saved it, and its row becomes a
// file of their own, as a new file there would be (keeping the row's id). Answers whether it did.
Result<bool> keep_users_own_file(db::Connection& conn, const models::SiteRecord& site,
                                 const models::MediaItem& existing, const CurrentFile& current,
                                 const models::RemoteMediaItem& remote, const files::KnownHashes* known,
                                 const std::string& now_text)
{
    if (!existing.wp_attachment_id || existing.file_hash || !current.exists() ||
        files::is_in_trash(site.local_root, *current.path))
        return false;
    std::string hash = AMBREL_TRY(local_hash_of(*current.path, *current.version, known));
    if (remote.hash == hash)
        return false;
    const auto relative = files::relative_upload_path(site.local_root, *current.path);
    std::optional<struct stat> info;
    if (struct stat found {}; ::stat(current.path->c_str(), &found) == 0)
        info = found;
    models::MediaItem own = media_item_from_facts(site.id, *current.path, relative.value_or(existing.filename),
                                                  std::nullopt, local_file_facts(std::move(hash), info), now_text);
    own.id = existing.id;
    own.created_at = existing.created_at;
    AMBREL_TRY(db::upsert_media(conn, own));
    return true;
}

} // namespace

Result<models::MediaItem> merge_remote_media(db::Connection& conn, const models::SiteRecord& site,
                                             const std::optional<models::MediaItem>& existing,
                                             models::RemoteMediaItem remote,
                                             std::optional<fs::path> local_path_override,
                                             const files::KnownHashes* known_hashes,
                                             const std::string* now_text_given)
{
    const std::string& root = site.local_root;
    const std::string relative = strip_leading_slashes(remote.relative_path);
    const bool trashed = remote.status == "trash";
    const std::string now_text = now_text_given ? *now_text_given : now();

    CurrentFile current;
    if (existing && existing->local_path) {
        current.path = fs::path(*existing->local_path);
        current.version = files::file_version(*current.path);
    }
    // The user's own file stays out of the trash; the attachment is then an item of its own. (A
    // caller that placed the item's file itself, a replacement, keeps its place.)
    if (trashed && existing && !local_path_override &&
        AMBREL_TRY(keep_users_own_file(conn, site, *existing, current, remote, known_hashes, now_text)))
        return merge_remote_media(conn, site, std::nullopt, std::move(remote), std::move(local_path_override),
                                  known_hashes, &now_text);
    const Placement place{site, existing, relative, local_path_override, own_contents(existing, current, remote)};
    const fs::path live = AMBREL_TRY(live_target(conn, place, current));

    fs::path final_path;
    if (!trashed) {
        if (current.exists() && files::is_in_trash(root, *current.path))
            final_path = AMBREL_TRY(move_to(*current.path, live));
        else
            final_path = live;
    } else {
        const fs::path target = AMBREL_TRY(trash_target(conn, place));
        if (current.exists())
            final_path = files::is_in_trash(root, *current.path) ? *current.path
                                                                  : AMBREL_TRY(move_to(*current.path, target));
        else if (exists_at(live))
            final_path = AMBREL_TRY(move_to(live, target));
        else
            final_path = target;
    }

    // The file that stayed where it was needs no second look.
    const std::optional<files::FileVersion> local =
        current.path && final_path == *current.path ? current.version : files::file_version(final_path);
    const bool local_present = local.has_value();
    std::optional<std::string> local_hash;
    std::optional<std::string> local_modified_at;
    if (local_present) {
        local_hash = AMBREL_TRY(local_hash_of(final_path, *local, known_hashes));
        local_modified_at = files::modified_at_text(*local);
    } else if (existing) {
        local_hash = existing->local_hash;
    }

    const std::optional<std::string> base = existing ? existing->file_hash : std::nullopt;
    std::string computed = status_for_state(local_present, local_hash, remote.hash, base);
    // A file that becomes the attachment's now, from a row not linked to it yet, is the one the
    // attachment was made from (an upload) or matched by its bytes (a file adopted): it is no file
    // met by chance at the attachment's name. Where WordPress reports no hash it holds the bytes
    // sent; where WordPress made other bytes of them, the file goes to it again.
    // WordPress's bytes are then the base that the file differs from.
    const bool linked_now = local_present && !base && (!existing || !existing->wp_attachment_id);
    if (linked_now && computed == "conflict")
        computed = remote.hash ? "pending_replace" : "synced";
    if (trashed) {
        computed = "trashed";
    } else if (!local_present && existing && existing->sync_status == "pending_delete" && base) {
        // The user removed the file and has not yet said whether WordPress should follow; a
        // refresh must not turn that into a download before the answer. (A file never in step
        // with WordPress, without a base, gives WordPress nothing to follow.)
        computed = "pending_delete";
    }

    auto difference = accepted_difference_state(existing, computed, local_hash, remote.hash, now_text);
    const bool settled = difference.sync_status == "synced" || difference.sync_status == "trashed";

    models::MediaItem item;
    item.id = existing ? existing->id : models::new_uuid();
    item.site_id = site.id;
    item.wp_attachment_id = remote.id;
    item.local_path = files::path_to_string(final_path);
    item.remote_path = remote.relative_path;
    item.remote_url = std::move(remote.url);
    item.thumbnail_url = std::move(remote.thumbnail_url);
    item.filename = std::move(remote.filename);
    item.mime_type = std::move(remote.mime_type);
    item.file_hash = linked_now && difference.sync_status == "pending_replace"
                         ? remote.hash
                         : merged_base(difference.sync_status, existing, local_present, local_hash, remote.hash);
    item.local_hash = local_hash;
    item.remote_hash = remote.hash;
    item.filesize = remote.filesize;
    item.local_modified_at = std::move(local_modified_at);
    item.remote_modified_at = std::move(remote.modified_at);
    if (settled)
        item.last_synced_at = now_text;
    else if (existing)
        item.last_synced_at = existing->last_synced_at;
    apply_accepted_difference(item, std::move(difference));
    item.conflict_state = std::nullopt;
    item.alt_text = std::move(remote.alt_text);
    item.caption = std::move(remote.caption);
    item.description = std::move(remote.description);
    item.width = remote.width;
    item.height = remote.height;
    // The store keeps a row's first created_at; the answer says the same as the row.
    item.created_at = existing ? existing->created_at : now_text;
    item.updated_at = now_text;

    // An unlinked row of another item on the same path gives way; a linked one stays, and
    // storing this item then fails on the path's uniqueness. The path the item's own row
    // already holds can be held by no other row.
    if (!existing || existing->local_path != item.local_path) {
        auto other = AMBREL_TRY(db::find_media_by_local_path(conn, site.id, *item.local_path));
        if (other && other->id != item.id && !other->wp_attachment_id)
            AMBREL_TRY(db::delete_media(conn, site.id, other->id));
    }
    return item;
}

models::MediaItem merge_remote_fields(models::MediaItem item, models::RemoteMediaItem remote)
{
    item.wp_attachment_id = remote.id;
    item.remote_path = std::move(remote.relative_path);
    item.remote_url = std::move(remote.url);
    item.thumbnail_url = std::move(remote.thumbnail_url);
    item.filename = std::move(remote.filename);
    item.mime_type = std::move(remote.mime_type);
    item.remote_hash = std::move(remote.hash);
    item.filesize = remote.filesize;
    item.remote_modified_at = std::move(remote.modified_at);
    item.alt_text = std::move(remote.alt_text);
    item.caption = std::move(remote.caption);
    item.description = std::move(remote.description);
    item.width = remote.width;
    item.height = remote.height;
    item.updated_at = now();
    return item;
}

Result<models::MediaItem> save_remote_result(AppState& state, const models::SiteRecord& site,
                                             std::optional<models::MediaItem> existing,
                                             models::RemoteMediaItem remote,
                                             std::optional<fs::path> local_path_override)
{
    auto guard = AMBREL_TRY(state.db.lock());
    // A sync folder that cannot be used (unplugged since the command began) keeps the item's
    // local side as it was; WordPress's answer is kept all the same. The file the command placed
    // is one of the site's.
    if (auto usable = check_sync_folder(guard.conn(), site, local_path_override); !usable) {
        if (!existing)
            return fail(std::move(usable).error());
        auto item = merge_remote_fields(std::move(*existing), std::move(remote));
        AMBREL_TRY(db::upsert_media(guard.conn(), item));
        return item;
    }
    auto item = AMBREL_TRY(merge_remote_media(guard.conn(), site, std::move(existing), std::move(remote),
                                              std::move(local_path_override)));
    AMBREL_TRY(db::upsert_media(guard.conn(), item));
    return item;
}

std::optional<MediaEvent> remote_refresh_event(const std::optional<models::MediaItem>& prior,
                                               const models::MediaItem& merged, bool site_had_rows)
{
    if (prior) {
        const bool was_trashed = prior->sync_status == "trashed";
        const bool is_trashed = merged.sync_status == "trashed";
        if (!was_trashed && is_trashed)
            return MediaEvent{"remote_trashed_detected", merged.filename + " was moved to WordPress Trash"};
        if (was_trashed && !is_trashed)
            return MediaEvent{"remote_restored_detected", merged.filename + " was restored from WordPress Trash"};
        return std::nullopt;
    }
    if (site_had_rows)
        return MediaEvent{"remote_media_added", "Found new WordPress media " + merged.filename};
    return std::nullopt;
}

Status record_media_event(AppState& state, const std::string& site_id, const models::MediaItem& item,
                          const std::string& event_type, const std::string& message)
{
    auto guard = AMBREL_TRY(state.db.lock());
    AMBREL_TRY(db::insert_event(guard.conn(), site_id, item.id, event_type, "success", message, now()));
    return {};
}

} // namespace ambrel::commands
