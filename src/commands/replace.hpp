#pragma once
// Replacing the file of an existing WordPress attachment from a local file: the attachment
// keeps its id and name. The file is prepared under the attachment's extension, sent to the
// plugin, the server's new copy is brought into the sync folder, and what the replacement
// leaves behind (the temporary file, a consumed source file and its unlinked row, an unscaled
// original) is cleaned up.
//
// A replacement holds the item's guard (item_guard.hpp) for its whole run and works from the
// row as it stands once it has it. It writes over the item's file only while that file holds
// what the row last saw there (or the very bytes sent from it); a file the user changed
// meanwhile stays, and the item is worked out afresh from it.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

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
// itself. The new file is staged beside the target and put there only whole, and only when
// nothing lies at the target or what lies there hashes to one of `seen` (see
// StagedFile::place). Answers the hash of the new file once the target holds it, none when the
// target kept what lay there.
Result<std::optional<std::string>> download_replacement_to_local(AppState& state, const models::SiteRecord& site,
                                                                 const std::string& password,
                                                                 const models::RemoteMediaItem& answer,
                                                                 const std::filesystem::path& upload_path,
                                                                 const std::filesystem::path& target,
                                                                 std::vector<std::string> seen);

// IPC `replace_remote`: answers the stored item.
Result<models::MediaItem> replace_remote(AppState& state, const std::string& site_id,
                                         const std::string& media_item_id, const std::string& replacement_path,
                                         bool allow_conversion);

// The batch's replacement of one item it listed in "pending_replace": the item's own local file,
// conversion allowed. None when the row left that state, or went, while it waited for the item's
// guard, and for a row without a base, which becomes "conflict" and sends nothing; "{filename} has
// no local file path." for a row without one.
Result<std::optional<models::MediaItem>> replace_pending_item(AppState& state, const models::SiteRecord& site,
                                                              const std::string& password,
                                                              const std::string& media_item_id);

// `replace_remote` as the page calls it: an absent allowConversion counts as false.
inline Result<models::MediaItem> replace_remote_command(AppState& state, const std::string& site_id,
                                                        const std::string& media_item_id,
                                                        const std::string& replacement_path,
                                                        std::optional<bool> allow_conversion)
{
    return replace_remote(state, site_id, media_item_id, replacement_path, allow_conversion.value_or(false));
}

} // namespace ambrel::commands
