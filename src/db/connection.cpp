/*
 * Wraps an SQLite database handle, its transactions and its prepared statements in owning objects,
 * and returns failures as results that carry SQLite's message. A connection hands out statements,
 * one-off or borrowed from a cache keyed by the SQL text; callers bind values, step, and read
 * columns by index or by name. Releasing a borrowed statement resets it and hands its slot back to
 * the cache, while closing the connection first leaves the slot to the statement. Transactions run
 * on the same connection, whose commit and rollback hooks clear the change value noted meanwhile.
 * A connection and its statements must be used by one thread at a time.
 */
#include "db/connection.hpp"

#include <cstring>
#include <functional>
#include <string>
#include <unordered_map>
#include <utility>

#include <sqlite3.h>

namespace ambrel::db {

namespace {

// NOMUTEX drops the handle's own locking, which is why two threads must not use one connection at
// once. With URI, a path that begins with "file:" is read as a URI and not as a plain file name.
constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
static_assert(kOpenFlags == 0x8046);
// How long a call waits for a lock held by another connection before it fails as busy.
constexpr int kBusyTimeoutMs = 5000;

const char* storage_type_name(int type)
{
    switch (type) {
    case SQLITE_NULL: return "Null";
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    default: return "Blob";
    }
}

// SQLite keeps one error text per handle and later calls may overwrite it, so this must run right
// after the failed call. Without a handle, only the general text for the code is left to give.
std::string error_of(sqlite3* db, int code)
{
    if (db != nullptr)
        return sqlite3_errmsg(db);
    return sqlite3_errstr(code);
}

} // namespace

// One cached statement. Its address stays fixed while the cache holds it.
struct CachedStatement {
    sqlite3_stmt* stmt = nullptr;
    ColumnNames columns;
    bool in_use = false;   // borrowed by a live Statement
    bool orphaned = false; // the connection closed while it was borrowed: the Statement owns it
};

// Entries are kept until the connection closes; nothing is evicted. The key is the exact text, so
// two queries that differ by one space take two entries. The transparent hash and equality let a
// lookup use a string_view without building a string.
struct StatementCache {
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
    };
    std::unordered_map<std::string, std::unique_ptr<CachedStatement>, TextHash, std::equal_to<>> entries;
};

// What the connection notes about its open transaction; the hooks forget it when it ends.
struct TransactionNotes {
    // Empty means nothing has been noted in this transaction.
    std::optional<std::int64_t> change_value;
};

namespace {

// Runs inside SQLite's commit, so it must not use the connection. A result other than 0 would turn
// the commit into a rollback.
int forget_on_commit(void* notes)
{
    static_cast<TransactionNotes*>(notes)->change_value.reset();
    return 0; // the commit goes ahead
}

void forget_on_rollback(void* notes) { static_cast<TransactionNotes*>(notes)->change_value.reset(); }

} // namespace

// ---- Connection ----

Connection::Connection() = default;

// The hooks get the address of the notes, not of this object. The notes live on the heap, so that
// address stays valid when the connection is moved and the hooks need no new registration. A null
// handle, left by a failed open, gets no hooks.
Connection::Connection(sqlite3* db)
    : db_(db), cache_(std::make_unique<StatementCache>()), notes_(std::make_unique<TransactionNotes>())
{
    if (db_ != nullptr) {
        sqlite3_commit_hook(db_, forget_on_commit, notes_.get());
        sqlite3_rollback_hook(db_, forget_on_rollback, notes_.get());
    }
}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)), notes_(std::move(other.notes_))
{
}

// The old handle is closed before the members are replaced: close() detaches the hooks, and only
// then may the assignment to notes_ free the notes they point to.
Connection& Connection::operator=(Connection&& other) noexcept
{
    if (this != &other) {
        close();
        db_ = std::exchange(other.db_, nullptr);
        cache_ = std::move(other.cache_);
        notes_ = std::move(other.notes_);
    }
    return *this;
}

Connection::~Connection() { close(); }

// Safe to repeat, because the cache and the handle are both null afterwards. Idle statements are
// finalized here; a borrowed one passes to its Statement, marked orphaned, so that
// Statement::release() finalizes it and deletes the slot instead of returning it to a cache that
// is gone.
void Connection::close()
{
    if (cache_) {
        for (auto& [sql, entry] : cache_->entries) {
            if (entry->in_use) {
                entry->orphaned = true;
                (void)entry.release(); // freed by the Statement that holds it
            } else {
                sqlite3_finalize(entry->stmt);
            }
        }
        cache_.reset();
    }
    if (db_ != nullptr) {
        // The notes go with this object; a handle that outlives it calls no hook into them.
        sqlite3_commit_hook(db_, nullptr, nullptr);
        sqlite3_rollback_hook(db_, nullptr, nullptr);
        sqlite3_close_v2(db_); // a borrowed statement keeps the handle until it is finalized
    }
    db_ = nullptr;
}

Result<Connection> Connection::open(const std::filesystem::path& path)
{
    sqlite3* raw = nullptr;
    // SQLite usually stores a handle even when opening fails. It holds the error text and still
    // has to be closed, so it goes into a Connection before the result is checked.
    const int rc = sqlite3_open_v2(path.c_str(), &raw, kOpenFlags, nullptr);
    Connection conn(raw); // closes the handle on every failure path below
    if (rc != SQLITE_OK)
        return fail(error_of(raw, rc));
    sqlite3_extended_result_codes(raw, 1);
    if (const int busy = sqlite3_busy_timeout(raw, kBusyTimeoutMs); busy != SQLITE_OK)
        return fail(error_of(raw, busy));
    return conn;
}

// Prepares and runs the statements one after the other, so a later one can use a table that an
// earlier one created. Rows are discarded. The first failure ends the batch, and what ran before
// it stays in effect unless the caller has a transaction open.
Status Connection::execute_batch(const std::string& sql)
{
    const char* rest = sql.c_str();
    while (*rest != '\0') {
        sqlite3_stmt* raw = nullptr;
        const char* tail = nullptr;
        if (const int rc = sqlite3_prepare_v2(db_, rest, -1, &raw, &tail); rc != SQLITE_OK)
            return fail(error_of(db_, rc));
        // The tail points just past the statement that was parsed: for "BEGIN; COMMIT" the second
        // round starts at " COMMIT".
        rest = tail;
        if (raw == nullptr) // only white space or a comment was left
            continue;
        Statement statement(db_, raw);
        while (true) {
            auto row = AMBREL_TRY(statement.step());
            if (!row)
                break;
        }
    }
    return {};
}

// The length is passed along, so the text needs no terminating NUL. The returned Statement has no
// slot and finalizes its handle when it is released.
Result<Statement> Connection::prepare(std::string_view sql)
{
    sqlite3_stmt* raw = nullptr;
    const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
    if (rc != SQLITE_OK) {
        // The message is copied before finalize, which is itself a call on the handle and could
        // change its error text.
        std::string message = error_of(db_, rc);
        sqlite3_finalize(raw);
        return fail(std::move(message));
    }
    return Statement(db_, raw);
}

// The first use of a text prepares it and stores it already marked as borrowed. Once that
// Statement is released, the next call with the same text gets the same handle back, reset and
// without bindings. A call made while it is still borrowed gets a separate statement, so an inner
// loop cannot disturb the outer one's position.
Result<Statement> Connection::prepare_cached(std::string_view sql)
{
    if (!cache_)
        return prepare(sql);
    auto found = cache_->entries.find(sql);
    if (found != cache_->entries.end()) {
        CachedStatement& entry = *found->second;
        if (entry.in_use)
            return prepare(sql); // nested use of the same text: a one-off statement
        entry.in_use = true;
        return Statement(db_, entry.stmt, &entry);
    }
    sqlite3_stmt* raw = nullptr;
    const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                                      &raw, nullptr);
    if (rc != SQLITE_OK) {
        std::string message = error_of(db_, rc);
        sqlite3_finalize(raw);
        return fail(std::move(message));
    }
    if (raw == nullptr) // only white space or a comment: nothing worth keeping
        return Statement(db_, raw);
    auto entry = std::make_unique<CachedStatement>();
    entry->stmt = raw;
    entry->in_use = true;
    CachedStatement* slot = entry.get();
    cache_->entries.emplace(std::string(sql), std::move(entry));
    return Statement(db_, raw, slot);
}

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

// Asks SQLite instead of keeping a flag, so a transaction that SQLite rolled back by itself after
// an error is seen as ended too.
bool Connection::in_transaction() const { return db_ != nullptr && sqlite3_get_autocommit(db_) == 0; }

std::optional<std::int64_t> Connection::change_value() const
{
    // Outside a transaction every statement is one of its own: nothing carries over.
    if (!notes_ || !in_transaction())
        return std::nullopt;
    return notes_->change_value;
}

void Connection::set_change_value(std::optional<std::int64_t> value)
{
    if (notes_)
        notes_->change_value = value;
}

// The two numbers complement each other: the total counts rows changed through this connection,
// while data_version moves when another connection commits. Comparing two marks therefore shows
// changes from either side, but only marks taken on the same connection can be compared.
Result<Connection::ChangeMark> Connection::change_mark()
{
    auto version = AMBREL_TRY(prepare_cached("PRAGMA data_version"));
    if (!AMBREL_TRY(version.step()))
        return fail("PRAGMA data_version returned no row");
    return ChangeMark{sqlite3_total_changes64(db_), AMBREL_TRY(version.integer_at(0))};
}

// ---- Transaction ----

Result<Transaction> Transaction::begin(Connection& conn)
{
    // IMMEDIATE takes the write lock at once. Waiting for another writer happens here, before any
    // work is done, and not at the first write in the middle of the transaction.
    AMBREL_TRY(conn.execute_batch("BEGIN IMMEDIATE"));
    return Transaction(conn);
}

Transaction::Transaction(Transaction&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}

// Ends a transaction that was left without commit(), such as by an early return on an error. After
// a commit or a move conn_ is null and nothing is rolled back.
Transaction::~Transaction()
{
    if (conn_ != nullptr)
        (void)conn_->execute_batch("ROLLBACK");
}

Status Transaction::commit()
{
    // Cleared first, so that the destructor does not roll back again, whatever COMMIT answers. It
    // also means commit() may be called only once, and not on a moved-from object.
    Connection* conn = std::exchange(conn_, nullptr);
    auto committed = conn->execute_batch("COMMIT");
    if (!committed) // a refused COMMIT (busy) leaves the transaction open: end it
        (void)conn->execute_batch("ROLLBACK");
    return committed;
}

// ---- Statement ----

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)),
      slot_(std::exchange(other.slot_, nullptr)), own_names_(std::move(other.own_names_)),
      next_column_(other.next_column_)
{
}

Statement& Statement::operator=(Statement&& other) noexcept
{
    if (this != &other) {
        release();
        db_ = std::exchange(other.db_, nullptr);
        stmt_ = std::exchange(other.stmt_, nullptr);
        slot_ = std::exchange(other.slot_, nullptr);
        own_names_ = std::move(other.own_names_);
        next_column_ = other.next_column_;
    }
    return *this;
}

Statement::~Statement() { release(); }

// Handles three cases: a one-off statement is finalized, an orphaned one is finalized together
// with its slot, and a cached one is reset and made available again. The reset also ends the read
// that a half-stepped query holds open, and clearing the bindings drops pointers to borrowed text.
// A moved-from Statement arrives with both pointers null, and finalizing null does nothing.
void Statement::release() noexcept
{
    CachedStatement* slot = std::exchange(slot_, nullptr);
    sqlite3_stmt* stmt = std::exchange(stmt_, nullptr);
    if (slot == nullptr) {
        sqlite3_finalize(stmt);
        return;
    }
    if (slot->orphaned) {
        sqlite3_finalize(stmt);
        delete slot;
        return;
    }
    // The result of reset repeats the last step's failure, already reported; the statement is
    // ready again either way.
    (void)sqlite3_reset(stmt);
    (void)sqlite3_clear_bindings(stmt);
    slot->in_use = false;
}

std::string Statement::last_error() const { return sqlite3_errmsg(db_); }

Status Statement::bind(int index, std::string_view text)
{
    // TRANSIENT makes SQLite copy the text, so the caller's buffer may go away after this call.
    // Bind indexes start at 1, while column indexes start at 0.
    if (sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK)
        return fail(last_error());
    return {};
}

Status Statement::bind(int index, const std::optional<std::string>& text)
{
    return text ? bind(index, std::string_view(*text)) : bind_null(index);
}

// Binds without a copy: the string must stay alive and unchanged until the parameter is bound
// again or the statement is released. Meant for large texts that outlive the statement's run.
Status Statement::bind_borrowed(int index, const std::string& text)
{
    if (sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8) != SQLITE_OK)
        return fail(last_error());
    return {};
}

Status Statement::bind_borrowed(int index, const std::optional<std::string>& text)
{
    return text ? bind_borrowed(index, *text) : bind_null(index);
}

Status Statement::bind(int index, std::int64_t value)
{
    if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK)
        return fail(last_error());
    return {};
}

Status Statement::bind(int index, const std::optional<std::int64_t>& value)
{
    return value ? bind(index, *value) : bind_null(index);
}

Status Statement::bind_null(int index)
{
    if (sqlite3_bind_null(stmt_, index) != SQLITE_OK)
        return fail(last_error());
    return {};
}

// True means a row is ready to read, false that the statement has finished. Another step
// invalidates the text views taken from the current row.
Result<bool> Statement::step()
{
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW)
        return true;
    if (rc == SQLITE_DONE)
        return false;
    return fail(error_of(db_, rc));
}

// Steps to the end, ignoring rows, because a statement's work is complete only once SQLite reports
// that it is done.
Status Statement::run()
{
    while (AMBREL_TRY(step())) {
    }
    return {};
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

// Reads a value of whichever type is stored, without conversion; reals and blobs come back only as
// "other". A text cell is a view into SQLite's memory, valid until the next step or the release of
// the statement.
Statement::Cell Statement::cell_at(int index) const
{
    // One call into the statement for the column; the value's own readers take no lock, which
    // SQLite allows for a connection used by one thread at a time (as every connection here is).
    sqlite3_value* value = sqlite3_column_value(stmt_, index);
    switch (sqlite3_value_type(value)) {
    case SQLITE_NULL:
        return {};
    case SQLITE_INTEGER:
        return {Cell::Kind::integer, {}, static_cast<std::int64_t>(sqlite3_value_int64(value))};
    case SQLITE_TEXT: {
        // The text first, then its size: the order in which SQLite keeps the two consistent.
        const auto* data = reinterpret_cast<const char*>(sqlite3_value_text(value));
        const auto size = static_cast<std::size_t>(sqlite3_value_bytes(value));
        return {Cell::Kind::text, data != nullptr ? std::string_view(data, size) : std::string_view()};
    }
    default:
        return {Cell::Kind::other};
    }
}

// Looks the name up in a list that is read from SQLite once and kept, for a cached statement in
// its slot, so later borrowers find it ready. The match is exact, including case.
Result<int> Statement::column_index(std::string_view column) const
{
    ColumnNames& columns = slot_ != nullptr ? slot_->columns : own_names_;
    // SQLite prepares a statement again when the schema has changed, and a "SELECT *" may then
    // have other columns. The counter of those repeats tells whether the kept names are still
    // current; the 0 leaves it running instead of resetting it.
    const int generation = sqlite3_stmt_status(stmt_, SQLITE_STMTSTATUS_REPREPARE, 0);
    if (columns.names.empty() || columns.generation != generation) {
        const int count = sqlite3_column_count(stmt_);
        columns.names.clear();
        columns.names.reserve(static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i) {
            const char* name = sqlite3_column_name(stmt_, i);
            columns.names.emplace_back(name != nullptr ? name : "");
        }
        columns.unique = true;
        for (std::size_t i = 0; i < columns.names.size() && columns.unique; ++i)
            for (std::size_t j = i + 1; j < columns.names.size(); ++j)
                if (columns.names[i] == columns.names[j]) {
                    columns.unique = false;
                    break;
                }
        columns.generation = generation;
        next_column_ = 0;
    }
    const std::size_t count = columns.names.size();
    // With unique names the search may begin where the last one ended; otherwise the first
    // column of that name wins.
    const std::size_t start = columns.unique && next_column_ < count ? next_column_ : 0;
    // Visits each column once, wrapping at the end. With the columns id, title, status, reading
    // title leaves next_column_ at 2; asking for id then tries index 2, and next 2 + 1 - 3 = 0,
    // where it matches. Reading columns in the order of the query hits on the first try.
    for (std::size_t k = 0; k < count; ++k) {
        const std::size_t i = start + k < count ? start + k : start + k - count;
        if (columns.names[i] == column) {
            next_column_ = i + 1;
            return static_cast<int>(i);
        }
    }
    return fail("Invalid column name: " + std::string(column));
}

// Gives texts such as "Invalid column type Integer at index: 2, name: title".
std::string Statement::column_type_error(int index) const
{
    const char* name = sqlite3_column_name(stmt_, index);
    return std::string("Invalid column type ") + storage_type_name(sqlite3_column_type(stmt_, index)) +
           " at index: " + std::to_string(index) + ", name: " + (name != nullptr ? name : "");
}

Result<std::string> Statement::text_at(int index) const
{
    if (index < 0 || index >= column_count())
        return fail("Invalid column index: " + std::to_string(index));
    // Checked before the value is read, because sqlite3_column_text would silently turn a number
    // into text. NULL is refused here as well; the optional readers accept it.
    if (sqlite3_column_type(stmt_, index) != SQLITE_TEXT)
        return fail(column_type_error(index));
    // The text is fetched before its size, as in cell_at, and the size is passed on so that a NUL
    // inside the text does not cut it short.
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
    const int size = sqlite3_column_bytes(stmt_, index);
    return std::string(data != nullptr ? data : "", static_cast<std::size_t>(size));
}

// The view is not a copy: it ends with the next step or the release of the statement, so a caller
// that keeps the text must copy it.
Result<std::optional<std::string_view>> Statement::optional_text_view_at(int index) const
{
    if (index < 0 || index >= column_count())
        return fail("Invalid column index: " + std::to_string(index));
    const int type = sqlite3_column_type(stmt_, index);
    if (type == SQLITE_NULL)
        return std::optional<std::string_view>{};
    if (type != SQLITE_TEXT)
        return fail(column_type_error(index));
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
    const int size = sqlite3_column_bytes(stmt_, index);
    return std::optional<std::string_view>(
        std::string_view(data != nullptr ? data : "", static_cast<std::size_t>(size)));
}

Result<std::optional<std::int64_t>> Statement::optional_integer_at(int index) const
{
    // An index out of range is not treated as NULL; it goes on to integer_at, which reports it.
    if (index >= 0 && index < column_count() && sqlite3_column_type(stmt_, index) == SQLITE_NULL)
        return std::optional<std::int64_t>{};
    return std::optional<std::int64_t>(AMBREL_TRY(integer_at(index)));
}

Result<std::int64_t> Statement::integer_at(int index) const
{
    if (index < 0 || index >= column_count())
        return fail("Invalid column index: " + std::to_string(index));
    // A real or a numeric text is an error here and is not converted, so a wrongly typed column is
    // noticed instead of being read as 0 or a truncated number.
    if (sqlite3_column_type(stmt_, index) != SQLITE_INTEGER)
        return fail(column_type_error(index));
    return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, index));
}

Result<std::string> Statement::text(std::string_view column) const
{
    return text_at(AMBREL_TRY(column_index(column)));
}

Result<std::optional<std::string>> Statement::optional_text(std::string_view column) const
{
    // An unknown column name fails here, so an empty result always means a stored NULL.
    const int index = AMBREL_TRY(column_index(column));
    if (sqlite3_column_type(stmt_, index) == SQLITE_NULL)
        return std::optional<std::string>{};
    return AMBREL_TRY(text_at(index));
}

Result<std::int64_t> Statement::integer(std::string_view column) const
{
    return integer_at(AMBREL_TRY(column_index(column)));
}

Result<std::optional<std::int64_t>> Statement::optional_integer(std::string_view column) const
{
    const int index = AMBREL_TRY(column_index(column));
    if (sqlite3_column_type(stmt_, index) == SQLITE_NULL)
        return std::optional<std::int64_t>{};
    return AMBREL_TRY(integer_at(index));
}

} // namespace ambrel::db
