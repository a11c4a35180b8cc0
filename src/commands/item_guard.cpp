#include "commands/item_guard.hpp"

#include "db/media.hpp"

namespace ambrel::commands {

Result<GuardedItem> guard_item(AppState& state, const std::string& site_id, const std::string& media_item_id)
{
    auto ticket = state.pushes.acquire(site_id + "\n" + media_item_id);
    auto guard = AMBREL_TRY(state.db.lock());
    auto item = db::get_media(guard.conn(), site_id, media_item_id);
    if (!item && item.error() != db::kNoRows)
        return fail(std::move(item).error());
    return GuardedItem{std::move(ticket), item ? std::optional(std::move(*item)) : std::nullopt};
}

} // namespace ambrel::commands
