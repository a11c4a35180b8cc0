// The settings commands against a real store: the default row, clamping on read, updates,
// unknown sites, and that the input is checked before the store is touched.

#include <string>

#include <gtest/gtest.h>

#include "commands/settings.hpp"
#include "db/sites.hpp"
#include "models/ids.hpp"
#include "sites/site_fixture.hpp"
#include "support/result_text.hpp"

namespace {

using ambrel::commands::get_site_settings;
using ambrel::commands::update_site_settings;
using ambrel::models::SiteSettings;
using ambrel::models::SiteSettingsInput;
using ambrel::test::error_text;

class SiteSettingsCommands : public ambrel::test::SiteFixture {
protected:
    // Reads the column directly, past the clamping that get_site_settings applies to its answer.
    long long stored_interval(const std::string& site_id)
    {
        return count("SELECT remote_refresh_interval_seconds FROM site_settings WHERE site_id = '" + site_id + "'");
    }
    long long settings_rows() { return count("SELECT COUNT(*) FROM site_settings"); }
};

TEST_F(SiteSettingsCommands, FirstReadMakesTheDefaultRowOnce)
{
    const auto site = put_site("https://example.test");
    // Taken before the read, so the new row's time can be equal to it or later, but not earlier.
    const auto before = ambrel::models::utc_now();
    const auto first = get_site_settings(state(), site.id);
    ASSERT_TRUE(first.has_value()) << first.error();
    EXPECT_EQ(first->site_id, site.id);
    EXPECT_EQ(first->auto_sync_mode, "push");
    EXPECT_EQ(first->local_delete_behavior, "ask");
    EXPECT_EQ(first->remote_delete_behavior, "ask");
    EXPECT_EQ(first->remote_refresh_interval_seconds, 10u);
    EXPECT_EQ(first->created_at, first->updated_at);
    EXPECT_GE(first->created_at, before);
    // Equality covers the times as well, so a second read must return the stored row and not make
    // a new one.
    EXPECT_EQ(get_site_settings(state(), site.id).value(), *first);
    EXPECT_EQ(settings_rows(), 1);
}

TEST_F(SiteSettingsCommands, StoredIntervalIsClampedOnReadOnly)
{
    // The allowed range is 5 to 300: a stored 2 is answered as 5, 1000 as 300, and 5 lies on the
    // lower bound and stays.
    for (const auto& [stored, answered] : {std::pair{2u, 5u}, std::pair{1000u, 300u}, std::pair{5u, 5u}}) {
        const auto site = put_site("https://example.test");
        exec("INSERT INTO site_settings VALUES ('" + site.id + "', 'pull', 'ask', 'ask', " + std::to_string(stored) +
             ", 'c', 'u')");
        const auto settings = get_site_settings(state(), site.id);
        ASSERT_TRUE(settings.has_value()) << settings.error();
        EXPECT_EQ(settings->remote_refresh_interval_seconds, answered);
        // The clamping changes the answer only; the row keeps the value it had, such as 1000.
        EXPECT_EQ(stored_interval(site.id), stored);
    }
}

TEST_F(SiteSettingsCommands, UpdateKeepsCreationTimeAndStoresTheInput)
{
    const auto site = put_site("https://example.test");
    // The stored interval of 2 is below the range on purpose: an update has to replace it without
    // objecting to the old value.
    exec("INSERT INTO site_settings VALUES ('" + site.id + "', 'push', 'ask', 'ask', 2, '2020-01-01T00:00:00Z', "
         "'2020-01-01T00:00:00Z')");
    const SiteSettingsInput input{"push_pull", "trash_remote", "keep_local", 300};
    const auto updated = update_site_settings(state(), site.id, input);
    ASSERT_TRUE(updated.has_value()) << updated.error();
    // The time of the update cannot be known beforehand, so it is taken from the answer and
    // checked on its own below. The interval of 300 shows that the upper bound is accepted.
    const SiteSettings expected{site.id, "push_pull", "trash_remote", "keep_local", 300, "2020-01-01T00:00:00Z",
                                updated->updated_at};
    EXPECT_EQ(*updated, expected);
    EXPECT_GT(updated->updated_at, "2020-01-01T00:00:00Z");
    EXPECT_EQ(get_site_settings(state(), site.id).value(), expected);
}

TEST_F(SiteSettingsCommands, UpdateOfNeverReadSettingsMakesAndOverwritesTheDefault)
{
    const auto site = put_site("https://example.test");
    const auto before = ambrel::models::utc_now();
    // No read comes first, so the update has to create the row itself. Its interval of 5 is the
    // lowest one accepted.
    const auto updated = update_site_settings(state(), site.id, {"off", "download_again", "delete_local", 5});
    ASSERT_TRUE(updated.has_value()) << updated.error();
    // A creation time from this call shows that the row was made by the update.
    EXPECT_GE(updated->created_at, before);
    EXPECT_EQ(updated->auto_sync_mode, "off");
    EXPECT_EQ(get_site_settings(state(), site.id).value(), *updated);
    EXPECT_EQ(settings_rows(), 1);
}

TEST_F(SiteSettingsCommands, UnknownSiteGetsNoRow)
{
    EXPECT_EQ(error_text(get_site_settings(state(), "nope")), "Query returned no rows");
    // The input is valid here, so the error comes from the missing site and not from the input
    // check.
    EXPECT_EQ(error_text(update_site_settings(state(), "nope", {"push", "ask", "ask", 10})), "Query returned no rows");
    EXPECT_EQ(settings_rows(), 0);
}

TEST_F(SiteSettingsCommands, InputIsCheckedBeforeTheLock)
{
    const auto site = put_site("https://example.test");
    {
        auto guard = state().db.lock();
        ASSERT_TRUE(guard.has_value());
        // From here on, taking the lock fails with the poisoned message. The block ends so that
        // the guard is released before the calls below.
        guard->poison();
    }
    // Both the mode and the interval are wrong, and the message shows that the mode is checked
    // first. Modes are case-sensitive: "Push" is not "push".
    EXPECT_EQ(error_text(update_site_settings(state(), site.id, {"Push", "ask", "ask", 0})),
              "Invalid automatic sync mode.");
    // 4 is the first value below the range. Getting this message instead of the lock's shows that
    // the check comes earlier.
    EXPECT_EQ(error_text(update_site_settings(state(), site.id, {"push", "ask", "ask", 4})),
              "WordPress refresh interval must be between 5 and 300 seconds.");
    // With valid input the command goes on to the lock and fails there, which confirms that the
    // lock really was poisoned in the two checks above.
    EXPECT_EQ(error_text(update_site_settings(state(), site.id, {"push", "ask", "ask", 10})),
              "poisoned lock: another task failed inside");
    EXPECT_EQ(error_text(get_site_settings(state(), site.id)), "poisoned lock: another task failed inside");
}

} // namespace
