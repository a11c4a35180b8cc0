/*
 * Opens the application's state for each test and lets the tests write and inspect its database
 * directly, beside the commands under test. The database helpers each take the lock for the length
 * of the call, so a test must not hold a guard when it calls one. The keychain search is
 * independent of that state and asks the session's secret service itself.
 */
#include "sites/site_fixture.hpp"

#include <libsecret/secret.h>

#include "credentials/glib_handles.hpp"
#include "db/sites.hpp"
#include "models/ids.hpp"

namespace ambrel::test {

// A failed ASSERT here keeps the test body from running, so the tests can use state_ without
// checking it.
void SiteFixture::SetUp()
{
    auto state = init_app_state(dir_ / "data");
    ASSERT_TRUE(state.has_value()) << state.error();
    state_ = std::move(*state);
}

// Stores the sites row alone, without a password or settings. All sites share one local root,
// which is not created here, and the fixed times make later writes easy to see.
models::SiteRecord SiteFixture::put_site(const std::string& url, std::optional<std::string> icon,
                                         const std::string& username)
{
    models::SiteRecord site{
        .id = models::new_uuid(),
        .name = "Site",
        .url = url,
        .local_root = (dir_ / "sync").string(),
        .username = username,
        .site_icon_url = std::move(icon),
        .created_at = "2020-01-01T00:00:00Z",
        .updated_at = "2020-01-01T00:00:00Z",
    };
    auto guard = state_->db.lock();
    EXPECT_TRUE(guard.has_value());
    auto stored = db::upsert_site(guard->conn(), site);
    EXPECT_TRUE(stored.has_value()) << stored.error();
    return site;
}

std::vector<std::string> SiteFixture::site_ids()
{
    auto guard = state_->db.lock();
    EXPECT_TRUE(guard.has_value());
    auto sites = db::list_sites(guard->conn());
    EXPECT_TRUE(sites.has_value());
    std::vector<std::string> ids;
    for (const auto& site : *sites)
        ids.push_back(site.id);
    return ids;
}

void SiteFixture::exec(const std::string& sql)
{
    auto guard = state_->db.lock();
    ASSERT_TRUE(guard.has_value());
    auto done = guard->conn().execute_batch(sql);
    ASSERT_TRUE(done.has_value()) << done.error();
}

// Returns the first column of the first row, so it serves any query for one integer, not only
// COUNT(*). A query without a row fails the test, and an unreadable value gives -1.
long long SiteFixture::count(const std::string& sql)
{
    auto guard = state_->db.lock();
    EXPECT_TRUE(guard.has_value());
    // Declared after the guard, the statement is destroyed before the lock is released.
    auto statement = guard->conn().prepare(sql);
    EXPECT_TRUE(statement.has_value());
    EXPECT_TRUE(statement->step().value_or(false));
    return statement->integer_at(0).value_or(-1);
}

std::string unique_username(const std::string& stem)
{
    return stem + "-" + models::new_uuid().substr(0, 8);
}

// Accounts have the form "<site id>:<username>", so matching the end finds a user's items without
// knowing the site id.
std::vector<std::string> keychain_accounts_for(const std::string& username)
{
    // DONT_MATCH_NAME lets this schema find items that were stored under a schema of another name.
    static const SecretSchema kByService = {
        "app.ambrel.companion.TestSearch",
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    // The table gets no functions to free its entries, since it holds only string literals.
    credentials::glib::HashTable attributes(g_hash_table_new(g_str_hash, g_str_equal));
    g_hash_table_insert(attributes.get(), const_cast<char*>("service"), const_cast<char*>("ambrel"));
    // Other test programs add and delete their own items meanwhile: an item that vanishes between
    // the search and the reading of its properties fails the search, which is then asked again.
    credentials::glib::Error error;
    credentials::glib::ObjectList items;
    for (int attempt = 0; attempt < 10; ++attempt) {
        // GLib expects an empty error at the start of each call, so that of the last attempt is
        // cleared.
        error.reset();
        items = credentials::glib::ObjectList(secret_service_search_sync(
            nullptr, &kByService, attributes.get(), SECRET_SEARCH_ALL, nullptr, credentials::glib::out(error)));
        if (!error)
            break;
    }
    EXPECT_FALSE(error) << error->message;
    // The colon keeps "bob" from matching an account that ends in ":xbob".
    const std::string suffix = ":" + username;
    std::vector<std::string> accounts;
    for (GList* node = items.get(); node; node = node->next) {
        credentials::glib::HashTable found(secret_item_get_attributes(static_cast<SecretItem*>(node->data)));
        // The text belongs to the table in found, so it is copied into accounts before that table
        // is released.
        const auto* account = static_cast<const char*>(g_hash_table_lookup(found.get(), "account"));
        if (account && std::string(account).ends_with(suffix))
            accounts.emplace_back(account);
    }
    return accounts;
}

} // namespace ambrel::test
