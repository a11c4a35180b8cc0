#pragma once
// Replacing the file of an existing WordPress attachment from a local file: the attachment
// keeps its id and name. The file is prepared under the attachment's extension, sent to the
// plugin, the server's new copy is brought into the sync folder, and what the replacement
// leaves behind (the temporary file, a consumed source file and its unlinked row, an unscaled
// original) is cleaned up.

#include <filesystem>
#include <optional>
#include <string>

#include "models/plugin.hpp"
#include "models/records.hpp"
#include "models/result.hpp"
#include "state/app_state.hpp"

namespace ambrel::commands {

// What to remove once the replaced item is stored: the file at the replacement path, and
// the row of a local-only item whose file it was.
struct ReplacementSourceCleanup {
    bool delete_file = false;
    std::optional<std::string> delete_row_id;
    bool operator==(const ReplacementSourceCleanup&) const = default;
};

// Decided before the new file is brought in. A replacement outside the sync folder is kept;
// inside it, an untracked file is consumed, so is a local-only item's file with its row; a
// file of a linked item (the item's own included) is kept.
Result<ReplacementSourceCleanup> replacement_source_cleanup(AppState& state, const models::SiteRecord& site,
                                                            const models::MediaItem& item,
                                                            const std::filesystem::path& replacement);

Status apply_replacement_source_cleanup(AppState& state, const models::SiteRecord& site,
                                        const std::filesystem::path& replacement,
                                        const ReplacementSourceCleanup& plan);

// Brings the server's new file to `target`: the plugin's file endpoint checked against the
// reported hash, else the media URL (cache-busted) checked the same way, else the uploaded file
// itself. A fetched file replaces the target only whole and matching.
Status download_replacement_to_local(AppState& state, const models::SiteRecord& site, const std::string& password,
                                     const models::RemoteMediaItem& answer,
                                     const std::filesystem::path& upload_path, const std::filesystem::path& target);

// IPC `replace_remote`: answers the stored item.
Result<models::MediaItem> replace_remote(AppState& state, const std::string& site_id,
                                         const std::string& media_item_id, const std::string& replacement_path,
                                         bool allow_conversion);

// `replace_remote` as the page calls it: an absent allowConversion counts as false.
inline Result<models::MediaItem> replace_remote_command(AppState& state, const std::string& site_id,
                                                        const std::string& media_item_id,
                                                        const std::string& replacement_path,
                                                        std::optional<bool> allow_conversion)
{
    return replace_remote(state, site_id, media_item_id, replacement_path, allow_conversion.value_or(false));
}

} // namespace ambrel::commands
