#include "commands/listing.hpp"

#include "db/events.hpp"
#include "db/media.hpp"

namespace ambrel::commands {

Result<std::vector<models::MediaItem>> list_media(AppState& state, const std::string& site_id)
{
    auto guard = AMBREL_TRY(state.db.lock());
    return db::list_media(guard.conn(), site_id);
}

Result<models::MediaChanges> list_media_changes(AppState& state, const std::string& site_id, std::int64_t since,
                                                const std::optional<std::string>& after,
                                                std::optional<std::size_t> limit)
{
    auto guard = AMBREL_TRY(state.db.lock());
    return db::list_media_changes(guard.conn(), site_id, since, after, limit);
}

Result<MediaListAnswer> list_media_answer(AppState& state, const std::string& site_id,
                                          std::optional<std::int64_t> since, std::optional<std::string> after,
                                          std::optional<std::uint32_t> limit)
{
    if (!since && !after && !limit)
        return MediaListAnswer(AMBREL_TRY(list_media(state, site_id)));
    std::optional<std::size_t> rows;
    if (limit && *limit > 0)
        rows = *limit;
    return MediaListAnswer(AMBREL_TRY(list_media_changes(state, site_id, since.value_or(0), after, rows)));
}

Result<models::SyncEventPage> list_events(AppState& state, const std::string& site_id,
                                          std::optional<std::uint32_t> page, std::optional<std::uint32_t> per_page,
                                          std::optional<std::string> query, std::optional<std::string> source,
                                          std::optional<std::string> action)
{
    auto guard = AMBREL_TRY(state.db.lock());
    // Given values pass unchanged; clamping and normalising are the store's.
    return db::list_events(guard.conn(), site_id, page.value_or(1), per_page.value_or(25), query.value_or(""),
                           source.value_or("all"), action.value_or("all"));
}

} // namespace ambrel::commands
