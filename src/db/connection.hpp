#pragma once
// A small RAII layer over the SQLite C API. sqlite3.h stays inside src/db.
//
// Failures carry the display texts the rest of the system shows: SQLite's own message,
// "Query returned no rows", or "Invalid column type {type} at index: {index}, name: {name}".

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/result.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace ambrel::db {

inline constexpr const char* kNoRows = "Query returned no rows";

class Statement;
struct StatementCache;
struct CachedStatement;
struct TransactionNotes;

// The result column names of a statement, read once and kept while the statement's compiled
// form stays the same (SQLite re-prepares it after a change of schema).
struct ColumnNames {
    std::vector<std::string> names;
    bool unique = true;   // no name appears twice: a lookup may start anywhere
    int generation = -1;  // the statement's re-prepare count when the names were read
};

class Connection {
public:
    Connection();
    Connection(Connection&&) noexcept;
    Connection& operator=(Connection&&) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    // Opens read-write, creating the file, with URI names, no per-connection mutex,
    // extended result codes and a 5,000 ms busy time-out.
    static Result<Connection> open(const std::filesystem::path& path);

    // Runs a script of statements one after another; the first failure ends it.
    Status execute_batch(const std::string& sql);
    // A one-off statement, finalized when the Statement is destroyed.
    Result<Statement> prepare(std::string_view sql);
    // A statement borrowed from this connection's cache, keyed by the SQL text: prepared at its
    // first use, then reset and its bindings cleared when the Statement is destroyed, ready for
    // the next call. When the statement for this text is already borrowed (nested use), a
    // one-off statement is answered instead. A change of schema is met by SQLite's automatic
    // re-prepare. No lock: the connection is used under one mutex at a time.
    Result<Statement> prepare_cached(std::string_view sql);

    // Rows changed by the last INSERT, UPDATE or DELETE on this connection.
    std::int64_t changes() const;
    // Moves whenever this connection changes a row or another connection commits to the file:
    // two equal marks mean the database was not written in between.
    struct ChangeMark {
        std::int64_t own_changes = 0;
        std::int64_t data_version = 0;
        bool operator==(const ChangeMark&) const = default;
    };
    Result<ChangeMark> change_mark();

    sqlite3* handle() const { return db_; }
    bool is_open() const { return db_ != nullptr; }
    // Whether a transaction is open (BEGIN without its COMMIT or ROLLBACK yet).
    bool in_transaction() const;

    // The value of the store's change counter that the open transaction has moved it to, which
    // every later change of that transaction carries too; none before its first change. Forgotten
    // when the transaction ends either way.
    std::optional<std::int64_t> change_value() const;
    void set_change_value(std::optional<std::int64_t> value);

private:
    explicit Connection(sqlite3* db);
    // Finalizes the idle cached statements, hands the borrowed ones over to their Statement
    // (which then finalizes them), and closes the handle.
    void close();

    sqlite3* db_ = nullptr;
    std::unique_ptr<StatementCache> cache_;
    std::unique_ptr<TransactionNotes> notes_; // fixed address: the commit and rollback hooks hold it
};

// Several writes as one transaction, so they cost one commit: BEGIN IMMEDIATE at the start,
// COMMIT by commit(), ROLLBACK when it is dropped without one or its COMMIT is refused, so the
// shared connection never stays inside it.
class Transaction {
public:
    static Result<Transaction> begin(Connection& conn);
    Transaction(Transaction&& other) noexcept;
    Transaction& operator=(Transaction&&) = delete;
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    ~Transaction();

    Status commit();

private:
    explicit Transaction(Connection& conn) : conn_(&conn) {}
    Connection* conn_;
};

// One column value of the current row, read by name with the declared kind.
class Statement {
public:
    Statement(Statement&&) noexcept;
    Statement& operator=(Statement&&) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    // Parameters are numbered from 1. Text is copied at the call.
    Status bind(int index, std::string_view text);
    Status bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
    Status bind(int index, const char* text) { return bind(index, std::string_view(text)); }
    Status bind(int index, const std::optional<std::string>& text);
    Status bind(int index, std::int64_t value);
    Status bind(int index, const std::optional<std::int64_t>& value);
    Status bind_null(int index);
    // Binds text without copying it: the caller keeps the string alive and unchanged until the
    // statement has run. Resetting the statement or giving it back to the cache does not read it.
    Status bind_borrowed(int index, const std::string& text);
    Status bind_borrowed(int index, const std::optional<std::string>& text);
    Status bind_borrowed(int index, std::string&&) = delete;
    Status bind_borrowed(int index, std::optional<std::string>&&) = delete;

    // Advances to the next row: true for a row, false when done.
    Result<bool> step();
    // Runs a statement that returns no rows to completion.
    Status run();

    // Column readers for the current row. Required readers fail on NULL.
    Result<std::string> text(std::string_view column) const;
    Result<std::optional<std::string>> optional_text(std::string_view column) const;
    Result<std::int64_t> integer(std::string_view column) const;
    Result<std::optional<std::int64_t>> optional_integer(std::string_view column) const;
    Result<std::string> text_at(int index) const;
    Result<std::int64_t> integer_at(int index) const;
    // The text at `index` without a copy, valid until the row changes; none for NULL.
    Result<std::optional<std::string_view>> optional_text_view_at(int index) const;
    Result<std::optional<std::int64_t>> optional_integer_at(int index) const;
    int column_count() const;

    // The value at `index` as the row holds it, for a reader that goes through many columns of
    // many rows and checks each kind itself: no range check (`index` must be below
    // column_count()), no copy (a text stays valid until the row changes).
    struct Cell {
        enum class Kind { null, integer, text, other };
        Kind kind = Kind::null;
        std::string_view text;    // Kind::text
        std::int64_t integer = 0; // Kind::integer
    };
    Cell cell_at(int index) const;

private:
    friend class Connection;
    Statement(sqlite3* db, sqlite3_stmt* stmt, CachedStatement* slot = nullptr) : db_(db), stmt_(stmt), slot_(slot) {}
    // Gives the statement back to the cache, or finalizes a one-off one.
    void release() noexcept;
    Result<int> column_index(std::string_view column) const;
    std::string column_type_error(int index) const;
    std::string last_error() const;

    sqlite3* db_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
    CachedStatement* slot_ = nullptr; // set when borrowed from a connection's cache
    mutable ColumnNames own_names_; // a one-off statement's names; a cached one keeps them in its slot
    mutable std::size_t next_column_ = 0; // where the next lookup by name starts: rows are read in order
};

} // namespace ambrel::db
