#include "commands/replace.hpp"

#include <algorithm>
#include <system_error>

#include "commands/common.hpp"
#include "commands/download.hpp"
#include "commands/item_guard.hpp"
#include "commands/linked.hpp"
#include "commands/merge.hpp"
#include "commands/replacement.hpp"
#include "commands/staged_file.hpp"
#include "commands/sync_folder.hpp"
#include "commands/sync_rules.hpp"
#include "commands/scaled_originals.hpp"
#include "db/media.hpp"
#include "files/content.hpp"
#include "files/moving.hpp"
#include "files/paths.hpp"
#include "wp/client.hpp"

namespace ambrel::commands {

namespace fs = std::filesystem;

namespace {

// Inside the folder by canonical paths when both resolve, else by the paths as given.
bool inside_folder(const fs::path& path, const fs::path& folder)
{
    std::error_code path_error, folder_error;
    const fs::path canonical_path = fs::canonical(path, path_error);
    const fs::path canonical_folder = fs::canonical(folder, folder_error);
    if (!path_error && !folder_error)
        return files::starts_with_components(canonical_path, canonical_folder);
    return files::starts_with_components(path, folder);
}

// The prepared temporary file is removed on every way out unless handed over.
class PreparedFile {
public:
    explicit PreparedFile(std::optional<fs::path> path) : path_(std::move(path)) {}
    ~PreparedFile() { cleanup_prepared_replacement(path_); }
    PreparedFile(const PreparedFile&) = delete;
    PreparedFile& operator=(const PreparedFile&) = delete;
    const std::optional<fs::path>& path() const { return path_; }
    void remove()
    {
        cleanup_prepared_replacement(path_);
        path_.reset();
    }

private:
    std::optional<fs::path> path_;
};

std::string source_name(const fs::path& replacement)
{
    const std::string name = replacement.filename().native();
    if (name.empty() || !files::is_valid_utf8(name))
        return "replacement file";
    return name;
}

} // namespace

Result<ReplacementSourceCleanup> replacement_source_cleanup(AppState& state, const models::SiteRecord& site,
                                                            const models::MediaItem& item,
                                                            const fs::path& replacement)
{
    if (!inside_folder(replacement, site.local_root))
        return ReplacementSourceCleanup{};
    auto guard = AMBREL_TRY(state.db.lock());
    const auto row =
        AMBREL_TRY(db::find_media_by_local_path(guard.conn(), site.id, files::path_to_string(replacement)));
    guard.unlock();
    if (!row)
        return ReplacementSourceCleanup{true, std::nullopt};
    if (row->id != item.id && !row->wp_attachment_id)
        return ReplacementSourceCleanup{true, row->id};
    return ReplacementSourceCleanup{};
}

Status apply_replacement_source_cleanup(AppState& state, const models::SiteRecord& site, const fs::path& replacement,
                                        const ReplacementSourceCleanup& plan)
{
    if (plan.delete_file && files::something_at(replacement))
        AMBREL_TRY(files::remove_entry(replacement));
    if (plan.delete_row_id) {
        auto guard = AMBREL_TRY(state.db.lock());
        AMBREL_TRY(db::delete_media(guard.conn(), site.id, *plan.delete_row_id));
    }
    return {};
}

Result<std::optional<std::string>> download_replacement_to_local(AppState& state, const models::SiteRecord& site,
                                                                 const std::string& password,
                                                                 const models::RemoteMediaItem& answer,
                                                                 const fs::path& upload_path, const fs::path& target,
                                                                 std::vector<std::string> seen)
{
    StagedFile staged(target);
    // Each fetch lands in the staged file only whole and matching the reported hash, so a failed
    // one leaves nothing and the next way is tried.
    auto fetched = download_wordpress_attachment_to_path(*state.http, site, password, answer.id, staged.path(),
                                                         answer.hash);
    if (!fetched) {
        if (const auto url = cache_busted_url(answer.url, answer.hash))
            fetched = download_url_to_path(*state.http, *url, staged.path(), answer.hash);
    }
    if (!fetched) {
        if (same_path(files::path_to_string(upload_path), files::path_to_string(target))) {
            // The file sent already lies at the target.
            const std::string sent = AMBREL_TRY(files::sha256_file(upload_path));
            AMBREL_TRY(place_replacement_file(upload_path, target));
            return std::optional<std::string>(sent);
        }
        AMBREL_TRY(place_replacement_file(upload_path, staged.path()));
        fetched = AMBREL_TRY(files::sha256_file(staged.path()));
    }
    seen.push_back(*fetched); // a target that already holds the new bytes loses nothing
    if (!AMBREL_TRY(staged.place(seen)))
        return std::optional<std::string>();
    return std::optional<std::string>(std::move(*fetched));
}

namespace {

std::optional<std::string> hash_if_file(const fs::path& path)
{
    auto hash = files::sha256_file(path);
    return hash ? std::optional<std::string>(std::move(*hash)) : std::nullopt;
}

void add_hash(std::vector<std::string>& hashes, const std::optional<std::string>& hash)
{
    if (hash)
        hashes.push_back(*hash);
}

// The item's former file, when the replacement put the item at another name: removed while it
// holds what the item tracked there, so the next scan does not take it for a new local file;
// anything else at that name is the user's own file and stays.
Status remove_former_file(AppState& state, const models::SiteRecord& site, const fs::path& former,
                          const std::vector<std::string>& tracked)
{
    if (!inside_folder(former, site.local_root) || !files::something_at(former))
        return {};
    {
        auto guard = AMBREL_TRY(state.db.lock());
        if (AMBREL_TRY(db::find_media_by_local_path(guard.conn(), site.id, files::path_to_string(former))))
            return {}; // another item holds the name now
    }
    const auto hash = hash_if_file(former);
    if (!hash || std::ranges::find(tracked, *hash) == tracked.end())
        return {};
    return remove_local_file_in_site(site, files::path_to_string(former));
}

Status record_replacement(AppState& state, const models::SiteRecord& site, const std::string& item_id,
                          const std::optional<db::InFlightPush>& push)
{
    auto guard = AMBREL_TRY(state.db.lock());
    return db::set_in_flight_push(guard.conn(), site.id, item_id, push);
}

// The replacement recorded on the item whose answer never came, if any.
Result<std::optional<db::InFlightPush>> lost_replacement(AppState& state, const models::SiteRecord& site,
                                                         const models::MediaItem& item)
{
    auto guard = AMBREL_TRY(state.db.lock());
    auto push = AMBREL_TRY(db::in_flight_push(guard.conn(), site.id, item.id));
    if (!push || push->kind != db::kReplaceInFlight)
        return std::optional<db::InFlightPush>();
    return push;
}

// The item once WordPress is known to hold the bytes of its earlier replacement (`held`): both
// sides last shared them, and the local file is judged against them by the sync rules.
Result<models::MediaItem> settle_arrived_replacement(AppState& state, const models::SiteRecord& site,
                                                     models::MediaItem item, const std::string& held)
{
    const bool local_present = item.local_path && files::something_at(*item.local_path);
    const std::string now_text = now();
    item.remote_hash = held;
    item.file_hash = held;
    item.sync_status = status_for_state(local_present, item.local_hash, item.remote_hash, item.file_hash);
    clear_accepted_difference(item);
    if (item.sync_status == "synced")
        item.last_synced_at = now_text;
    item.updated_at = now_text;
    auto guard = AMBREL_TRY(state.db.lock());
    AMBREL_TRY(db::upsert_media(guard.conn(), item));
    AMBREL_TRY(db::set_in_flight_push(guard.conn(), site.id, item.id, std::nullopt));
    return item;
}

// A replacement of an item whose guard the caller holds, `item` being its row as it now stands.
Result<models::MediaItem> replace_guarded(AppState& state, const models::SiteRecord& site,
                                          const std::string& password, models::MediaItem item,
                                          const std::string& replacement_path, bool allow_conversion)
{
    const auto attachment_id = AMBREL_TRY(linked_attachment_id(item));
    AMBREL_TRY(check_sync_folder(state, site));

    const fs::path replacement(replacement_path);
    PreparedFile prepared(AMBREL_TRY(prepare_replacement_upload(replacement, item.filename, allow_conversion)));
    const fs::path upload_path = prepared.path().value_or(replacement);
    // The system would read the file at the name cut at the NUL, not the one given.
    AMBREL_TRY(files::check_no_nul(upload_path));

    // Taken before sending: what the replacement held, and so what WordPress will hold.
    const auto replacement_hash = hash_if_file(replacement);
    const auto sent_hash = prepared.path() ? hash_if_file(upload_path) : replacement_hash;

    // An earlier replacement whose answer never came is settled first: WordPress may hold its
    // bytes already.
    if (auto earlier = AMBREL_TRY(lost_replacement(state, site, item))) {
        const std::string held =
            AMBREL_TRY(wordpress_attachment_hash(*state.http, site, password, attachment_id));
        if (held == earlier->hash) {
            item = AMBREL_TRY(settle_arrived_replacement(state, site, std::move(item), held));
            if (sent_hash == held) {
                // What this replacement would send is there already.
                AMBREL_TRY(record_media_event(state, site.id, item, "local_replaced",
                                              "Replaced " + item.filename + " using " + source_name(replacement)));
                return item;
            }
        }
    }
    // Recorded before the request leaves: an answer lost with the connection or the process is
    // looked for before anything is sent again.
    if (sent_hash)
        AMBREL_TRY(record_replacement(state, site, item.id, db::InFlightPush{db::kReplaceInFlight, *sent_hash}));
    auto sent = wp::replace_file(*state.http, site.url, site.username, password, attachment_id, upload_path);
    if (!sent) {
        if (refused_by_wordpress(sent.error()))
            AMBREL_TRY(record_replacement(state, site, item.id, std::nullopt));
        return fail(std::move(sent).error());
    }
    auto answer = std::move(*sent);
    // From here on WordPress holds the new file.

    fs::path target;
    {
        auto guard = AMBREL_TRY(state.db.lock());
        // A trashed attachment's file lies in "Trash": one placed at the live name would be
        // nobody's and go to WordPress again as a new file.
        const fs::path desired = answer.status == "trash"
                                     ? files::trash_media_local_path(site.local_root, answer.relative_path)
                                     : files::media_local_path(site.local_root, answer.relative_path);
        target = AMBREL_TRY(available_site_path(guard.conn(), site, desired, item.id,
                                                files::path_to_string(upload_path)));
    }
    const std::string target_text = files::path_to_string(target);
    const bool item_was_there = item.local_path && same_path(*item.local_path, target_text);
    const bool replacement_is_there = same_path(replacement_path, target_text);

    ReplacementSourceCleanup plan;
    if (!replacement_is_there)
        plan = AMBREL_TRY(replacement_source_cleanup(state, site, item, replacement));

    // What the target may hold and still be written over: what the row last saw there, and the
    // bytes that were sent from it.
    std::vector<std::string> seen;
    if (item_was_there)
        add_hash(seen, item.local_hash);
    if (replacement_is_there)
        add_hash(seen, replacement_hash);
    const auto placed_hash =
        AMBREL_TRY(download_replacement_to_local(state, site, password, answer, upload_path, target, seen));
    const bool placed = placed_hash.has_value();

    const std::string source = source_name(replacement);
    models::MediaItem base = item;
    if (!placed && answer.hash && answer.hash == sent_hash)
        base.file_hash = answer.hash; // both sides last shared what was sent; the local edit came after
    // Where WordPress reports no hash, the bytes just read back from it (or sent to it, when they
    // could not be read back) are what it holds: without them the local file placed from them
    // would not be known to match, and the item would wait as a conflict.
    if (placed && !answer.hash)
        answer.hash = placed_hash;
    auto stored = AMBREL_TRY(save_remote_result(state, site, std::move(base), std::move(answer), target));
    AMBREL_TRY(record_replacement(state, site, stored.id, std::nullopt));
    prepared.remove();
    if (placed) {
        // (When the target kept an edit of the user's, the source and the former file stay: the
        // edit is what goes to WordPress next, and they may be the only copies of what it
        // replaces.) A source consumed by the replacement goes only as it was sent.
        if (plan.delete_file && hash_if_file(replacement) != replacement_hash)
            plan = {};
        AMBREL_TRY(apply_replacement_source_cleanup(state, site, replacement, plan));
        if (item.local_path && !item_was_there) {
            const fs::path former(*item.local_path);
            std::vector<std::string> tracked;
            add_hash(tracked, item.local_hash);
            if (same_path(replacement_path, *item.local_path))
                add_hash(tracked, replacement_hash);
            AMBREL_TRY(remove_former_file(state, site, former, tracked));
        }
    }
    AMBREL_TRY(cleanup_scaled_original_sibling(state, site, stored));
    AMBREL_TRY(record_media_event(state, site.id, stored, "local_replaced",
                                  "Replaced " + stored.filename + " using " + source));
    return stored;
}

} // namespace

Result<models::MediaItem> replace_remote(AppState& state, const std::string& site_id,
                                         const std::string& media_item_id, const std::string& replacement_path,
                                         bool allow_conversion)
{
    auto guarded = AMBREL_TRY(guard_linked_item(state, site_id, media_item_id));
    return replace_guarded(state, guarded.site, guarded.password, std::move(guarded.item), replacement_path,
                           allow_conversion);
}

Result<std::optional<models::MediaItem>> replace_pending_item(AppState& state, const models::SiteRecord& site,
                                                              const std::string& password,
                                                              const std::string& media_item_id)
{
    auto guarded = AMBREL_TRY(guard_item(state, site.id, media_item_id));
    if (!guarded.item || guarded.item->sync_status != "pending_replace")
        return std::optional<models::MediaItem>(); // handled, or changed, while it waited
    auto& item = *guarded.item;
    if (!item.file_hash) {
        // Never in step with WordPress: nothing says this file may take the place of WordPress's
        // (a row an earlier version judged so). Which side stays is the user's to say.
        item.sync_status = "conflict";
        item.updated_at = now();
        auto guard = AMBREL_TRY(state.db.lock());
        AMBREL_TRY(db::upsert_media(guard.conn(), item));
        return std::optional<models::MediaItem>();
    }
    if (!item.local_path)
        return fail(item.filename + " has no local file path.");
    const std::string own_file = *item.local_path;
    return std::optional<models::MediaItem>(
        AMBREL_TRY(replace_guarded(state, site, password, std::move(item), own_file, true)));
}

} // namespace ambrel::commands
