/*
 * Stores sites, their sync settings and pending credential removals in SQLite through cached
 * prepared statements. Calls bind their values by number, then step through rows or run the
 * statement, and the first failure ends the call and goes to the caller. Full site reads share one
 * column list and one row reader. Reading settings can also write, since a site without a settings
 * row gets a default one through the same upsert that stores edits.
 */
#include "db/sites.hpp"

#include "models/ids.hpp"

namespace ambrel::db {

namespace {

// The trailing space keeps the last column apart from the FROM that callers append. The names must
// match those site_from_row looks up.
constexpr const char* kSiteColumns = "SELECT id, name, url, local_root, username, site_icon_url, created_at, updated_at ";

} // namespace

// A known id is updated in place, so created_at keeps its first value and listed_at, which the
// statement does not name, stays as it was. Replacing the whole row would lose both.
Status upsert_site(Connection& conn, const models::SiteRecord& site)
{
    auto statement = AMBREL_TRY(conn.prepare_cached(
        "INSERT INTO sites (id, name, url, local_root, username, site_icon_url, created_at, updated_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) "
        "ON CONFLICT(id) DO UPDATE SET "
        "name = excluded.name, "
        "url = excluded.url, "
        "local_root = excluded.local_root, "
        "username = excluded.username, "
        "site_icon_url = excluded.site_icon_url, "
        "updated_at = excluded.updated_at"));
    AMBREL_TRY(statement.bind(1, site.id));
    AMBREL_TRY(statement.bind(2, site.name));
    AMBREL_TRY(statement.bind(3, site.url));
    AMBREL_TRY(statement.bind(4, site.local_root));
    AMBREL_TRY(statement.bind(5, site.username));
    AMBREL_TRY(statement.bind(6, site.site_icon_url));
    AMBREL_TRY(statement.bind(7, site.created_at));
    AMBREL_TRY(statement.bind(8, site.updated_at));
    return statement.run();
}

Result<std::vector<models::SiteRecord>> list_sites(Connection& conn)
{
    auto statement = AMBREL_TRY(conn.prepare_cached(std::string(kSiteColumns) + "FROM sites ORDER BY created_at ASC"));
    std::vector<models::SiteRecord> sites;
    // An error midway discards the sites gathered so far: the caller gets the error, not a partial
    // list.
    while (AMBREL_TRY(statement.step()))
        sites.push_back(AMBREL_TRY(site_from_row(statement)));
    return sites;
}

Result<models::SiteRecord> get_site(Connection& conn, const std::string& site_id)
{
    auto statement = AMBREL_TRY(conn.prepare_cached(std::string(kSiteColumns) + "FROM sites WHERE id = ?1"));
    AMBREL_TRY(statement.bind(1, site_id));
    // An unknown id is reported as the error kNoRows, not as an empty record.
    if (!AMBREL_TRY(statement.step()))
        return fail(kNoRows);
    return site_from_row(statement);
}

Status delete_site(Connection& conn, const std::string& site_id)
{
    auto statement = AMBREL_TRY(conn.prepare_cached("DELETE FROM sites WHERE id = ?1"));
    AMBREL_TRY(statement.bind(1, site_id));
    return statement.run();
}

namespace {

// Shared by adding and clearing, so the SQL passed in must use ?1 for the site id and ?2 for the
// username.
Status run_for_removal(Connection& conn, const std::string& sql, const CredentialRemoval& removal)
{
    auto statement = AMBREL_TRY(conn.prepare_cached(sql));
    AMBREL_TRY(statement.bind(1, removal.site_id));
    AMBREL_TRY(statement.bind(2, removal.username));
    return statement.run();
}

} // namespace

Status add_credential_removal(Connection& conn, const CredentialRemoval& removal)
{
    return run_for_removal(conn, "INSERT OR IGNORE INTO credential_removals (site_id, username) VALUES (?1, ?2)",
                           removal);
}

Status clear_credential_removal(Connection& conn, const CredentialRemoval& removal)
{
    // Both values must match: clearing one username leaves a removal noted for the same site under
    // another.
    return run_for_removal(conn, "DELETE FROM credential_removals WHERE site_id = ?1 AND username = ?2", removal);
}

Result<std::vector<CredentialRemoval>> list_credential_removals(Connection& conn)
{
    auto statement = AMBREL_TRY(conn.prepare_cached("SELECT site_id, username FROM credential_removals"));
    std::vector<CredentialRemoval> removals;
    while (AMBREL_TRY(statement.step()))
        removals.push_back({AMBREL_TRY(statement.text("site_id")), AMBREL_TRY(statement.text("username"))});
    return removals;
}

Result<bool> site_listed(Connection& conn, const std::string& site_id)
{
    // The expression has no plain column name, hence the read by position below. It gives 1 once
    // listed_at holds a time and 0 while it is NULL; an unknown site yields no row, and so kNoRows
    // rather than false.
    auto statement = AMBREL_TRY(conn.prepare_cached("SELECT listed_at IS NOT NULL FROM sites WHERE id = ?1"));
    AMBREL_TRY(statement.bind(1, site_id));
    if (!AMBREL_TRY(statement.step()))
        return fail(kNoRows);
    return AMBREL_TRY(statement.integer_at(0)) != 0;
}

// A site listed before is left as it stands: no write, so the store's change mark does not move.
Status mark_site_listed(Connection& conn, const std::string& site_id, const std::string& at)
{
    // Values are bound by number, not by place in the text, so ?2 may come first here. An unknown
    // id matches no row and changes nothing.
    auto statement =
        AMBREL_TRY(conn.prepare_cached("UPDATE sites SET listed_at = ?2 WHERE id = ?1 AND listed_at IS NULL"));
    AMBREL_TRY(statement.bind(1, site_id));
    AMBREL_TRY(statement.bind(2, at));
    return statement.run();
}

Result<models::SiteSettings> get_site_settings(Connection& conn, const std::string& site_id)
{
    auto statement = AMBREL_TRY(conn.prepare_cached(
        "SELECT site_id, auto_sync_mode, local_delete_behavior, remote_delete_behavior, "
        "remote_refresh_interval_seconds, created_at, updated_at "
        "FROM site_settings "
        "WHERE site_id = ?1"));
    AMBREL_TRY(statement.bind(1, site_id));
    if (AMBREL_TRY(statement.step())) {
        // Kept in 64 bits until after the clamp, so the narrowing cast cannot wrap a negative or
        // huge number: -1 and 3 give 5, 60 stays 60, 4000 gives 300.
        const std::int64_t interval = AMBREL_TRY(statement.integer("remote_refresh_interval_seconds"));
        models::SiteSettings settings;
        settings.site_id = AMBREL_TRY(statement.text("site_id"));
        settings.auto_sync_mode = AMBREL_TRY(statement.text("auto_sync_mode"));
        settings.local_delete_behavior = AMBREL_TRY(statement.text("local_delete_behavior"));
        settings.remote_delete_behavior = AMBREL_TRY(statement.text("remote_delete_behavior"));
        // The clamp applies to what is read; the stored value stays as it is.
        settings.remote_refresh_interval_seconds =
            interval < 5 ? 5u : interval >= 300 ? 300u : static_cast<std::uint32_t>(interval);
        settings.created_at = AMBREL_TRY(statement.text("created_at"));
        settings.updated_at = AMBREL_TRY(statement.text("updated_at"));
        return settings;
    }

    // One clock reading serves both times, so a fresh default row has equal created_at and
    // updated_at.
    const std::string now = models::utc_now();
    models::SiteSettings defaults{site_id, "push", "ask", "ask", 10, now, now};
    // The defaults are returned only once they are stored; if the write fails, the caller gets
    // that error instead.
    AMBREL_TRY(upsert_site_settings(conn, defaults));
    return defaults;
}

// Stores the interval as given, without the clamp get_site_settings applies. The created_at passed
// in counts only for a new row; on a conflict the stored one stays.
Status upsert_site_settings(Connection& conn, const models::SiteSettings& settings)
{
    auto statement = AMBREL_TRY(conn.prepare_cached(
        "INSERT INTO site_settings ("
        "site_id, auto_sync_mode, local_delete_behavior, remote_delete_behavior, "
        "remote_refresh_interval_seconds, created_at, updated_at"
        ") "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) "
        "ON CONFLICT(site_id) DO UPDATE SET "
        "auto_sync_mode = excluded.auto_sync_mode, "
        "local_delete_behavior = excluded.local_delete_behavior, "
        "remote_delete_behavior = excluded.remote_delete_behavior, "
        "remote_refresh_interval_seconds = excluded.remote_refresh_interval_seconds, "
        "updated_at = excluded.updated_at"));
    AMBREL_TRY(statement.bind(1, settings.site_id));
    AMBREL_TRY(statement.bind(2, settings.auto_sync_mode));
    AMBREL_TRY(statement.bind(3, settings.local_delete_behavior));
    AMBREL_TRY(statement.bind(4, settings.remote_delete_behavior));
    AMBREL_TRY(statement.bind(5, static_cast<std::int64_t>(settings.remote_refresh_interval_seconds)));
    AMBREL_TRY(statement.bind(6, settings.created_at));
    AMBREL_TRY(statement.bind(7, settings.updated_at));
    return statement.run();
}

// Reads the row the statement stands on, so step must have answered true first and the query must
// select all eight columns under these names.
Result<models::SiteRecord> site_from_row(const Statement& row)
{
    models::SiteRecord site;
    site.id = AMBREL_TRY(row.text("id"));
    site.name = AMBREL_TRY(row.text("name"));
    site.url = AMBREL_TRY(row.text("url"));
    site.local_root = AMBREL_TRY(row.text("local_root"));
    site.username = AMBREL_TRY(row.text("username"));
    site.site_icon_url = AMBREL_TRY(row.optional_text("site_icon_url"));
    site.created_at = AMBREL_TRY(row.text("created_at"));
    site.updated_at = AMBREL_TRY(row.text("updated_at"));
    return site;
}

} // namespace ambrel::db
