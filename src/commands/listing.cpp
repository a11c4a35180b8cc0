#include "commands/listing.hpp"

#include "db/events.hpp"
#include "db/media.hpp"

namespace ambrel::commands {

Result<std::vector<models::MediaItem>> list_media(AppState& state, const std::string& site_id)
{
    auto guard = AMBREL_TRY(state.db.lock());
    return db::list_media(guard.conn(), site_id);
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
