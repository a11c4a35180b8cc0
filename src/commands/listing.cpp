#include "commands/listing.hpp"

#include "db/events.hpp"
#include "db/media.hpp"

#include <sqlite3.h>

#include <nlohmann/json.hpp>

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

namespace {

// The text of list_media's answer to a question, kept or read (list_media_answer).
Result<std::string> answer_text(AppState& state, const std::string& site_id, std::optional<std::int64_t> since,
                                const std::optional<std::string>& after, std::optional<std::uint32_t> limit,
                                bool values)
{
    auto guard = AMBREL_TRY(state.db.lock());
    auto& conn = guard.conn();
    // Inside a transaction the counter may still go back with a rollback: nothing read there is kept.
    const bool settled = sqlite3_get_autocommit(conn.handle()) != 0;
    const std::int64_t counter = AMBREL_TRY(db::media_change_counter(conn));
    std::string key = site_id;
    key += '\n';
    if (since || after || limit) {
        key += std::to_string(since.value_or(0)) + '\n' + std::to_string(limit.value_or(0)) + (values ? "v" : "") + '\n';
        key += after.value_or("");
    }
    if (settled)
        if (auto kept = state.answers.find(counter, key))
            return std::move(*kept);

    std::string text;
    if (!since && !after && !limit) {
        text = AMBREL_TRY(db::list_media_json(conn, site_id));
    } else {
        std::optional<std::size_t> rows;
        if (limit && *limit > 0)
            rows = *limit;
        text = AMBREL_TRY(db::list_media_changes_json(conn, site_id, since.value_or(0), after, rows,
                                                      values ? db::RowForm::values : db::RowForm::records));
    }
    if (settled)
        state.answers.keep(counter, key, text);
    return text;
}

// Where the part after the one answered as values begins: its `next`, which stands before the
// members' names (a quote inside a text is escaped, so `,"columns":` is the member itself).
std::optional<std::string> next_place(const std::string& text)
{
    constexpr std::string_view member = R"(,"next":)";
    const auto at = text.find(member);
    const auto end = text.find(R"(,"columns":)");
    if (at == std::string::npos || end == std::string::npos || end < at)
        return std::nullopt;
    const auto next = nlohmann::json::parse(text.substr(at + member.size(), end - at - member.size()), nullptr, false);
    if (!next.is_string())
        return std::nullopt;
    return next.get<std::string>();
}

} // namespace

Result<models::JsonText> list_media_answer(AppState& state, const std::string& site_id,
                                           std::optional<std::int64_t> since, std::optional<std::string> after,
                                           std::optional<std::uint32_t> limit, std::optional<bool> row_values)
{
    // Only the answer of changes has the form of value rows.
    const bool values = row_values.value_or(false) && (since || after || limit);
    std::string text = AMBREL_TRY(answer_text(state, site_id, since, after, limit, values));
    // A page reading a list part after part asks for the next as soon as this one arrives: the
    // next part is read meanwhile and kept, so that the store is read while the page takes in
    // this part rather than after it asks. One part ahead only, and only for a part that follows
    // another (the page's first part has a size of its own).
    if (values && after && limit)
        if (auto next = next_place(text))
            state.background.start([&state, site_id, since, next = std::move(*next), limit] {
                (void)answer_text(state, site_id, since, next, limit, true);
            });
    return models::JsonText{std::move(text)};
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
