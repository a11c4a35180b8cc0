// The URL normalisation, the optional-text helper and the settings checks, as tables.

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "commands/settings.hpp"
#include "commands/sites.hpp"

namespace {

using ambrel::commands::non_empty_string;
using ambrel::commands::normalize_site_url;
using ambrel::commands::trim_white_space;
using ambrel::commands::validate_site_settings_input;
using ambrel::models::SiteSettingsInput;

// Feeds fixed inputs to the text helpers and the settings check and compares the results with
// exact expected texts. The URL and settings tables share one pattern: a row pairs an input with
// the wanted outcome, a null pointer picks between success and failure, and a trace names the row
// when a check fails. No state is shared, so the tests can run in any order.
struct UrlCase {
    const char* input;
    const char* expected; // nullptr: fails with the URL message
};

TEST(NormalizeSiteUrl, Table)
{
    const UrlCase cases[] = {
        {"example.com", "https://example.com"},
        {"  example.com///  ", "https://example.com"},
        {"http://example.com/", "http://example.com"},
        {"https://example.com", "https://example.com"},
        {"HTTPS://Example.com", "https://HTTPS://Example.com"},
        {"ftp://example.com", "https://ftp://example.com"},
        {"https://example.com/blog//", "https://example.com/blog"},
        {"example.com:8080/wp?x=1", "https://example.com:8080/wp?x=1"},
        {"\u00a0\u3000example.com\u2003\t\n", "https://example.com"},
        {"http:/", "https://http:"},
        {"", nullptr},
        {"   ", nullptr},
        {" /// ", nullptr},
        {"\u00a0/\u2028", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        const auto result = normalize_site_url(c.input);
        if (c.expected) {
            // ASSERT leaves the test here, so the result is not dereferenced when it holds an
            // error; the rows after a failing one are then not run.
            ASSERT_TRUE(result.has_value()) << result.error();
            EXPECT_EQ(*result, c.expected);
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), "Enter a WordPress site URL.");
        }
    }
}

TEST(TrimWhiteSpace, KeepsInnerSpaceAndNonSpaceCharacters)
{
    EXPECT_EQ(trim_white_space(" a b "), "a b");
    // U+200B ZERO WIDTH SPACE is not White_Space; U+0085 NEXT LINE is.
    EXPECT_EQ(trim_white_space("\u200bx\u200b"), "\u200bx\u200b");
    // U+0085 takes two bytes in UTF-8, so the trim has to work on whole characters from both ends.
    EXPECT_EQ(trim_white_space("\u0085x\u0085"), "x");
    EXPECT_EQ(trim_white_space("\u00e9"), "\u00e9");
    // A malformed byte at either end stops the trim and is kept as it is.
    EXPECT_EQ(trim_white_space(" \xa0x\xc2 "), "\xa0x\xc2");
    // C0 A0 is an overlong form of the plain space, which is malformed UTF-8 and therefore stays.
    EXPECT_EQ(trim_white_space("\xc0\xa0x\xc0\xa0"), "\xc0\xa0x\xc0\xa0");
}

TEST(NonEmptyString, Table)
{
    EXPECT_EQ(non_empty_string(std::nullopt), std::nullopt);
    EXPECT_EQ(non_empty_string(std::string()), std::nullopt);
    // Text of nothing but white space counts as absent, the no-break space included.
    EXPECT_EQ(non_empty_string(std::string(" \t\u00a0")), std::nullopt);
    EXPECT_EQ(non_empty_string(std::string("  https://x/icon.png ")), std::string("https://x/icon.png"));
}

struct SettingsCase {
    SiteSettingsInput input;
    const char* error; // nullptr: accepted
};

// Only the first failing field is reported, in the order mode, local, remote, interval: the row
// with three times "bad" and 0 gives the mode text.
TEST(ValidateSiteSettings, ChecksInOrderWithExactTexts)
{
    const char* mode = "Invalid automatic sync mode.";
    const char* local = "Invalid local delete behavior.";
    const char* remote = "Invalid remote delete behavior.";
    const char* interval = "WordPress refresh interval must be between 5 and 300 seconds.";
    // The local and remote fields accept different words, so "delete_local" is refused as a local
    // behavior though it is a valid remote one. Both interval limits are inclusive: 5 and 300
    // pass, 4 and 301 fail.
    const SettingsCase cases[] = {
        {{"off", "ask", "ask", 10}, nullptr},
        {{"push", "trash_remote", "delete_local", 5}, nullptr},
        {{"pull", "download_again", "keep_local", 300}, nullptr},
        {{"push_pull", "ask", "ask", 60}, nullptr},
        {{"Push", "ask", "ask", 10}, mode},
        {{" push", "ask", "ask", 10}, mode},
        {{"", "ask", "ask", 10}, mode},
        {{"bad", "bad", "bad", 0}, mode},
        {{"push", "delete_local", "ask", 10}, local},
        {{"push", "keep_local", "ask", 10}, local},
        {{"push", "ask ", "ask", 10}, local},
        {{"push", "ask", "trash_remote", 10}, remote},
        {{"push", "ask", "download_again", 1000}, remote},
        {{"push", "ask", "ask", 0}, interval},
        {{"push", "ask", "ask", 4}, interval},
        {{"push", "ask", "ask", 301}, interval},
        {{"push", "ask", "ask", 4294967295u}, interval},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input.auto_sync_mode + "/" + c.input.local_delete_behavior + "/" +
                     c.input.remote_delete_behavior + "/" + std::to_string(c.input.remote_refresh_interval_seconds));
        const auto result = validate_site_settings_input(c.input);
        if (c.error) {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), c.error);
        } else {
            EXPECT_TRUE(result.has_value()) << result.error();
        }
    }
}

} // namespace
