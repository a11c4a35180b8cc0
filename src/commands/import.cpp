/*
 * Brings files into a site's sync folder one after another: it gathers sorted candidates, gives
 * each a free target path, places it there, then builds and stores its row. The database lock is
 * taken only for the short reads and writes of rows, not while a file is placed or hashed. A
 * failure ends the run with its error and undoes nothing for the files handled before it.
 */
#include "commands/import.hpp"

#include <algorithm>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "commands/common.hpp"
#include "commands/local_item.hpp"
#include "commands/scan.hpp"
#include "commands/sites.hpp"
#include "commands/sync_folder.hpp"
#include "db/events.hpp"
#include "db/media.hpp"
#include "db/sites.hpp"
#include "files/moving.hpp"
#include "files/paths.hpp"

namespace ambrel::commands {

namespace fs = std::filesystem;

namespace {

constexpr const char* kNothingToImport = "No importable media files were found.";

// The source's file name, or "media-file" when it is not UTF-8 or blank.
std::string import_name(const fs::path& source)
{
    std::string name = source.filename().native();
    if (!files::is_valid_utf8(name) || trim_white_space(name).empty())
        return files::kFallbackName;
    return name;
}

Result<std::optional<models::MediaItem>> row_at(AppState& state, const std::string& site_id, const std::string& text)
{
    auto guard = AMBREL_TRY(state.db.lock());
    return db::find_media_by_local_path(guard.conn(), site_id, text);
}

} // namespace

std::vector<fs::path> import_candidates(const std::vector<std::string>& paths)
{
    std::vector<fs::path> found;
    for (const auto& text : paths) {
        const fs::path path(text);
        // With an error code a path that cannot be examined counts as no folder instead of
        // throwing; anything that is neither a folder nor a media candidate is dropped silently.
        std::error_code ec;
        if (fs::is_directory(path, ec)) {
            auto below = media_candidates_below(path);
            std::ranges::move(below, std::back_inserter(found));
        } else if (files::is_media_candidate(path)) {
            found.push_back(path);
        }
    }
    // Comparing part by part puts a/z.jpg before a-b/c.jpg, because "a" is a prefix of "a-b"; as
    // plain text the order would turn round, '-' being smaller than '/'.
    auto less = [](const fs::path& a, const fs::path& b) {
        return std::ranges::lexicographical_compare(files::path_components(a.native()),
                                                    files::path_components(b.native()));
    };
    std::ranges::stable_sort(found, less);
    // unique drops only neighbours, so it relies on the sort above using the same parts. A folder
    // given together with a file inside it yields that file twice, and one entry stays.
    auto duplicates = std::ranges::unique(found, [](const fs::path& a, const fs::path& b) {
        return std::ranges::equal(files::path_components(a.native()), files::path_components(b.native()));
    });
    found.erase(duplicates.begin(), duplicates.end());
    return found;
}

Result<std::vector<models::MediaItem>> import_files(AppState& state, const std::string& site_id,
                                                    const std::vector<std::string>& paths)
{
    std::vector<models::MediaItem> imported;
    if (paths.empty())
        return imported;
    // The lambda ends the lock with the read, and the outer AMBREL_TRY passes its failure on.
    const models::SiteRecord site = AMBREL_TRY([&]() -> Result<models::SiteRecord> {
        auto guard = AMBREL_TRY(state.db.lock());
        return db::get_site(guard.conn(), site_id);
    }());
    AMBREL_TRY(check_sync_folder(state, site));
    const fs::path root(site.local_root);

    const std::vector<fs::path> candidates = import_candidates(paths);
    if (candidates.empty())
        return fail(kNothingToImport);

    for (const fs::path& source : candidates) {
        const std::string source_text = files::path_to_string(source);
        // Read before the file is placed, because the row's id goes into the choice of the target
        // path; an untracked file passes none.
        const std::optional<models::MediaItem> source_row = AMBREL_TRY(row_at(state, site.id, source_text));
        const std::string name = import_name(source);

        const fs::path target = AMBREL_TRY([&]() -> Result<fs::path> {
            auto guard = AMBREL_TRY(state.db.lock());
            const std::optional<std::string> own_id =
                source_row ? std::optional<std::string>(source_row->id) : std::nullopt;
            return available_site_path(guard.conn(), site, files::media_local_path(site.local_root, name), own_id,
                                       source_text);
        }());

        AMBREL_TRY(files::place_file_in_sync_root(source, target, root));
        const std::string relative = files::relative_upload_path(root, target).value_or(name);
        const std::string target_text = files::path_to_string(target);
        std::optional<models::MediaItem> target_row = AMBREL_TRY(row_at(state, site.id, target_text));
        // A row already at the target is refreshed under its old id and logs no event; only a new
        // row does.
        const bool is_new = !target_row;
        models::MediaItem item = AMBREL_TRY(media_item_from_local(site, target, relative, std::move(target_row)));

        {
            auto guard = AMBREL_TRY(state.db.lock());
            AMBREL_TRY(db::upsert_media(guard.conn(), item));
            if (is_new)
                AMBREL_TRY(db::insert_event(guard.conn(), site.id, item.id, "local_media_added", "success",
                                            "Added " + item.filename + " locally", now()));
        }
        imported.push_back(std::move(item));
    }
    return imported;
}

} // namespace ambrel::commands
