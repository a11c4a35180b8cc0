/*
 * Turns a file on disk into the values of its media row. A file's hash, size and modification time
 * are gathered first; the status then follows from them and the stored row, and one shared step
 * writes everything into the row. One entry point refreshes a stored row in place and reports
 * whether anything changed, the others build a complete item, new or based on an existing one.
 * Nothing here touches the database, so saving the result is left to the caller.
 */
#include "commands/local_item.hpp"

#include <chrono>
#include <string_view>
#include <utility>

#include <sys/stat.h>

#include "commands/sync_rules.hpp"
#include "files/content.hpp"
#include "files/paths.hpp"
#include "models/ids.hpp"
#include "models/media_types.hpp"

namespace ambrel::commands {

namespace {

// Whole seconds only: the nanoseconds are left out, so times of 10.2 s and 10.9 s give the same
// text.
std::optional<std::string> timestamp_of(const struct timespec& when)
{
    using namespace std::chrono;
    return models::format_utc(system_clock::time_point(duration_cast<system_clock::duration>(seconds(when.tv_sec))));
}

} // namespace

LocalFileFacts local_file_facts(std::string hash, const std::optional<struct stat>& info)
{
    LocalFileFacts facts;
    facts.hash = std::move(hash);
    // Without stat data the size and time keep their defaults, while the hash is still set.
    if (info) {
        facts.filesize = static_cast<std::uint64_t>(info->st_size);
        facts.modified_at = timestamp_of(info->st_mtim);
    }
    return facts;
}

Result<LocalFileFacts> read_local_file(const std::filesystem::path& path)
{
    auto hashed = AMBREL_TRY(files::sha256_file_and_stat(path));
    return local_file_facts(std::move(hashed.hash), hashed.info);
}

std::optional<std::string> mime_type_for_path(const std::filesystem::path& path)
{
    const std::string dotted = path.extension().native();
    // The extension includes its dot, so a name ending in a bare dot has size 1 and gets no type,
    // and ".png" is looked up as "png".
    if (dotted.size() < 2 || !files::is_valid_utf8(dotted))
        return std::nullopt;
    auto type = models::media_type_for_extension(std::string_view(dotted).substr(1));
    if (!type)
        return std::nullopt;
    return std::string(*type);
}

// The order of the checks decides: a row marked deleted_on_remote keeps that status even when the
// file's hash is new, and an unlinked row is pending_upload whatever its hashes are. Only a linked
// row gets as far as comparing hashes.
std::string local_computed_status(const models::MediaItem* existing, const std::string& local_hash)
{
    if (!existing)
        return "pending_upload";
    if (existing->sync_status == "deleted_on_remote")
        return "deleted_on_remote";
    if (!existing->wp_attachment_id)
        return "pending_upload";
    // file_hash stands for the last synced content, as apply_evaluation sets it only when the
    // status comes out as synced.
    return status_for_state(true, local_hash, existing->remote_hash, existing->file_hash);
}

namespace {

// Sets a field, noting whether its value changed.
template <class Field, class Value>
void update(Field& field, Value&& value, bool& changed)
{
    // The flag is only ever raised, so one flag gathers the result of a whole run of updates.
    if (field == value)
        return;
    field = std::forward<Value>(value);
    changed = true;
}

// Writes the evaluation of the file into `item`: the stored row (`stored`), or a new row that
// holds only its own id, metadata and created_at. Answers whether it changed anything but the
// write times; the caller sets those.
bool apply_evaluation(models::MediaItem& item, bool stored, const std::string& site_id,
                      const std::filesystem::path& path, const std::string& relative_path, LocalFileFacts facts,
                      const std::string& now, bool& synced)
{
    // This points at the very row being rewritten, so the status and the accepted difference must
    // be worked out before the first update overwrites the hashes and status they read.
    const models::MediaItem* existing = stored ? &item : nullptr;
    const std::string computed = local_computed_status(existing, facts.hash);
    const std::optional<std::string> no_hash;
    AcceptedDifference accepted =
        accepted_difference_state(existing, computed, facts.hash, existing ? item.remote_hash : no_hash, now);
    synced = accepted.sync_status == "synced";

    bool changed = false;
    update(item.site_id, site_id, changed);
    update(item.local_path, files::path_to_string(path), changed);
    // Filled only when empty: a remote path already stored outlasts a move or rename of the local
    // file.
    if (!item.remote_path)
        update(item.remote_path, relative_path, changed);
    const std::string name = path.filename().native();
    update(item.filename, !name.empty() && files::is_valid_utf8(name) ? name : std::string("media-file"), changed);
    update(item.mime_type, mime_type_for_path(path), changed);
    // Copies the hash, so it has to come before the next update, which moves it away.
    if (synced)
        update(item.file_hash, facts.hash, changed);
    update(item.local_hash, std::move(facts.hash), changed);
    update(item.filesize, facts.filesize, changed);
    update(item.local_modified_at, std::move(facts.modified_at), changed);
    update(item.conflict_state, std::nullopt, changed);
    update(item.sync_status, std::move(accepted.sync_status), changed);
    update(item.ignored_local_hash, std::move(accepted.ignored_local_hash), changed);
    update(item.ignored_remote_hash, std::move(accepted.ignored_remote_hash), changed);
    update(item.ignored_status, std::move(accepted.ignored_status), changed);
    update(item.ignored_at, std::move(accepted.ignored_at), changed);
    return changed;
}

} // namespace

bool reevaluate_local_item(models::MediaItem& row, const std::string& site_id, const std::filesystem::path& path,
                           const std::string& relative_path, LocalFileFacts facts, const std::string& now)
{
    // A file that evaluates to the same values leaves the row untouched, both write times
    // included. When something did change, last_synced_at moves only if the new status is synced.
    bool synced = false;
    if (!apply_evaluation(row, true, site_id, path, relative_path, std::move(facts), now, synced))
        return false;
    if (synced)
        row.last_synced_at = now;
    row.updated_at = now;
    return true;
}

models::MediaItem media_item_from_facts(const std::string& site_id, const std::filesystem::path& path,
                                        const std::string& relative_path, std::optional<models::MediaItem> existing,
                                        LocalFileFacts facts, const std::string& now)
{
    models::MediaItem item;
    if (existing) {
        item = std::move(*existing); // keeps the id, link, remote fields, metadata and created_at
    } else {
        item.id = models::new_uuid();
        item.alt_text = item.caption = item.description = "";
        item.created_at = now;
    }
    // Moving the value out leaves the optional engaged, so has_value() still tells a stored row
    // from a new one. A new row is thus evaluated without an earlier state and starts from
    // pending_upload.
    bool synced = false;
    (void)apply_evaluation(item, existing.has_value(), site_id, path, relative_path, std::move(facts), now, synced);
    if (synced)
        item.last_synced_at = now;
    // Set on every call, changed or not, unlike in reevaluate_local_item.
    item.updated_at = now;
    return item;
}

Result<models::MediaItem> media_item_from_local(const models::SiteRecord& site, const std::filesystem::path& path,
                                                const std::string& relative_path,
                                                std::optional<models::MediaItem> existing)
{
    auto facts = read_local_file(path);
    if (!facts)
        return fail(std::move(facts).error()); // the existing item is dropped with it
    return media_item_from_facts(site.id, path, relative_path, std::move(existing), std::move(*facts),
                                 models::utc_now());
}

} // namespace ambrel::commands
