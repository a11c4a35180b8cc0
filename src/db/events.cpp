/*
 * Writes and reads the activity log in sync_events. An insert builds the event first and touches
 * the table only for a logged type, so the caller gets an event back either way. Listing
 * normalises its arguments, counts the matching rows, pulls the requested page into that range and
 * then fetches it. Count and fetch share one filter text and one binding helper, so the total and
 * the rows follow the same rule. Fetched rows become events through event_from_row, which looks
 * columns up by name.
 */
#include "db/events.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <string_view>

#include "models/ids.hpp"

namespace ambrel::db {

namespace {

// The fourteen logged event types; no other type is ever stored.
constexpr std::array<std::string_view, 14> kLoggedTypes{
    "local_media_added",     "local_replaced",         "remote_media_added",         "remote_replaced",
    "uploaded",              "local_media_removed",    "local_delete_detected",      "local_copy_deleted",
    "remote_trashed",        "remote_trashed_detected", "remote_restored",           "remote_restored_detected",
    "remote_permanently_deleted", "remote_permanent_delete_detected",
};

// The filter shared by the count and the page. Its text is fixed: the site id, the search text
// and the two filter words reach it only as the parameters ?1 to ?4.
constexpr const char* kFilter =
    "site_id = ?1 "
    "AND event_type IN ('local_media_added', 'local_replaced', 'remote_media_added', 'remote_replaced', "
    "'uploaded', 'local_media_removed', 'local_delete_detected', 'local_copy_deleted', 'remote_trashed', "
    "'remote_trashed_detected', 'remote_restored', 'remote_restored_detected', 'remote_permanently_deleted', "
    "'remote_permanent_delete_detected') "
    "AND ("
    "?2 = '' "
    "OR lower(event_type) LIKE '%' || lower(?2) || '%' "
    "OR lower(COALESCE(message, '')) LIKE '%' || lower(?2) || '%'"
    ") "
    "AND ("
    "?3 = 'all' "
    "OR (?3 = 'local' AND event_type IN ('local_media_added', 'local_replaced', 'local_media_removed', "
    "'local_delete_detected', 'local_copy_deleted')) "
    "OR (?3 = 'remote' AND event_type IN ('remote_media_added', 'remote_replaced', 'remote_trashed', "
    "'remote_trashed_detected', 'remote_restored', 'remote_restored_detected', 'remote_permanently_deleted', "
    "'remote_permanent_delete_detected')) "
    "OR (?3 = 'sync' AND event_type IN ('uploaded'))"
    ") "
    "AND ("
    "?4 = 'all' "
    "OR (?4 = 'added' AND event_type IN ('local_media_added', 'remote_media_added')) "
    "OR (?4 = 'uploaded' AND event_type IN ('uploaded')) "
    "OR (?4 = 'replaced' AND event_type IN ('local_replaced', 'remote_replaced')) "
    "OR (?4 = 'trashed' AND event_type IN ('remote_trashed', 'remote_trashed_detected')) "
    "OR (?4 = 'restored' AND event_type IN ('remote_restored', 'remote_restored_detected')) "
    "OR (?4 = 'deleted' AND event_type IN ('local_media_removed', 'local_delete_detected', 'local_copy_deleted', "
    "'remote_permanently_deleted', 'remote_permanent_delete_detected'))"
    ")";

// The comparison is exact, case included, so "Local" does not match "local".
bool is_one_of(const std::string& word, std::initializer_list<std::string_view> allowed)
{
    return std::find(allowed.begin(), allowed.end(), word) != allowed.end();
}

// Decodes the UTF-8 code point starting at `pos`; an invalid byte counts as itself (not white space).
char32_t decode_at(const std::string& text, std::size_t pos, std::size_t& length)
{
    const auto c = static_cast<unsigned char>(text[pos]);
    // The lead byte's high bits give the sequence length: 0xC3 >> 5 is 0x6, so two bytes; 0xE2 >>
    // 4 is 0xE, so three. A continuation byte such as 0x80 matches no pattern and is taken alone.
    std::size_t need = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    // A sequence cut off by the end of the text is read as one byte, which keeps the loop below
    // inside the string.
    if (pos + need > text.size())
        need = 1;
    length = need;
    if (need == 1)
        return c;
    // The mask keeps the lead byte's payload bits: 0x1F, 0x0F or 0x07 for two, three or four
    // bytes. For E3 80 80 it leaves 3, and two shifts by six give 0x3000, the ideographic space.
    char32_t cp = c & (0x7F >> need);
    for (std::size_t i = 1; i < need; ++i)
        cp = (cp << 6) | (static_cast<unsigned char>(text[pos + i]) & 0x3F);
    return cp;
}

bool is_unicode_white_space(char32_t c)
{
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string trim_white_space(const std::string& text)
{
    // Code points are walked from the front; the end of the kept text moves past every
    // code point that is not white space.
    std::size_t begin = 0, end = 0, pos = 0;
    bool started = false;
    while (pos < text.size()) {
        std::size_t length = 1;
        const char32_t cp = decode_at(text, pos, length);
        if (!is_unicode_white_space(cp)) {
            if (!started) {
                begin = pos;
                started = true;
            }
            // Inner white space stays because a later visible code point moves the end past it.
            // For " a b " begin is 1 and end goes from 2 to 4, so three bytes are kept.
            end = pos + length;
        }
        pos += length;
    }
    // Text of white space alone becomes empty, which the filter's ?2 = '' branch treats as no
    // search.
    return started ? text.substr(begin, end - begin) : std::string();
}

// Fills ?1 to ?4 in the order kFilter numbers them; further parameters are left to the caller.
Status bind_filter(Statement& s, const std::string& site_id, const std::string& query, const std::string& source,
                   const std::string& action)
{
    AMBREL_TRY(s.bind(1, site_id));
    AMBREL_TRY(s.bind(2, query));
    AMBREL_TRY(s.bind(3, source));
    return s.bind(4, action);
}

} // namespace

Result<models::SyncEvent> insert_event(Connection& conn, const std::string& site_id,
                                       const std::optional<std::string>& media_item_id,
                                       const std::string& event_type, const std::string& status,
                                       const std::optional<std::string>& message, const std::string& created_at)
{
    models::SyncEvent event{models::new_uuid(), site_id, media_item_id, event_type, status, message, created_at};
    // An event of another type is returned with a fresh id that no row carries. The filter's SQL
    // repeats this list, so a type added to only one of the two would be stored but not listed, or
    // never stored.
    if (std::find(kLoggedTypes.begin(), kLoggedTypes.end(), event_type) == kLoggedTypes.end())
        return event;

    auto s = AMBREL_TRY(conn.prepare_cached("INSERT INTO sync_events (id, site_id, media_item_id, event_type, status, "
                                     "message, created_at) "
                                     "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)"));
    // The bindings point into the local event, not the arguments, so it must stay unchanged until
    // run() has finished. Returning it afterwards is fine, since giving the statement back does
    // not read the texts.
    AMBREL_TRY(s.bind_borrowed(1, event.id));
    AMBREL_TRY(s.bind_borrowed(2, event.site_id));
    AMBREL_TRY(s.bind_borrowed(3, event.media_item_id));
    AMBREL_TRY(s.bind_borrowed(4, event.event_type));
    AMBREL_TRY(s.bind_borrowed(5, event.status));
    AMBREL_TRY(s.bind_borrowed(6, event.message));
    AMBREL_TRY(s.bind_borrowed(7, event.created_at));
    AMBREL_TRY(s.run());
    return event;
}

Result<models::SyncEventPage> list_events(Connection& conn, const std::string& site_id, std::uint32_t page,
                                          std::uint32_t per_page, const std::string& query,
                                          const std::string& source, const std::string& action)
{
    // At least 1, because per_page divides the total below; a request for 250 gets 100.
    per_page = std::clamp<std::uint32_t>(per_page, 1, 100);
    page = std::max<std::uint32_t>(page, 1);
    const std::string search = trim_white_space(query);
    // An unknown word widens the listing to "all" instead of failing. Source and action must both
    // hold, so "sync" with "trashed" matches nothing.
    const std::string source_word = is_one_of(source, {"local", "remote", "sync"}) ? source : "all";
    const std::string action_word =
        is_one_of(action, {"added", "uploaded", "replaced", "trashed", "restored", "deleted"}) ? action : "all";

    auto count = AMBREL_TRY(conn.prepare_cached(std::string("SELECT COUNT(*) FROM sync_events WHERE ") + kFilter));
    AMBREL_TRY(bind_filter(count, site_id, search, source_word, action_word));
    // COUNT(*) yields a row even when nothing matches, so a missing row is an error and not an
    // empty log.
    if (!AMBREL_TRY(count.step()))
        return fail(kNoRows);
    const std::int64_t matching = AMBREL_TRY(count.integer_at(0));
    // The count is limited to the 32-bit range before the cast, so a larger one stops at the
    // maximum instead of wrapping.
    const auto total = static_cast<std::uint32_t>(
        std::clamp<std::int64_t>(matching, 0, std::numeric_limits<std::uint32_t>::max()));

    // Rounds up: 101 rows at 25 a page give 4 full pages and 1 more.
    std::uint32_t total_pages = total / per_page + (total % per_page != 0 ? 1 : 0);
    // An empty result still has one page; with zero, the limit below would make page 0 and the
    // offset negative.
    if (total_pages == 0)
        total_pages = 1;
    // A page past the end becomes the last one: page 9 of those 5 turns into 5, with offset 100
    // and one row.
    page = std::min(page, total_pages);
    const std::int64_t offset = (static_cast<std::int64_t>(page) - 1) * per_page;

    auto items = AMBREL_TRY(conn.prepare_cached(
        std::string("SELECT id, site_id, media_item_id, event_type, status, message, created_at "
                    "FROM sync_events WHERE ") +
        kFilter + " ORDER BY created_at DESC LIMIT ?5 OFFSET ?6"));
    AMBREL_TRY(bind_filter(items, site_id, search, source_word, action_word));
    AMBREL_TRY(items.bind(5, static_cast<std::int64_t>(per_page)));
    AMBREL_TRY(items.bind(6, offset));

    models::SyncEventPage result;
    while (AMBREL_TRY(items.step()))
        result.items.push_back(AMBREL_TRY(event_from_row(items)));
    // The page and size reported are the adjusted ones, which can differ from the request.
    result.page = page;
    result.per_page = per_page;
    result.total = total;
    result.total_pages = total_pages;
    return result;
}

// The row must stand on a result whose query names all seven columns. NULL is accepted for
// media_item_id and message only; elsewhere it is an error, which also ends a listing in progress.
Result<models::SyncEvent> event_from_row(const Statement& row)
{
    models::SyncEvent event;
    event.id = AMBREL_TRY(row.text("id"));
    event.site_id = AMBREL_TRY(row.text("site_id"));
    event.media_item_id = AMBREL_TRY(row.optional_text("media_item_id"));
    event.event_type = AMBREL_TRY(row.text("event_type"));
    event.status = AMBREL_TRY(row.text("status"));
    event.message = AMBREL_TRY(row.optional_text("message"));
    event.created_at = AMBREL_TRY(row.text("created_at"));
    return event;
}

} // namespace ambrel::db
