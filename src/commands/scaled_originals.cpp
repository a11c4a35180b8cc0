/*
 * Takes the plain-named file beside a "-scaled" image out of the sync folder, unless its row has a
 * claim to it. The sibling's path is derived from the name alone; then, under the database lock,
 * its row is looked up, an unlinked row is deleted and the file is moved to the trash folder with
 * an event. A single item comes in through the function that takes the lock, while the folder scan
 * calls the inner one under its own lock and uses the answer to decide whether the file still
 * needs a row.
 */
#include "commands/scaled_originals.hpp"

#include <string_view>
#include <system_error>

#include "db/events.hpp"
#include "db/media.hpp"
#include "files/moving.hpp"
#include "files/paths.hpp"
#include "models/ids.hpp"

namespace ambrel::commands {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kScaledSuffix = "-scaled";

// Moves the sibling into the site's "Trash" folder and names it in the activity log. Only a file
// (or a link) is moved; a failed move leaves it where it is and records nothing.
Status move_into_trash(db::Connection& conn, const models::SiteRecord& site, const models::MediaItem& scaled,
                       const fs::path& sibling)
{
    std::error_code ec;
    // The link itself is examined, not its target, so a dangling link is moved too. A missing file
    // has another type and ends here as a success.
    const fs::file_type type = fs::symlink_status(sibling, ec).type();
    if (type != fs::file_type::regular && type != fs::file_type::symlink)
        return {};
    const std::string name = files::path_to_string(sibling.filename());
    auto moved = files::move_file(sibling, files::trash_media_local_path(site.local_root, name));
    // An error and a move that reports no new path are treated alike, so the log never names a
    // move that did not happen.
    if (!moved || !*moved)
        return {};
    // The name in the trash is read from the move's result, as it may differ from the file's own.
    const std::string message = name + " was moved to " + files::kTrashFolder + "/" +
                                files::path_to_string((*moved)->filename()) + " as the unscaled original of " +
                                scaled.filename;
    // The event hangs on the "-scaled" item because the sibling's own row, if it had one, is
    // already deleted.
    AMBREL_TRY(db::insert_event(conn, site.id, scaled.id, "local_media_removed", "success", message, models::utc_now()));
    return {};
}

} // namespace

std::optional<std::filesystem::path> scaled_original_sibling_path(const std::filesystem::path& path)
{
    const std::string stem = path.stem().native();
    // The length test must come first: with a stem under seven bytes the subtraction below would
    // wrap around and substr would throw.
    if (stem.size() < kScaledSuffix.size() || !files::is_valid_utf8(stem))
        return std::nullopt;
    // "photo-scaled" has 12 bytes, so the last 7 are compared from position 5, and "photo" plus
    // ".jpg" becomes the sibling's name.
    if (std::string_view(stem).substr(stem.size() - kScaledSuffix.size()) != kScaledSuffix)
        return std::nullopt;
    const std::string extension = path.extension().native(); // with its leading "."
    if (extension.empty() || !files::is_valid_utf8(extension))
        return std::nullopt;
    std::string name = stem.substr(0, stem.size() - kScaledSuffix.size()) + extension;
    return path.parent_path() / name;
}

Result<bool> cleanup_unlinked_scaled_original_sibling(db::Connection& conn, const models::SiteRecord& site,
                                                      const models::MediaItem& scaled,
                                                      const std::string& sibling_text,
                                                      const std::filesystem::path& sibling)
{
    const std::string& site_id = site.id;
    auto row = AMBREL_TRY(db::find_media_by_local_path(conn, site_id, sibling_text));
    if (row) {
        // The plain name can belong to an attachment of its own, so this is checked before
        // anything is deleted.
        if (row->wp_attachment_id)
            return false;
        // A copy whose attachment was deleted in WordPress waits for the user's decision; removing
        // it here would delete it without a question or an event.
        if (row->sync_status == "deleted_on_remote")
            return false;
        AMBREL_TRY(db::delete_media(conn, site_id, row->id));
    }
    AMBREL_TRY(move_into_trash(conn, site, scaled, sibling));
    // True speaks for the row, not the file: it is also the answer when there was no row, no file,
    // or the move failed.
    return true;
}

Status cleanup_scaled_original_sibling(AppState& state, const models::SiteRecord& site,
                                       const models::MediaItem& item)
{
    if (!item.local_path)
        return {};
    auto sibling = scaled_original_sibling_path(*item.local_path);
    if (!sibling)
        return {};
    const std::string text = files::path_to_string(*sibling);
    // Held through lookup, deletion and move, so no other holder of the lock can link the row in
    // between.
    auto guard = AMBREL_TRY(state.db.lock());
    AMBREL_TRY(cleanup_unlinked_scaled_original_sibling(guard.conn(), site, item, text, *sibling));
    return {};
}

} // namespace ambrel::commands
