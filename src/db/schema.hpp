#pragma once
// The state database's schema, its column migrations and its one data migration.

#include <string>

#include "db/connection.hpp"

namespace ambrel::db {

// Creates the tables and indexes that are missing.
Status run_schema(Connection& conn);

// Adds `column` to `table` unless a column of that exact name exists.
// Only ever called with names from the fixed migration list.
Status add_column_if_missing(Connection& conn, const std::string& table, const std::string& column,
                             const std::string& definition);

// The eight column migrations, in their fixed order.
Status run_column_migrations(Connection& conn);

// Settings rows never edited since their first write get the mode "push" instead of "off".
// Runs once per database; the database remembers that it ran.
Status run_data_migration(Connection& conn);

// Schema, column migrations and data migration, in that order.
Status migrate(Connection& conn);

} // namespace ambrel::db
