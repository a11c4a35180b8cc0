#include "commands/scaled_originals.hpp"

#include <string_view>
#include <system_error>

#include <unistd.h>

#include "db/media.hpp"
#include "files/paths.hpp"

namespace ambrel::commands {

namespace {

constexpr std::string_view kScaledSuffix = "-scaled";

} // namespace

std::optional<std::filesystem::path> scaled_original_sibling_path(const std::filesystem::path& path)
{
    const std::string stem = path.stem().native();
    if (stem.size() < kScaledSuffix.size() || !files::is_valid_utf8(stem))
        return std::nullopt;
    if (std::string_view(stem).substr(stem.size() - kScaledSuffix.size()) != kScaledSuffix)
        return std::nullopt;
    const std::string extension = path.extension().native(); // with its leading "."
    if (extension.empty() || !files::is_valid_utf8(extension))
        return std::nullopt;
    std::string name = stem.substr(0, stem.size() - kScaledSuffix.size()) + extension;
    return path.parent_path() / name;
}

Result<bool> cleanup_unlinked_scaled_original_sibling(db::Connection& conn, const std::string& site_id,
                                                      const std::string& sibling_text,
                                                      const std::filesystem::path& sibling)
{
    auto row = AMBREL_TRY(db::find_media_by_local_path(conn, site_id, sibling_text));
    if (row) {
        if (row->wp_attachment_id)
            return false;
        // A copy whose attachment was deleted in WordPress waits for the user's decision; removing
        // it here would delete it without a question or an event.
        if (row->sync_status == "deleted_on_remote")
            return false;
        AMBREL_TRY(db::delete_media(conn, site_id, row->id));
    }
    std::error_code ec;
    if (std::filesystem::exists(sibling, ec))
        ::unlink(sibling.c_str()); // removed as a file: a folder stays, and a failure is ignored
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
    auto guard = AMBREL_TRY(state.db.lock());
    AMBREL_TRY(cleanup_unlinked_scaled_original_sibling(guard.conn(), site.id, text, *sibling));
    return {};
}

} // namespace ambrel::commands
