/*
 * Serialises changes to one media item through a ticket in the state's push set, then rereads the
 * row, since anything read before the wait may be stale. The ticket travels in the returned
 * struct, so the caller keeps it with the item.
 */
#include "commands/item_guard.hpp"

#include "commands/common.hpp"
#include "commands/linked.hpp"
#include "db/media.hpp"

namespace ambrel::commands {

namespace {

// The newline keeps pairs apart: "a" with "bc" and "ab" with "c" would otherwise share a key.
std::string item_key(const std::string& site_id, const std::string& media_item_id)
{
    return site_id + "\n" + media_item_id;
}

} // namespace

bool item_busy(AppState& state, const std::string& site_id, const std::string& media_item_id)
{
    return state.pushes.busy(item_key(site_id, media_item_id));
}

Result<GuardedItem> guard_item(AppState& state, const std::string& site_id, const std::string& media_item_id)
{
    auto ticket = state.pushes.acquire(item_key(site_id, media_item_id));
    auto guard = AMBREL_TRY(state.db.lock());
    auto item = db::get_media(guard.conn(), site_id, media_item_id);
    // A missing row is a normal outcome here and gives an empty item; other errors are passed on.
    if (!item && item.error() != db::kNoRows)
        return fail(std::move(item).error());
    return GuardedItem{std::move(ticket), item ? std::optional(std::move(*item)) : std::nullopt};
}

Result<GuardedLinkedItem> guard_linked_item(AppState& state, const std::string& site_id,
                                            const std::string& media_item_id)
{
    auto [site, password, item] = AMBREL_TRY(site_password_item(state, site_id, media_item_id));
    AMBREL_TRY(linked_attachment_id(item)); // refused before waiting for the item's guard
    auto guarded = AMBREL_TRY(guard_item(state, site.id, item.id));
    if (!guarded.item)
        return fail(db::kNoRows);
    // The link is checked again because it may have changed during the wait.
    const auto attachment_id = AMBREL_TRY(linked_attachment_id(*guarded.item));
    return GuardedLinkedItem{std::move(site), std::move(password), std::move(guarded.ticket),
                             std::move(*guarded.item), attachment_id};
}

} // namespace ambrel::commands
