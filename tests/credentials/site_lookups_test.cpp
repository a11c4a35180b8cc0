// The two lookups that give a command a site, its password and a media item: database first,
// keychain last, in a fixed order of failures.

#include <gtest/gtest.h>

#include "commands/common.hpp"
#include "db/media.hpp"
#include "db/sites.hpp"
#include "keychain_support.hpp"
#include "support/result_text.hpp"
#include "support/temp_dir.hpp"

namespace ambrel::commands {
namespace {

using test::error_text;

// Each test starts from two stored sites and one media item that belongs to the first, with no
// password saved. The site ids are fresh UUIDs, so the keychain entries of tests running side by
// side do not collide.
class SiteLookupTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        AMBREL_REQUIRE_SECRET_SERVICE();
        auto made = init_app_state(dir.path());
        ASSERT_TRUE(made) << made.error();
        state = std::move(*made);
        site = {models::new_uuid(), "Site", "https://site.test", (dir / "sync").string(), "admin", std::nullopt,
                "2026-01-01T00:00:00Z", "2026-01-01T00:00:00Z"};
        // Copied before the id is replaced, so the two sites differ in their id alone and share
        // the user name.
        other_site = site;
        other_site.id = models::new_uuid();
        item.id = models::new_uuid();
        item.site_id = site.id;
        item.filename = "photo.jpg";
        item.sync_status = "synced";
        item.created_at = item.updated_at = "2026-01-01T00:00:00Z";
        auto guard = state->db.lock();
        ASSERT_TRUE(guard);
        ASSERT_TRUE(db::upsert_site(guard->conn(), site));
        ASSERT_TRUE(db::upsert_site(guard->conn(), other_site));
        ASSERT_TRUE(db::upsert_media(guard->conn(), item));
    }

    // GoogleTest calls this even when SetUp skipped or failed, and some tests save no password, so
    // the result of the removal is discarded.
    void TearDown() override
    {
        (void)credentials::remove(site.id, site.username);
    }

    // Members are destroyed in reverse order, so the state goes before the folder that holds its
    // files.
    test::TempDir dir;
    std::unique_ptr<AppState> state;
    models::SiteRecord site;
    models::SiteRecord other_site;
    models::MediaItem item;
};

TEST_F(SiteLookupTest, AnswersTheRecordThePasswordAndTheItem)
{
    ASSERT_TRUE(credentials::save(site.id, site.username, "app pass word"));
    auto with_password = site_with_password(*state, site.id);
    ASSERT_TRUE(with_password) << with_password.error();
    EXPECT_EQ(with_password->site, site);
    EXPECT_EQ(with_password->password, "app pass word");

    auto with_item = site_password_item(*state, site.id, item.id);
    ASSERT_TRUE(with_item) << with_item.error();
    EXPECT_EQ(with_item->site, site);
    EXPECT_EQ(with_item->password, "app pass word");
    EXPECT_EQ(with_item->item, item);
    // The lock was given back.
    EXPECT_TRUE(state->db.lock());
}

TEST_F(SiteLookupTest, FailuresComeInTheirOrder)
{
    const std::string no_rows = "Query returned no rows";
    const std::string no_item = "Credential store error: No matching credential found";
    // No password for the site yet: every database failure still comes first.
    EXPECT_EQ(error_text(site_with_password(*state, "unknown-site")), no_rows);
    EXPECT_EQ(error_text(site_password_item(*state, "unknown-site", "unknown-item")), no_rows);
    // Both ids exist here, but the item belongs to the other site. The pair fails just as an
    // unknown item does, so an item is found only through its own site.
    EXPECT_EQ(error_text(site_password_item(*state, other_site.id, item.id)), no_rows);
    EXPECT_EQ(error_text(site_password_item(*state, site.id, "unknown-item")), no_rows);
    EXPECT_EQ(error_text(site_with_password(*state, site.id)), no_item);
    EXPECT_EQ(error_text(site_password_item(*state, site.id, item.id)), no_item);
}

TEST_F(SiteLookupTest, PoisonedLock)
{
    {
        // The inner block gives the lock back before the lookups ask for it; the poisoned mark
        // outlasts the guard.
        auto guard = state->db.lock();
        ASSERT_TRUE(guard);
        guard->poison();
    }
    // No password is saved for this site, so a lookup that got past the lock would end in the
    // keychain's missing-item error instead.
    EXPECT_EQ(error_text(site_with_password(*state, site.id)), "poisoned lock: another task failed inside");
    EXPECT_EQ(error_text(site_password_item(*state, site.id, item.id)), "poisoned lock: another task failed inside");
}

} // namespace
} // namespace ambrel::commands
