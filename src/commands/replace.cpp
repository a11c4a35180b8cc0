#include "commands/replace.hpp"

#include <system_error>

#include "commands/common.hpp"
#include "commands/download.hpp"
#include "commands/linked.hpp"
#include "commands/merge.hpp"
#include "commands/replacement.hpp"
#include "commands/scaled_originals.hpp"
#include "db/media.hpp"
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

Status download_replacement_to_local(AppState& state, const models::SiteRecord& site, const std::string& password,
                                     const models::RemoteMediaItem& answer, const fs::path& upload_path,
                                     const fs::path& target)
{
    // Each fetch lands at the target only whole and matching the reported hash, so a failed
    // one leaves the target as it was and the next way is tried.
    if (download_wordpress_attachment_to_path(*state.http, site, password, answer.id, target, answer.hash))
        return {};
    if (const auto url = cache_busted_url(answer.url, answer.hash)) {
        if (download_url_to_path(*state.http, *url, target, answer.hash))
            return {};
    }
    return place_replacement_file(upload_path, target);
}

Result<models::MediaItem> replace_remote(AppState& state, const std::string& site_id,
                                         const std::string& media_item_id, const std::string& replacement_path,
                                         bool allow_conversion)
{
    auto [site, password, item] = AMBREL_TRY(site_password_item(state, site_id, media_item_id));
    const auto attachment_id = AMBREL_TRY(linked_attachment_id(item));

    const fs::path replacement(replacement_path);
    PreparedFile prepared(AMBREL_TRY(prepare_replacement_upload(replacement, item.filename, allow_conversion)));
    const fs::path upload_path = prepared.path().value_or(replacement);
    // The system would read the file at the name cut at the NUL, not the one given.
    AMBREL_TRY(files::check_no_nul(upload_path));

    auto answer = AMBREL_TRY(
        wp::replace_file(*state.http, site.url, site.username, password, attachment_id, upload_path));
    // From here on WordPress holds the new file.

    fs::path target;
    {
        auto guard = AMBREL_TRY(state.db.lock());
        const fs::path desired = files::media_local_path(site.local_root, answer.relative_path);
        target = AMBREL_TRY(available_site_path(guard.conn(), site, desired, item.id,
                                                files::path_to_string(upload_path)));
    }

    ReplacementSourceCleanup plan;
    if (!same_path(replacement_path, files::path_to_string(target)))
        plan = AMBREL_TRY(replacement_source_cleanup(state, site, item, replacement));

    AMBREL_TRY(download_replacement_to_local(state, site, password, answer, upload_path, target));

    const std::string source = source_name(replacement);
    auto stored = AMBREL_TRY(save_remote_result(state, site, item, std::move(answer), target));
    prepared.remove();
    AMBREL_TRY(apply_replacement_source_cleanup(state, site, replacement, plan));
    AMBREL_TRY(cleanup_scaled_original_sibling(state, site, stored));
    AMBREL_TRY(record_media_event(state, site.id, stored, "local_replaced",
                                  "Replaced " + stored.filename + " using " + source));
    return stored;
}

} // namespace ambrel::commands
