#include "db/media.hpp"

#include "models/ids.hpp"
#include "models/json_text.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <string_view>
#include <utility>

namespace ambrel::db {

namespace {

constexpr std::string_view kMediaColumns =
    "id, site_id, wp_attachment_id, local_path, remote_path, remote_url, thumbnail_url, filename, mime_type, "
    "file_hash, local_hash, remote_hash, ignored_local_hash, ignored_remote_hash, ignored_status, ignored_at, "
    "filesize, local_modified_at, remote_modified_at, last_synced_at, sync_status, conflict_state, alt_text, "
    "caption, description, width, height, created_at, updated_at";

constexpr std::string_view kMediaValues =
    "?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, "
    "?21, ?22, ?23, ?24, ?25, ?26, ?27, ?28, ?29";

// Every column but id, site_id and created_at, which keep their stored values.
constexpr std::string_view kMediaUpdates =
    "wp_attachment_id = excluded.wp_attachment_id, "
    "local_path = excluded.local_path, "
    "remote_path = excluded.remote_path, "
    "remote_url = excluded.remote_url, "
    "thumbnail_url = excluded.thumbnail_url, "
    "filename = excluded.filename, "
    "mime_type = excluded.mime_type, "
    "file_hash = excluded.file_hash, "
    "local_hash = excluded.local_hash, "
    "remote_hash = excluded.remote_hash, "
    "ignored_local_hash = excluded.ignored_local_hash, "
    "ignored_remote_hash = excluded.ignored_remote_hash, "
    "ignored_status = excluded.ignored_status, "
    "ignored_at = excluded.ignored_at, "
    "filesize = excluded.filesize, "
    "local_modified_at = excluded.local_modified_at, "
    "remote_modified_at = excluded.remote_modified_at, "
    "last_synced_at = excluded.last_synced_at, "
    "sync_status = excluded.sync_status, "
    "conflict_state = excluded.conflict_state, "
    "alt_text = excluded.alt_text, "
    "caption = excluded.caption, "
    "description = excluded.description, "
    "width = excluded.width, "
    "height = excluded.height, "
    "updated_at = excluded.updated_at";

constexpr std::array<std::string_view, 4> kStampColumns = {"local_stat_size", "local_stat_mtime_ns",
                                                           "local_stat_ctime_ns", "local_stat_inode"};

std::string upsert_text(bool with_stamp)
{
    std::string columns(kMediaColumns), values(kMediaValues), updates(kMediaUpdates);
    for (std::size_t i = 0; i < kStampColumns.size(); ++i) {
        const std::string column(kStampColumns[i]);
        if (with_stamp) {
            columns += ", " + column;
            values += ", ?" + std::to_string(30 + i);
            updates += ", " + column + " = excluded." + column;
        } else {
            // A stamp describes the file the stored local hash was read from: a write that moves
            // the row to another path or hash forgets it (CASE without ELSE gives NULL).
            updates += ", " + column + " = CASE WHEN local_path IS excluded.local_path AND local_hash IS "
                       "excluded.local_hash THEN " + column + " END";
        }
    }
    // A refresh's certificate speaks of the row as it found it: any write of the row forgets it.
    updates += ", refresh_cert = NULL";
    // A missing mark speaks of the attachment the row was linked to: a write that links the row
    // to another one, or to none, forgets it.
    updates += ", remote_missing_since = CASE WHEN wp_attachment_id IS excluded.wp_attachment_id THEN "
               "remote_missing_since END";
    // The row carries the change counter's value of this write (?34, see CounterWrite): a new
    // row always, a stored one only when a value its record shows changes. Stamps, marks and
    // change_seq itself are not the record's values.
    std::string differs;
    std::string_view assignments = kMediaUpdates;
    while (!assignments.empty()) {
        const std::string_view column = assignments.substr(0, assignments.find(' '));
        differs += (differs.empty() ? "" : " OR ") + std::string(column) + " IS NOT excluded." + std::string(column);
        const auto comma = assignments.find(", ");
        assignments = comma == std::string_view::npos ? std::string_view() : assignments.substr(comma + 2);
    }
    columns += ", change_seq, inserted_seq";
    values += ", ?34, ?34"; // inserted_seq is never updated
    updates += ", change_seq = CASE WHEN " + differs + " THEN excluded.change_seq ELSE change_seq END";
    return "INSERT INTO media_items (" + columns + ") VALUES (" + values + ") ON CONFLICT(id) DO UPDATE SET " +
           updates;
}

constexpr int kChangeValueParameter = 34;

// The counter as stored.
Result<std::int64_t> stored_counter(Connection& conn)
{
    auto counter = AMBREL_TRY(conn.prepare_cached("SELECT value FROM media_change_counter WHERE id = 1"));
    if (!AMBREL_TRY(counter.step()))
        return std::int64_t{0};
    return counter.integer_at(0);
}

// A write of media rows under the store's change counter. All the changes of one transaction
// carry one value: the first moves the counter to the next value, the later ones take the same.
// A change outside any transaction gets one of its own, so that the row and the counter move
// together, as one statement would.
class CounterWrite {
public:
    static Result<CounterWrite> begin(Connection& conn)
    {
        CounterWrite write(conn);
        if (!conn.in_transaction()) {
            AMBREL_TRY(conn.execute_batch("BEGIN IMMEDIATE"));
            write.own_ = true;
        }
        return write;
    }
    CounterWrite(CounterWrite&& other) noexcept : conn_(other.conn_), own_(std::exchange(other.own_, false)) {}
    CounterWrite& operator=(CounterWrite&&) = delete;
    ~CounterWrite()
    {
        if (own_)
            (void)conn_.execute_batch("ROLLBACK");
    }

    // The value a change made now carries.
    Result<std::int64_t> value()
    {
        if (const auto taken = conn_.change_value())
            return *taken;
        return AMBREL_TRY(stored_counter(conn_)) + 1;
    }
    // A change was made with `value`: the counter moves to it, once per transaction.
    Status changed(std::int64_t value)
    {
        if (conn_.change_value() == value)
            return {};
        auto move = AMBREL_TRY(conn_.prepare_cached("UPDATE media_change_counter SET value = ?1 WHERE id = 1"));
        AMBREL_TRY(move.bind(1, value));
        AMBREL_TRY(move.run());
        conn_.set_change_value(value);
        return {};
    }
    // The same when the row with this id now carries `value`.
    Status changed_if_row_took(std::int64_t value, const std::string& id)
    {
        if (conn_.change_value() == value)
            return {};
        auto move = AMBREL_TRY(conn_.prepare_cached(
            "UPDATE media_change_counter SET value = ?1 WHERE id = 1 "
            "AND EXISTS (SELECT 1 FROM media_items WHERE id = ?2 AND change_seq = ?1)"));
        AMBREL_TRY(move.bind(1, value));
        AMBREL_TRY(move.bind_borrowed(2, id));
        AMBREL_TRY(move.run());
        if (conn_.changes() > 0)
            conn_.set_change_value(value);
        return {};
    }
    // Commits the transaction of its own, if it opened one.
    Status finish()
    {
        if (!std::exchange(own_, false))
            return {};
        auto committed = conn_.execute_batch("COMMIT");
        if (!committed) // a refused COMMIT (busy) leaves the transaction open: end it
            (void)conn_.execute_batch("ROLLBACK");
        return committed;
    }

private:
    explicit CounterWrite(Connection& conn) : conn_(conn) {}
    Connection& conn_;
    bool own_ = false;
};



// The listing's order: the rank of the state (conflicts, errors, uploads, replacements,
// downloads, then the rest), the name ignoring ASCII case, and the id, which orders names that
// differ only in case. list_rank and list_name are the columns that give the first two.
constexpr std::string_view kListOrder = "list_rank, list_name, id";

std::int64_t list_rank(const std::string& sync_status)
{
    static constexpr std::array<std::string_view, 5> ranked = {"conflict", "error", "pending_upload",
                                                               "pending_replace", "pending_download"};
    for (std::size_t i = 0; i < ranked.size(); ++i)
        if (sync_status == ranked[i])
            return static_cast<std::int64_t>(i);
    return static_cast<std::int64_t>(ranked.size());
}

// A place in the listing, as the reader gets it and gives it back: "{rank}:{id length}:{id}{filename}".
struct ListPlace {
    std::int64_t rank = -1;
    std::string id;
    std::string filename;
};

std::optional<ListPlace> read_place(std::string_view text)
{
    const auto number = [&text]() -> std::optional<std::int64_t> {
        const auto colon = text.find(':');
        if (colon == std::string_view::npos || colon == 0 || colon > 9)
            return std::nullopt;
        std::int64_t value = 0;
        for (const char c : text.substr(0, colon)) {
            if (c < '0' || c > '9')
                return std::nullopt;
            value = value * 10 + (c - '0');
        }
        text.remove_prefix(colon + 1);
        return value;
    };
    const auto rank = number();
    const auto id_size = rank ? number() : std::nullopt;
    if (!id_size || *id_size > static_cast<std::int64_t>(text.size()))
        return std::nullopt;
    const auto size = static_cast<std::size_t>(*id_size);
    return ListPlace{*rank, std::string(text.substr(0, size)), std::string(text.substr(size))};
}

// Names that differ only in ASCII case are ordered by id, so that every reading of the list, whole
// or in parts, gives the same order.
const std::string& list_text()
{
    static const std::string text = "SELECT * FROM media_items WHERE site_id = ?1 ORDER BY " + std::string(kListOrder);
    return text;
}

// The record's columns as kMediaColumns lists them (its JSON members' order) and how each is read.
enum class ColumnKind { text, optional_text, attachment, filesize, dimension };

struct ListedColumn {
    std::string key; // the member's key text with its separator: {"id": or ,"site_id":
    ColumnKind kind;
};

const std::vector<ListedColumn>& listed_columns()
{
    static const std::vector<ListedColumn> columns = [] {
        const std::array<std::string_view, 9> required = {"id", "site_id", "filename", "sync_status", "alt_text",
                                                          "caption", "description", "created_at", "updated_at"};
        std::vector<ListedColumn> made;
        std::string_view names = kMediaColumns;
        while (!names.empty()) {
            const auto comma = names.find(", ");
            const std::string_view name = names.substr(0, comma);
            names = comma == std::string_view::npos ? std::string_view() : names.substr(comma + 2);
            ColumnKind kind = ColumnKind::optional_text;
            if (std::find(required.begin(), required.end(), name) != required.end())
                kind = ColumnKind::text;
            else if (name == "wp_attachment_id")
                kind = ColumnKind::attachment;
            else if (name == "filesize")
                kind = ColumnKind::filesize;
            else if (name == "width" || name == "height")
                kind = ColumnKind::dimension;
            made.push_back({(made.empty() ? "{\"" : ",\"") + std::string(name) + "\":", kind});
        }
        return made;
    }();
    return columns;
}

template <class Int>
void append_number(std::string& out, Int value)
{
    char buffer[24];
    const auto written = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, written.ptr);
}

// Where the value texts of the row written last and of the row being written stand in the
// answer's text, by column: as RowForm::values, a value that repeats the one above it or the one
// before it is written as a mark, and its text is found where it was written out.
struct WrittenRows {
    struct Span {
        std::size_t at = 0, size = 0;
    };
    std::vector<Span> above = std::vector<Span>(listed_columns().size());
    std::vector<Span> current = std::vector<Span>(listed_columns().size());
};

// As RowForm::values, the text of column `i`'s value from `start` on: the value the same column
// had in the row written before is written `true`, and the value of the column before in the
// same row `false`, wherever the mark is the shorter text (no column holds a boolean). The text
// before `start` is never changed, so every span found there stays valid.
void mark_repeat(std::string& out, std::size_t start, std::size_t i, WrittenRows& written)
{
    const std::string_view value(out.data() + start, out.size() - start);
    const auto text = [&out](WrittenRows::Span span) { return std::string_view(out.data() + span.at, span.size); };
    if (value.size() > 4 && text(written.above[i]) == value) {
        written.current[i] = written.above[i];
        out.resize(start);
        out.append("true", 4);
    } else if (value.size() > 5 && i > 0 && text(written.current[i - 1]) == value) {
        written.current[i] = written.current[i - 1];
        out.resize(start);
        out.append("false", 5);
    } else {
        written.current[i] = {start, value.size()};
    }
}

// Appends the JSON text of the current row of a statement that selects kMediaColumns in their
// order: the bytes models::json_text(media_from_row(row)) gives, without making the record; as
// RowForm::values, the same values in an array, without the members' names, repeats marked
// against the rows `written` before in the same answer.
Status append_row_json(std::string& out, const Statement& row, RowForm form = RowForm::records,
                       WrittenRows* written = nullptr)
{
    using Kind = Statement::Cell::Kind;
    const auto& columns = listed_columns();
    if (row.column_count() < static_cast<int>(columns.size()))
        return fail("The media row has too few columns");
    for (std::size_t i = 0; i < columns.size(); ++i) {
        const int index = static_cast<int>(i);
        if (form == RowForm::records)
            out += columns[i].key;
        else
            out.push_back(i == 0 ? '[' : ',');
        const std::size_t start = out.size();
        const auto cell = row.cell_at(index);
        const ColumnKind kind = columns[i].kind;
        if (kind == ColumnKind::text || kind == ColumnKind::optional_text) {
            if (cell.kind == Kind::text)
                models::append_json_string(out, cell.text);
            else if (cell.kind == Kind::null && kind == ColumnKind::optional_text)
                out.append("null", 4);
            else { // a NULL where a text is required, or no text: the reader's own message
                auto read = row.text_at(index);
                return fail(read ? std::string("A required text is missing") : read.error());
            }
        } else if (cell.kind == Kind::integer) {
            if (kind == ColumnKind::attachment && cell.integer == 0)
                out.append("null", 4);
            else if (kind == ColumnKind::filesize)
                append_number(out, static_cast<std::uint64_t>(cell.integer));
            else if (kind == ColumnKind::dimension)
                append_number(out, static_cast<std::uint32_t>(cell.integer));
            else
                append_number(out, cell.integer);
        } else if (cell.kind == Kind::null) {
            out.append("null", 4);
        } else {
            auto read = row.integer_at(index); // fails for a value of another kind with the reader's message
            return fail(read ? std::string("A number is not one") : read.error());
        }
        if (written)
            mark_repeat(out, start, i, *written);
    }
    if (written)
        std::swap(written->above, written->current);
    out.push_back(form == RowForm::records ? '}' : ']');
    return {};
}

// The place of the current row of such a statement, in the text form of ListPlace.
Result<std::string> row_place(const Statement& row)
{
    const auto id = AMBREL_TRY(row.text_at(0));
    const auto filename = AMBREL_TRY(row.text_at(7));
    return std::to_string(list_rank(AMBREL_TRY(row.text_at(20)))) + ":" + std::to_string(id.size()) + ":" + id +
           filename;
}

std::string changes_text(bool since_start)
{
    // The whole list is read along the list's index from the place given. What changed since a
    // counter is usually a few rows: those are found by the change index and put in order, which
    // the unary + tells the planner (it would otherwise walk the site's rows in list order).
    const std::string order(kListOrder);
    return "SELECT " + std::string(kMediaColumns) + " FROM media_items WHERE site_id = ?1" +
           std::string(since_start ? " AND (" + order : " AND change_seq > ?2 AND (+" + order) +
           ") > (?3, ?4, ?5) ORDER BY " + order + " LIMIT ?6";
}

template <class Unsigned>
std::optional<std::int64_t> widen(const std::optional<Unsigned>& value)
{
    // filesize keeps its 64 bits as a signed integer; width and height widen losslessly.
    if (!value)
        return std::nullopt;
    return static_cast<std::int64_t>(*value);
}

Result<std::vector<models::MediaItem>> read_all(Statement& statement)
{
    std::vector<models::MediaItem> items;
    while (AMBREL_TRY(statement.step()))
        items.push_back(AMBREL_TRY(media_from_row(statement)));
    return items;
}

Result<std::optional<models::MediaItem>> read_first(Statement& statement)
{
    if (!AMBREL_TRY(statement.step()))
        return std::optional<models::MediaItem>{};
    return AMBREL_TRY(media_from_row(statement));
}

// An attachment id of 0 links nothing: it is stored and read as none, as the interface shows
// it, so no row ever counts as linked on one side and unlinked on the other.
std::optional<std::int64_t> linked_id(std::optional<std::int64_t> id)
{
    return id == 0 ? std::nullopt : id;
}

Status bind_media(Statement& s, const models::MediaItem& item)
{
    AMBREL_TRY(s.bind_borrowed(1, item.id));
    AMBREL_TRY(s.bind_borrowed(2, item.site_id));
    AMBREL_TRY(s.bind(3, linked_id(item.wp_attachment_id)));
    AMBREL_TRY(s.bind_borrowed(4, item.local_path));
    AMBREL_TRY(s.bind_borrowed(5, item.remote_path));
    AMBREL_TRY(s.bind_borrowed(6, item.remote_url));
    AMBREL_TRY(s.bind_borrowed(7, item.thumbnail_url));
    AMBREL_TRY(s.bind_borrowed(8, item.filename));
    AMBREL_TRY(s.bind_borrowed(9, item.mime_type));
    AMBREL_TRY(s.bind_borrowed(10, item.file_hash));
    AMBREL_TRY(s.bind_borrowed(11, item.local_hash));
    AMBREL_TRY(s.bind_borrowed(12, item.remote_hash));
    AMBREL_TRY(s.bind_borrowed(13, item.ignored_local_hash));
    AMBREL_TRY(s.bind_borrowed(14, item.ignored_remote_hash));
    AMBREL_TRY(s.bind_borrowed(15, item.ignored_status));
    AMBREL_TRY(s.bind_borrowed(16, item.ignored_at));
    AMBREL_TRY(s.bind(17, widen(item.filesize)));
    AMBREL_TRY(s.bind_borrowed(18, item.local_modified_at));
    AMBREL_TRY(s.bind_borrowed(19, item.remote_modified_at));
    AMBREL_TRY(s.bind_borrowed(20, item.last_synced_at));
    AMBREL_TRY(s.bind_borrowed(21, item.sync_status));
    AMBREL_TRY(s.bind_borrowed(22, item.conflict_state));
    AMBREL_TRY(s.bind_borrowed(23, item.alt_text));
    AMBREL_TRY(s.bind_borrowed(24, item.caption));
    AMBREL_TRY(s.bind_borrowed(25, item.description));
    AMBREL_TRY(s.bind(26, widen(item.width)));
    AMBREL_TRY(s.bind(27, widen(item.height)));
    AMBREL_TRY(s.bind_borrowed(28, item.created_at));
    AMBREL_TRY(s.bind_borrowed(29, item.updated_at));
    return {};
}

// How many rows the site has: room for a whole list at once, so that no list of large records is
// grown and moved step by step.
Result<std::size_t> site_row_count(Connection& conn, const std::string& site_id)
{
    auto count = AMBREL_TRY(conn.prepare_cached("SELECT COUNT(*) FROM media_items WHERE site_id = ?1"));
    AMBREL_TRY(count.bind_borrowed(1, site_id));
    if (!AMBREL_TRY(count.step()))
        return 0;
    return static_cast<std::size_t>(std::max<std::int64_t>(AMBREL_TRY(count.integer_at(0)), 0));
}

} // namespace

namespace {

// Runs one of the upsert statements, bound but for the change value, under the change counter.
// Whether the row took the value is read back from it: a RETURNING clause would make every write
// keep a statement journal, as a trigger does.
Status run_upsert(Connection& conn, Statement& s, const std::string& id)
{
    auto write = AMBREL_TRY(CounterWrite::begin(conn));
    const std::int64_t value = AMBREL_TRY(write.value());
    AMBREL_TRY(s.bind(kChangeValueParameter, value));
    AMBREL_TRY(s.run());
    AMBREL_TRY(write.changed_if_row_took(value, id));
    return write.finish();
}

} // namespace

Status upsert_media(Connection& conn, const models::MediaItem& item)
{
    static const std::string text = upsert_text(false);
    auto s = AMBREL_TRY(conn.prepare_cached(text));
    AMBREL_TRY(bind_media(s, item));
    return run_upsert(conn, s, item.id);
}

Status upsert_media_with_stamp(Connection& conn, const models::MediaItem& item, const std::optional<FileStamp>& stamp)
{
    static const std::string text = upsert_text(true);
    auto s = AMBREL_TRY(conn.prepare_cached(text));
    AMBREL_TRY(bind_media(s, item));
    if (stamp) {
        AMBREL_TRY(s.bind(30, stamp->size));
        AMBREL_TRY(s.bind(31, stamp->mtime_ns));
        AMBREL_TRY(s.bind(32, stamp->ctime_ns));
        AMBREL_TRY(s.bind(33, stamp->inode));
    }
    return run_upsert(conn, s, item.id);
}

Result<std::vector<models::MediaItem>> list_media(Connection& conn, const std::string& site_id)
{
    std::vector<models::MediaItem> items;
    items.reserve(AMBREL_TRY(site_row_count(conn, site_id)));
    auto s = AMBREL_TRY(conn.prepare_cached(list_text()));
    AMBREL_TRY(s.bind_borrowed(1, site_id));
    while (AMBREL_TRY(s.step()))
        items.push_back(AMBREL_TRY(media_from_row(s)));
    return items;
}

namespace {

// Adds the statement's current row (every column of media_items) and its stamp.
Status add_stamped_row(StampedMediaList& list, const Statement& s)
{
    list.items.push_back(AMBREL_TRY(media_from_row(s)));
    std::array<std::optional<std::int64_t>, kStampColumns.size()> parts;
    for (std::size_t i = 0; i < parts.size(); ++i)
        parts[i] = AMBREL_TRY(s.optional_integer(kStampColumns[i]));
    if (parts[0] && parts[1] && parts[2] && parts[3])
        list.stamps.emplace_back(FileStamp{*parts[0], *parts[1], *parts[2], *parts[3]});
    else
        list.stamps.emplace_back();
    return {};
}

} // namespace

Result<StampedMediaList> list_media_with_stamps(Connection& conn, const std::string& site_id)
{
    StampedMediaList list;
    const std::size_t rows = AMBREL_TRY(site_row_count(conn, site_id));
    list.items.reserve(rows);
    list.stamps.reserve(rows);
    auto s = AMBREL_TRY(conn.prepare_cached("SELECT * FROM media_items WHERE site_id = ?1"));
    AMBREL_TRY(s.bind_borrowed(1, site_id));
    while (AMBREL_TRY(s.step()))
        AMBREL_TRY(add_stamped_row(list, s));
    return list;
}

Result<OrderedMediaList> list_media_in_order_with_stamps(Connection& conn, const std::string& site_id)
{
    OrderedMediaList list;
    const std::size_t rows = AMBREL_TRY(site_row_count(conn, site_id));
    list.rows.items.reserve(rows);
    list.rows.stamps.reserve(rows);
    list.missing_remote.reserve(rows);
    auto s = AMBREL_TRY(conn.prepare_cached(list_text()));
    AMBREL_TRY(s.bind_borrowed(1, site_id));
    while (AMBREL_TRY(s.step())) {
        AMBREL_TRY(add_stamped_row(list.rows, s));
        list.missing_remote.push_back(AMBREL_TRY(s.optional_text("remote_missing_since")).has_value());
    }
    return list;
}

Result<StampedMediaList> media_with_stamps_at(Connection& conn, const std::string& site_id,
                                              const std::vector<std::string>& local_paths)
{
    StampedMediaList list;
    for (const auto& path : local_paths) {
        auto s = AMBREL_TRY(conn.prepare_cached("SELECT * FROM media_items WHERE site_id = ?1 AND local_path = ?2"));
        AMBREL_TRY(s.bind_borrowed(1, site_id));
        AMBREL_TRY(s.bind_borrowed(2, path));
        if (AMBREL_TRY(s.step()))
            AMBREL_TRY(add_stamped_row(list, s));
    }
    return list;
}

Result<std::vector<models::MediaItem>> list_media_by_status(Connection& conn, const std::string& site_id,
                                                            const std::string& sync_status)
{
    auto s = AMBREL_TRY(conn.prepare_cached("SELECT * "
                                     "FROM media_items "
                                     "WHERE site_id = ?1 AND sync_status = ?2 "
                                     "ORDER BY filename COLLATE NOCASE ASC"));
    AMBREL_TRY(s.bind(1, site_id));
    AMBREL_TRY(s.bind(2, sync_status));
    return read_all(s);
}

Result<models::MediaItem> get_media(Connection& conn, const std::string& site_id, const std::string& media_item_id)
{
    auto s = AMBREL_TRY(conn.prepare_cached("SELECT * "
                                     "FROM media_items "
                                     "WHERE site_id = ?1 AND id = ?2"));
    AMBREL_TRY(s.bind(1, site_id));
    AMBREL_TRY(s.bind(2, media_item_id));
    auto item = AMBREL_TRY(read_first(s));
    if (!item)
        return fail(kNoRows);
    return std::move(*item);
}

Result<std::optional<models::MediaItem>> find_media_by_local_path(Connection& conn, const std::string& site_id,
                                                                  const std::string& local_path)
{
    auto s = AMBREL_TRY(conn.prepare_cached("SELECT * "
                                     "FROM media_items "
                                     "WHERE site_id = ?1 AND local_path = ?2 "
                                     "LIMIT 1"));
    AMBREL_TRY(s.bind_borrowed(1, site_id));
    AMBREL_TRY(s.bind_borrowed(2, local_path));
    return read_first(s);
}

Result<std::optional<models::MediaItem>> find_media_by_attachment_id(Connection& conn, const std::string& site_id,
                                                                     std::int64_t wp_attachment_id)
{
    auto s = AMBREL_TRY(conn.prepare_cached("SELECT * "
                                     "FROM media_items "
                                     "WHERE site_id = ?1 AND wp_attachment_id = ?2 "
                                     "LIMIT 1"));
    AMBREL_TRY(s.bind_borrowed(1, site_id));
    AMBREL_TRY(s.bind(2, wp_attachment_id));
    return read_first(s);
}

Status delete_media(Connection& conn, const std::string& site_id, const std::string& media_item_id)
{
    auto write = AMBREL_TRY(CounterWrite::begin(conn));
    {
        auto s = AMBREL_TRY(conn.prepare_cached("DELETE FROM media_items WHERE site_id = ?1 AND id = ?2"));
        AMBREL_TRY(s.bind_borrowed(1, site_id));
        AMBREL_TRY(s.bind_borrowed(2, media_item_id));
        AMBREL_TRY(s.run());
    }
    if (conn.changes() > 0) {
        // The id stays known as removed, with the value of its removal, for a reader holding an
        // earlier value.
        const std::int64_t value = AMBREL_TRY(write.value());
        auto removal = AMBREL_TRY(conn.prepare_cached(
            "INSERT OR REPLACE INTO media_removals (site_id, media_item_id, change_seq) VALUES (?1, ?2, ?3)"));
        AMBREL_TRY(removal.bind_borrowed(1, site_id));
        AMBREL_TRY(removal.bind_borrowed(2, media_item_id));
        AMBREL_TRY(removal.bind(3, value));
        AMBREL_TRY(removal.run());
        AMBREL_TRY(write.changed(value));
    }
    return write.finish();
}

Result<models::MediaItem> media_from_row(const Statement& row)
{
    models::MediaItem item;
    // The integer columns are read first, then the rest in declared order.
    if (const auto filesize = AMBREL_TRY(row.optional_integer("filesize")))
        item.filesize = static_cast<std::uint64_t>(*filesize); // same 64 bits, read back as unsigned
    if (const auto width = AMBREL_TRY(row.optional_integer("width")))
        item.width = static_cast<std::uint32_t>(*width); // low 32 bits, no range check
    if (const auto height = AMBREL_TRY(row.optional_integer("height")))
        item.height = static_cast<std::uint32_t>(*height);
    item.id = AMBREL_TRY(row.text("id"));
    item.site_id = AMBREL_TRY(row.text("site_id"));
    item.wp_attachment_id = linked_id(AMBREL_TRY(row.optional_integer("wp_attachment_id")));
    item.local_path = AMBREL_TRY(row.optional_text("local_path"));
    item.remote_path = AMBREL_TRY(row.optional_text("remote_path"));
    item.remote_url = AMBREL_TRY(row.optional_text("remote_url"));
    item.thumbnail_url = AMBREL_TRY(row.optional_text("thumbnail_url"));
    item.filename = AMBREL_TRY(row.text("filename"));
    item.mime_type = AMBREL_TRY(row.optional_text("mime_type"));
    item.file_hash = AMBREL_TRY(row.optional_text("file_hash"));
    item.local_hash = AMBREL_TRY(row.optional_text("local_hash"));
    item.remote_hash = AMBREL_TRY(row.optional_text("remote_hash"));
    item.ignored_local_hash = AMBREL_TRY(row.optional_text("ignored_local_hash"));
    item.ignored_remote_hash = AMBREL_TRY(row.optional_text("ignored_remote_hash"));
    item.ignored_status = AMBREL_TRY(row.optional_text("ignored_status"));
    item.ignored_at = AMBREL_TRY(row.optional_text("ignored_at"));
    item.local_modified_at = AMBREL_TRY(row.optional_text("local_modified_at"));
    item.remote_modified_at = AMBREL_TRY(row.optional_text("remote_modified_at"));
    item.last_synced_at = AMBREL_TRY(row.optional_text("last_synced_at"));
    item.sync_status = AMBREL_TRY(row.text("sync_status"));
    item.conflict_state = AMBREL_TRY(row.optional_text("conflict_state"));
    item.alt_text = AMBREL_TRY(row.text("alt_text"));
    item.caption = AMBREL_TRY(row.text("caption"));
    item.description = AMBREL_TRY(row.text("description"));
    item.created_at = AMBREL_TRY(row.text("created_at"));
    item.updated_at = AMBREL_TRY(row.text("updated_at"));
    return item;
}

FileStamp stamp_of(const struct stat& info)
{
    const auto ns = [](const timespec& time) {
        return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
    };
    return {static_cast<std::int64_t>(info.st_size), ns(info.st_mtim), ns(info.st_ctim),
            static_cast<std::int64_t>(info.st_ino)};
}

std::optional<FileStamp> settled_stamp(const struct stat& info, std::int64_t settled_before_ns)
{
    FileStamp stamp = stamp_of(info);
    if (stamp.mtime_ns >= settled_before_ns || stamp.ctime_ns >= settled_before_ns)
        return std::nullopt;
    return stamp;
}

Status store_media_stamp(Connection& conn, const std::string& site_id, const std::string& media_item_id,
                         const FileStamp& stamp)
{
    auto s = AMBREL_TRY(conn.prepare_cached("UPDATE media_items SET local_stat_size = ?3, local_stat_mtime_ns = ?4, "
                                            "local_stat_ctime_ns = ?5, local_stat_inode = ?6, refresh_cert = NULL "
                                            "WHERE site_id = ?1 AND id = ?2"));
    AMBREL_TRY(s.bind_borrowed(1, site_id));
    AMBREL_TRY(s.bind_borrowed(2, media_item_id));
    AMBREL_TRY(s.bind(3, stamp.size));
    AMBREL_TRY(s.bind(4, stamp.mtime_ns));
    AMBREL_TRY(s.bind(5, stamp.ctime_ns));
    AMBREL_TRY(s.bind(6, stamp.inode));
    return s.run();
}

Result<std::int64_t> media_change_counter(Connection& conn)
{
    // A reader that saw this value must find every later change above it, those of the open
    // transaction included: its next change takes a new value.
    conn.set_change_value(std::nullopt);
    return stored_counter(conn);
}

namespace {

// What list_media_changes answers besides the changed rows.
struct ChangesHead {
    models::MediaChanges changes; // every member but `changed`
    std::size_t rows = 0;
};

// The highest change value of the site's removals that are no longer kept (0: none forgotten).
Result<std::int64_t> removals_forgotten_up_to(Connection& conn, const std::string& site_id)
{
    auto s = AMBREL_TRY(conn.prepare_cached("SELECT change_seq FROM media_removals_pruned WHERE site_id = ?1"));
    AMBREL_TRY(s.bind_borrowed(1, site_id));
    if (!AMBREL_TRY(s.step()))
        return std::int64_t{0};
    return s.integer_at(0);
}

// Reads the changes list_media_changes answers, handing each changed row to `add_row`.
template <class AddRow>
Result<ChangesHead> read_changes(Connection& conn, const std::string& site_id, std::int64_t since,
                                 const std::optional<std::string>& after, std::optional<std::size_t> limit,
                                 AddRow&& add_row)
{
    ChangesHead head;
    models::MediaChanges& changes = head.changes;
    // A reader holding no counter, or one from before removals the store no longer keeps, gets the
    // whole list.
    changes.full = since <= 0 || since < AMBREL_TRY(removals_forgotten_up_to(conn, site_id));
    ListPlace place;
    if (after) {
        auto read = read_place(*after);
        if (!read)
            return fail("The place to go on from in the media list cannot be read");
        place = std::move(*read);
    }

    changes.change_counter = AMBREL_TRY(media_change_counter(conn));

    static const std::string from_start = changes_text(true), since_text = changes_text(false);
    auto rows = AMBREL_TRY(conn.prepare_cached(changes.full ? from_start : since_text));
    AMBREL_TRY(rows.bind_borrowed(1, site_id));
    if (!changes.full)
        AMBREL_TRY(rows.bind(2, since));
    AMBREL_TRY(rows.bind(3, place.rank));
    AMBREL_TRY(rows.bind_borrowed(4, place.filename));
    AMBREL_TRY(rows.bind_borrowed(5, place.id));
    // One row beyond the limit tells whether another part follows.
    AMBREL_TRY(rows.bind(6, limit ? static_cast<std::int64_t>(*limit) + 1 : std::int64_t{-1}));
    std::string last_place;
    while (AMBREL_TRY(rows.step())) {
        if (limit && head.rows == *limit) {
            changes.next = std::move(last_place);
            break;
        }
        AMBREL_TRY(add_row(rows));
        if (limit && ++head.rows == *limit)
            last_place = AMBREL_TRY(row_place(rows));
    }

    if (!changes.full && !after) {
        auto removed = AMBREL_TRY(conn.prepare_cached(
            "SELECT media_item_id FROM media_removals WHERE site_id = ?1 AND change_seq > ?2 "
            // an id stored again since is no removal
            "AND NOT EXISTS (SELECT 1 FROM media_items WHERE id = media_item_id AND site_id = ?1) "
            "ORDER BY change_seq"));
        AMBREL_TRY(removed.bind_borrowed(1, site_id));
        AMBREL_TRY(removed.bind(2, since));
        while (AMBREL_TRY(removed.step()))
            changes.removed.push_back(AMBREL_TRY(removed.text_at(0)));
    }
    return head;
}

} // namespace

Result<models::MediaChanges> list_media_changes(Connection& conn, const std::string& site_id, std::int64_t since,
                                                const std::optional<std::string>& after,
                                                std::optional<std::size_t> limit)
{
    std::vector<models::MediaItem> changed;
    if (since <= 0 && !after && !limit)
        changed.reserve(AMBREL_TRY(site_row_count(conn, site_id)));
    auto head = AMBREL_TRY(read_changes(conn, site_id, since, after, limit, [&changed](const Statement& row) -> Status {
        changed.push_back(AMBREL_TRY(media_from_row(row)));
        return {};
    }));
    head.changes.changed = std::move(changed);
    return std::move(head.changes);
}

Result<std::string> list_media_changes_json(Connection& conn, const std::string& site_id, std::int64_t since,
                                            const std::optional<std::string>& after, std::optional<std::size_t> limit,
                                            RowForm form)
{
    std::string rows;
    // Room for the rows read from the start (at most `limit`, else the site's), written in place:
    // a list of 10,000 grows by no copies. What changed since a counter is usually little.
    if (since <= 0) {
        const std::size_t expected = limit ? *limit : AMBREL_TRY(site_row_count(conn, site_id));
        rows.reserve(expected * (form == RowForm::values ? 640 : 1024) + 4096);
    }
    if (form == RowForm::values) {
        // The members' names once, before the rows.
        rows = R"(,"columns":[)";
        for (const auto& column : listed_columns()) {
            if (rows.back() != '[')
                rows.push_back(',');
            rows.append(column.key, 1, column.key.size() - 2);
        }
        rows += "]";
    }
    rows += R"(,"changed":[)";
    const auto first_row = rows.size();
    WrittenRows written;
    auto head = AMBREL_TRY(read_changes(conn, site_id, since, after, limit, [&](const Statement& row) {
        if (rows.size() > first_row)
            rows.push_back(',');
        return append_row_json(rows, row, form, form == RowForm::values ? &written : nullptr);
    }));
    rows.push_back(']');
    // The answer's other members as the record's writer gives them, put around the rows. As values,
    // `next` comes first: a reader learns where the next part starts before the rows arrive.
    std::string members = models::json_text(head.changes);
    constexpr std::string_view empty_rows = R"(,"changed":[])";
    constexpr std::string_view next_member = R"(,"next":)";
    const auto next_at = members.rfind(next_member);
    if (form == RowForm::values && next_at != std::string::npos) {
        const std::string next = members.substr(next_at, members.size() - 1 - next_at);
        members.erase(next_at, next.size());
        members.insert(members.find(empty_rows), next);
    }
    const auto at = members.find(empty_rows);
    if (at == std::string::npos)
        return fail("The changes' text has no place for its rows");
    rows.insert(0, members, 0, at);
    rows.append(members, at + empty_rows.size());
    return rows;
}

Status prune_media_removals(Connection& conn, const std::string& site_id, std::size_t keep)
{
    std::int64_t newest_forgotten = 0;
    {
        auto s = AMBREL_TRY(conn.prepare_cached("SELECT change_seq FROM media_removals WHERE site_id = ?1 "
                                                "ORDER BY change_seq DESC LIMIT 1 OFFSET ?2"));
        AMBREL_TRY(s.bind_borrowed(1, site_id));
        AMBREL_TRY(s.bind(2, static_cast<std::int64_t>(keep)));
        if (!AMBREL_TRY(s.step()))
            return {}; // no more than `keep`
        newest_forgotten = AMBREL_TRY(s.integer_at(0));
    }
    // Removals that share the value of the newest forgotten one go with it: a reader is either
    // given all the removals since its counter or the whole list.
    auto forget = AMBREL_TRY(conn.prepare_cached("DELETE FROM media_removals WHERE site_id = ?1 AND change_seq <= ?2"));
    AMBREL_TRY(forget.bind_borrowed(1, site_id));
    AMBREL_TRY(forget.bind(2, newest_forgotten));
    AMBREL_TRY(forget.run());
    auto mark = AMBREL_TRY(conn.prepare_cached(
        "INSERT INTO media_removals_pruned (site_id, change_seq) VALUES (?1, ?2) "
        "ON CONFLICT(site_id) DO UPDATE SET change_seq = max(change_seq, excluded.change_seq)"));
    AMBREL_TRY(mark.bind_borrowed(1, site_id));
    AMBREL_TRY(mark.bind(2, newest_forgotten));
    return mark.run();
}

Status forget_media_removals(Connection& conn)
{
    std::vector<std::string> sites;
    {
        auto s = AMBREL_TRY(conn.prepare_cached("SELECT DISTINCT site_id FROM media_removals"));
        while (AMBREL_TRY(s.step()))
            sites.push_back(AMBREL_TRY(s.text_at(0)));
    }
    for (const auto& site : sites)
        AMBREL_TRY(prune_media_removals(conn, site, 0));
    return {};
}

Result<std::string> list_media_json(Connection& conn, const std::string& site_id)
{
    static const std::string text = "SELECT " + std::string(kMediaColumns) +
                                    " FROM media_items WHERE site_id = ?1 ORDER BY " + std::string(kListOrder);
    std::string out = "[";
    out.reserve(AMBREL_TRY(site_row_count(conn, site_id)) * 1024 + 2);
    auto s = AMBREL_TRY(conn.prepare_cached(text));
    AMBREL_TRY(s.bind_borrowed(1, site_id));
    while (AMBREL_TRY(s.step())) {
        if (out.size() > 1)
            out.push_back(',');
        AMBREL_TRY(append_row_json(out, s));
    }
    out.push_back(']');
    return out;
}

Status set_in_flight_push(Connection& conn, const std::string& site_id, const std::string& media_item_id,
                          const std::optional<InFlightPush>& push)
{
    auto s = AMBREL_TRY(conn.prepare_cached(
        "UPDATE media_items SET in_flight_push = ?3, in_flight_hash = ?4, in_flight_at = ?5 "
        "WHERE site_id = ?1 AND id = ?2"));
    AMBREL_TRY(s.bind_borrowed(1, site_id));
    AMBREL_TRY(s.bind_borrowed(2, media_item_id));
    if (push) {
        AMBREL_TRY(s.bind_borrowed(3, push->kind));
        AMBREL_TRY(s.bind_borrowed(4, push->hash));
        AMBREL_TRY(s.bind(5, models::unix_ms_now()));
    }
    return s.run();
}

namespace {

Result<std::optional<InFlightPush>> in_flight_of(const Statement& row)
{
    auto kind = AMBREL_TRY(row.optional_text("in_flight_push"));
    auto hash = AMBREL_TRY(row.optional_text("in_flight_hash"));
    if (!kind || !hash)
        return std::optional<InFlightPush>();
    auto at = AMBREL_TRY(row.optional_integer("in_flight_at"));
    return std::optional<InFlightPush>(InFlightPush{std::move(*kind), std::move(*hash), at});
}

} // namespace

Result<std::optional<InFlightPush>> in_flight_push(Connection& conn, const std::string& site_id,
                                                   const std::string& media_item_id)
{
    auto s = AMBREL_TRY(conn.prepare_cached(
        "SELECT in_flight_push, in_flight_hash, in_flight_at FROM media_items WHERE site_id = ?1 AND id = ?2"));
    AMBREL_TRY(s.bind_borrowed(1, site_id));
    AMBREL_TRY(s.bind_borrowed(2, media_item_id));
    if (!AMBREL_TRY(s.step()))
        return std::optional<InFlightPush>();
    return in_flight_of(s);
}

Result<std::vector<UnlinkedRow>> unlinked_media_with_hash(Connection& conn, const std::string& site_id,
                                                          const std::string& hash)
{
    // Each half is answered by its partial index.
    auto s = AMBREL_TRY(conn.prepare_cached(
        "SELECT * FROM media_items WHERE site_id = ?1 AND wp_attachment_id IS NULL AND local_hash = ?2 "
        "UNION "
        "SELECT * FROM media_items WHERE site_id = ?1 AND in_flight_hash IS NOT NULL AND in_flight_hash = ?2 "
        "AND wp_attachment_id IS NULL"));
    AMBREL_TRY(s.bind_borrowed(1, site_id));
    AMBREL_TRY(s.bind_borrowed(2, hash));
    std::vector<UnlinkedRow> rows;
    while (AMBREL_TRY(s.step())) {
        UnlinkedRow row{AMBREL_TRY(media_from_row(s)), AMBREL_TRY(in_flight_of(s))};
        rows.push_back(std::move(row));
    }
    return rows;
}

Result<std::optional<std::int64_t>> media_inserted_seq(Connection& conn, const std::string& site_id,
                                                       const std::string& media_item_id)
{
    auto s = AMBREL_TRY(conn.prepare_cached("SELECT inserted_seq FROM media_items WHERE site_id = ?1 AND id = ?2"));
    AMBREL_TRY(s.bind_borrowed(1, site_id));
    AMBREL_TRY(s.bind_borrowed(2, media_item_id));
    if (!AMBREL_TRY(s.step()))
        return std::optional<std::int64_t>();
    return s.optional_integer_at(0);
}

namespace {

std::optional<RefreshCert> cert_from_text(std::string_view text)
{
    RefreshCert cert;
    if (text.size() != cert.size() * 2)
        return std::nullopt;
    const auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < cert.size(); ++i) {
        const int high = nibble(text[2 * i]), low = nibble(text[2 * i + 1]);
        if (high < 0 || low < 0)
            return std::nullopt;
        cert[i] = static_cast<unsigned char>(high << 4 | low);
    }
    return cert;
}

std::string cert_text(const RefreshCert& cert)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(cert.size() * 2);
    for (const unsigned char byte : cert) {
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 0xf]);
    }
    return text;
}

} // namespace

Result<std::vector<MediaLink>> list_media_links(Connection& conn, const std::string& site_id)
{
    auto s = AMBREL_TRY(conn.prepare_cached(
        "SELECT id, wp_attachment_id, local_path, local_hash, local_stat_size, local_stat_mtime_ns, "
        "local_stat_ctime_ns, local_stat_inode, sync_status, "
        "CASE WHEN refresh_cert_seq IS change_seq THEN refresh_cert END AS cert, "
        "remote_missing_since IS NOT NULL AS missing "
        "FROM media_items WHERE site_id = ?1"));
    AMBREL_TRY(s.bind_borrowed(1, site_id));
    std::vector<MediaLink> links;
    links.reserve(AMBREL_TRY(site_row_count(conn, site_id)));
    while (AMBREL_TRY(s.step())) {
        MediaLink link;
        link.id = AMBREL_TRY(s.text_at(0));
        link.wp_attachment_id = linked_id(AMBREL_TRY(s.optional_integer_at(1)));
        if (const auto path = AMBREL_TRY(s.optional_text_view_at(2)))
            link.local_path.emplace(*path);
        if (const auto hash = AMBREL_TRY(s.optional_text_view_at(3)))
            link.local_hash.emplace(*hash);
        std::array<std::optional<std::int64_t>, kStampColumns.size()> parts;
        for (std::size_t i = 0; i < parts.size(); ++i)
            parts[i] = AMBREL_TRY(s.optional_integer_at(static_cast<int>(4 + i)));
        if (parts[0] && parts[1] && parts[2] && parts[3])
            link.stamp = FileStamp{*parts[0], *parts[1], *parts[2], *parts[3]};
        link.sync_status = AMBREL_TRY(s.text_at(8));
        if (const auto cert = AMBREL_TRY(s.optional_text_view_at(9)))
            link.cert = cert_from_text(*cert);
        link.missing_remote = AMBREL_TRY(s.integer_at(10)) != 0;
        links.push_back(std::move(link));
    }
    return links;
}

Status certify_media(Connection& conn, const std::string& site_id, const std::string& media_item_id,
                     const RefreshCert& cert, const std::optional<FileStamp>& stamp)
{
    // Without a stamp given (NULLs), the stored one stays.
    auto s = AMBREL_TRY(conn.prepare_cached(
        "UPDATE media_items SET refresh_cert = ?3, refresh_cert_seq = change_seq, "
        "local_stat_size = COALESCE(?4, local_stat_size), local_stat_mtime_ns = COALESCE(?5, local_stat_mtime_ns), "
        "local_stat_ctime_ns = COALESCE(?6, local_stat_ctime_ns), local_stat_inode = COALESCE(?7, local_stat_inode) "
        "WHERE site_id = ?1 AND id = ?2"));
    const std::string text = cert_text(cert);
    AMBREL_TRY(s.bind_borrowed(1, site_id));
    AMBREL_TRY(s.bind_borrowed(2, media_item_id));
    AMBREL_TRY(s.bind_borrowed(3, text));
    if (stamp) {
        AMBREL_TRY(s.bind(4, stamp->size));
        AMBREL_TRY(s.bind(5, stamp->mtime_ns));
        AMBREL_TRY(s.bind(6, stamp->ctime_ns));
        AMBREL_TRY(s.bind(7, stamp->inode));
    }
    return s.run();
}

Status set_remote_missing_since(Connection& conn, const std::string& site_id, const std::string& media_item_id,
                                const std::optional<std::string>& since)
{
    auto s = AMBREL_TRY(conn.prepare_cached("UPDATE media_items SET remote_missing_since = ?3 "
                                            "WHERE site_id = ?1 AND id = ?2"));
    AMBREL_TRY(s.bind_borrowed(1, site_id));
    AMBREL_TRY(s.bind_borrowed(2, media_item_id));
    AMBREL_TRY(s.bind_borrowed(3, since));
    return s.run();
}

} // namespace ambrel::db
