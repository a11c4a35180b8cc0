#pragma once
// Raw SQL for tests: set up rows the store functions would never write, and read any query
// back as text.

#include <gtest/gtest.h>

#include <string>

#include <sqlite3.h>

#include "db/connection.hpp"

namespace ambrel::test {

inline void exec(db::Connection& conn, const std::string& sql)
{
    char* error = nullptr;
    const int rc = sqlite3_exec(conn.handle(), sql.c_str(), nullptr, nullptr, &error);
    const std::string message = error != nullptr ? error : "";
    sqlite3_free(error);
    ASSERT_EQ(rc, SQLITE_OK) << message << "\n" << sql;
}

// Every row of a query as text, one line per row, columns separated by "|", NULL as "NULL".
inline std::string rows(db::Connection& conn, const std::string& sql)
{
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(conn.handle(), sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sql;
    std::string out;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
            const auto* text = sqlite3_column_text(stmt, i);
            out += (i ? "|" : "") + std::string(text ? reinterpret_cast<const char*>(text) : "NULL");
        }
        out += "\n";
    }
    sqlite3_finalize(stmt);
    return out;
}

// The one integer a query such as "SELECT COUNT(*) ..." answers.
inline std::int64_t count_rows(db::Connection& conn, const std::string& sql)
{
    const std::string text = rows(conn, sql);
    return text.empty() ? -1 : std::stoll(text);
}

} // namespace ambrel::test
