#pragma once
// The read-only listing commands of a site's media and activity log.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "models/json_text.hpp"
#include "models/records.hpp"
#include "models/result.hpp"
#include "state/app_state.hpp"

namespace ambrel::commands {

Result<std::vector<models::MediaItem>> list_media(AppState& state, const std::string& site_id);

// A command's answer about a site's media: the whole list, or what changed since the counter the
// page holds.
using MediaListAnswer = std::variant<std::vector<models::MediaItem>, models::MediaChanges>;

// The rows answered at once by a command asked for changes; the page reads any further part
// with list_media from the answer's `next`.
inline constexpr std::size_t kChangesFirstPart = 500;

// What changed since `since` (db::list_media_changes).
Result<models::MediaChanges> list_media_changes(AppState& state, const std::string& site_id, std::int64_t since,
                                                const std::optional<std::string>& after,
                                                std::optional<std::size_t> limit);

// list_media as the page calls it, as JSON text: the whole list as ever; with `since` (the change
// counter the page holds, 0 for none) only what changed since, from the place `after`, at most
// `limit` rows, the rows as arrays of values when `row_values` (db::RowForm::values). The same
// question asked again before the store's change counter moves is answered with the text kept
// from the first time, reading no row; a part asked from a place as values has the part after it
// read and kept in the background meanwhile, for the page to find when it asks.
Result<models::JsonText> list_media_answer(AppState& state, const std::string& site_id,
                                          std::optional<std::int64_t> since, std::optional<std::string> after,
                                          std::optional<std::uint32_t> limit, std::optional<bool> row_values);

// A command whose work (`run`) answers nothing, answering the site's whole list read after it, or
// only what changed since `since` when the page gives its counter.
template <class Run>
auto answering_changes_after(Run run)
{
    return [run](AppState& state, const std::string& site_id,
                 std::optional<std::int64_t> since) -> Result<MediaListAnswer> {
        AMBREL_TRY(run(state, site_id));
        if (!since)
            return MediaListAnswer(AMBREL_TRY(list_media(state, site_id)));
        return MediaListAnswer(AMBREL_TRY(list_media_changes(state, site_id, *since, std::nullopt, kChangesFirstPart)));
    };
}

Result<models::SyncEventPage> list_events(AppState& state, const std::string& site_id,
                                          std::optional<std::uint32_t> page, std::optional<std::uint32_t> per_page,
                                          std::optional<std::string> query, std::optional<std::string> source,
                                          std::optional<std::string> action);

} // namespace ambrel::commands
