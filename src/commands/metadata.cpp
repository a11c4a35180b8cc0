/*
 * Runs one metadata edit as a chain in which the first failing step ends the command, with
 * WordPress changed before the local row.
 */
#include "commands/metadata.hpp"

#include "commands/common.hpp"
#include "commands/linked.hpp"
#include "commands/merge.hpp"
#include "wp/client.hpp"

namespace ambrel::commands {

Result<models::MediaItem> update_metadata(AppState& state, const std::string& site_id,
                                          const std::string& media_item_id, const models::MetadataInput& metadata)
{
    auto [site, password, item] = AMBREL_TRY(site_password_item(state, site_id, media_item_id));
    const auto attachment_id = AMBREL_TRY(linked_attachment_id(item));

    auto answer =
        AMBREL_TRY(wp::update_metadata(*state.http, site.url, site.username, password, attachment_id, metadata));
    // Without a path override the merge starts from the row's own path, and a "trash" status in
    // the answer still moves the file.
    auto stored = AMBREL_TRY(save_remote_result(state, site, item, std::move(answer), std::nullopt));
    // The lock is taken anew here, so a failure reports an error although WordPress and the row
    // already hold the new texts.
    AMBREL_TRY(record_media_event(state, site.id, stored, "metadata_updated",
                                  "Updated metadata for " + stored.filename));
    return stored;
}

} // namespace ambrel::commands
