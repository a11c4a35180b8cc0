#include "commands/trash.hpp"

#include <optional>
#include <system_error>
#include <vector>

#include "commands/common.hpp"
#include "commands/download.hpp"
#include "commands/item_guard.hpp"
#include "commands/linked.hpp"
#include "commands/merge.hpp"
#include "commands/staged_file.hpp"
#include "commands/sync_folder.hpp"
#include "db/events.hpp"
#include "db/media.hpp"
#include "files/moving.hpp"
#include "files/paths.hpp"
#include "wp/client.hpp"

namespace ambrel::commands {

namespace fs = std::filesystem;

namespace {

// Whether the path's metadata can be read (links followed): a file or a folder counts.
bool found_at(const std::optional<std::string>& path)
{
    if (!path)
        return false;
    std::error_code error;
    const auto status = fs::status(*path, error);
    return !error && fs::exists(status);
}

// The trash mirror: the reported file downloaded into the "Trash" subfolder under a free name.
// Answers the mirror path, none after a failed download (recorded as a mirror failure), or the
// failure of choosing the name or of recording, which ends the command.
Result<std::optional<fs::path>> mirror_into_trash(AppState& state, const models::SiteRecord& site,
                                                  const models::MediaItem& item,
                                                  const models::RemoteMediaItem& answer)
{
    fs::path mirror;
    {
        auto guard = AMBREL_TRY(state.db.lock());
        const fs::path desired = files::trash_media_local_path(site.local_root, answer.relative_path);
        mirror = AMBREL_TRY(available_site_path(guard.conn(), site, desired, item.id, std::nullopt));
    }
    // Downloaded beside the mirror path and put there only whole and, when WordPress reported a
    // hash, matching it. The name was free when chosen: a file that appeared there since is kept
    // unless it holds bytes the row already knew, and the item then goes without a mirror.
    StagedFile staged(mirror);
    const auto placed = [&]() -> Result<bool> {
        std::vector<std::string> seen{AMBREL_TRY(download_url_to_path(*state.http, answer.url, staged.path(),
                                                                      answer.hash))};
        for (const auto& known : {item.local_hash, item.file_hash})
            if (known)
                seen.push_back(*known);
        return staged.place(seen);
    }();
    if (placed)
        return *placed ? std::optional<fs::path>(mirror) : std::optional<fs::path>();

    auto guard = AMBREL_TRY(state.db.lock());
    // Not one of the activity log's types: built and dropped by the store.
    AMBREL_TRY(db::insert_event(guard.conn(), site.id, item.id, "local_trash_mirror_failed", "error",
                                "Moved " + item.filename + " to WordPress Trash, but could not mirror it locally: " +
                                    placed.error(),
                                now()));
    return std::optional<fs::path>();
}

} // namespace

Result<models::MediaItem> delete_remote(AppState& state, const std::string& site_id, const std::string& media_item_id)
{
    auto [site, password, ticket, item, attachment_id] = AMBREL_TRY(guard_linked_item(state, site_id, media_item_id));
    AMBREL_TRY(check_sync_folder(state, site));

    auto answer = AMBREL_TRY(wp::trash_media(*state.http, site.url, site.username, password, attachment_id));

    std::optional<fs::path> mirror;
    if (!found_at(item.local_path) && answer.status == "trash" && !answer.url.empty())
        mirror = AMBREL_TRY(mirror_into_trash(state, site, item, answer));

    auto stored = AMBREL_TRY(save_remote_result(state, site, item, std::move(answer), std::move(mirror)));
    AMBREL_TRY(record_media_event(state, site.id, stored, "remote_trashed", "Moved " + stored.filename + " to trash"));
    return stored;
}

Result<models::MediaItem> restore_remote(AppState& state, const std::string& site_id,
                                         const std::string& media_item_id)
{
    auto [site, password, ticket, item, attachment_id] = AMBREL_TRY(guard_linked_item(state, site_id, media_item_id));
    AMBREL_TRY(check_sync_folder(state, site));

    auto answer = AMBREL_TRY(wp::restore_media(*state.http, site.url, site.username, password, attachment_id));

    std::optional<fs::path> target;
    if (item.local_path) {
        {
            auto guard = AMBREL_TRY(state.db.lock());
            const fs::path desired = files::media_local_path(site.local_root, answer.relative_path);
            target = AMBREL_TRY(available_site_path(guard.conn(), site, desired, item.id, item.local_path));
        }
        const fs::path current(*item.local_path);
        if (!files::same_components(*target, current) && files::something_at(current))
            AMBREL_TRY(files::place_file_in_sync_root(current, *target, site.local_root));
    }

    auto stored = AMBREL_TRY(save_remote_result(state, site, item, std::move(answer), std::move(target)));
    AMBREL_TRY(record_media_event(state, site.id, stored, "remote_restored",
                                  "Restored " + stored.filename + " from trash"));
    return stored;
}

Status delete_permanently_remote(AppState& state, const std::string& site_id, const std::string& media_item_id)
{
    // Decided from the row as it stands once no upload, replacement or trash of it runs.
    auto [site, password, ticket, item, attachment_id] = AMBREL_TRY(guard_linked_item(state, site_id, media_item_id));
    if (item.sync_status != "trashed")
        return fail("Only trashed WordPress attachments can be deleted permanently.");
    AMBREL_TRY(check_sync_folder(state, site));

    const auto answer =
        AMBREL_TRY(wp::permanently_delete_media(*state.http, site.url, site.username, password, attachment_id));
    if (!answer.deleted)
        return fail("WordPress did not confirm permanent delete.");

    if (item.local_path)
        AMBREL_TRY(remove_local_file_in_site(site, *item.local_path));

    auto guard = AMBREL_TRY(state.db.lock());
    AMBREL_TRY(db::delete_media(guard.conn(), site.id, item.id));
    AMBREL_TRY(db::insert_event(guard.conn(), site.id, item.id, "remote_permanently_deleted", "success",
                                "Permanently deleted " + item.filename, now()));
    return {};
}

} // namespace ambrel::commands
