// The strict readers of the plugin's answers.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "wp/records.hpp"

namespace ambrel::wp {
namespace {

using Members = std::vector<std::pair<std::string, std::string>>;  // key, raw JSON value

// Builds JSON answers as text and checks which ones read_record accepts and what it stores.
// Members hold raw JSON values, so a test can write numbers, escapes and duplicates exactly as
// they would arrive. For media items, item_members gives a complete valid item, item_with changes
// one member of it, and object joins the members into text. The later tests apply the same
// strictness to the delete answer, the plugin status and list pages, which contain items in turn.
std::string object(const Members& members)
{
    std::string text = "{";
    for (const auto& [key, value] : members) {
        // Anything longer than the opening brace means a member is already there, so a comma is
        // due; an empty list gives "{}".
        if (text.size() > 1)
            text += ",";
        // Neither part is escaped here: string values must bring their own quotes, and a key may
        // contain a JSON escape.
        text += "\"" + key + "\":" + value;
    }
    return text + "}";
}

// The order matters: PositionalForm sends these values as an array without keys, and KeyRules
// changes the key at index 0, expecting it to be id.
Members item_members()
{
    return {
        {"id", "42"},
        {"status", "\"inherit\""},
        {"filename", "\"photo.jpg\""},
        {"mime_type", "\"image/jpeg\""},
        {"url", "\"https://example.com/wp-content/uploads/2026/12/photo.jpg\""},
        {"relative_path", "\"2026/12/photo.jpg\""},
        {"filesize", "1234"},
        {"hash", "\"sha256:" + std::string(64, 'a') + "\""},
        {"modified_at", "\"2026-12-01T10:00:00\""},
        {"alt_text", "\"Alt\""},
        {"caption", "\"Cap\""},
        {"description", "\"Desc\""},
        {"width", "640"},
        {"height", "480"},
        {"thumbnail_url", "\"https://example.com/thumb.jpg\""},
    };
}

// The item with one member's raw value replaced (nullopt: the member removed).
std::string item_with(const std::string& key, std::optional<std::string> raw)
{
    // The replacement takes the old member's place, so the order is kept. A key that matches no
    // member leaves the item unchanged, so a misspelled key would make an accepting case pass
    // without testing anything.
    Members members;
    for (auto& member : item_members()) {
        if (member.first != key)
            members.push_back(member);
        else if (raw)
            members.emplace_back(key, *raw);
    }
    return object(members);
}

TEST(ReadRemoteMediaItem, ReadsEveryField)
{
    auto item = read_record<RemoteMediaItem>(object(item_members()));
    ASSERT_TRUE(item) << item.error();
    EXPECT_EQ(item->id, 42);
    EXPECT_EQ(item->status, "inherit");
    EXPECT_EQ(item->relative_path, "2026/12/photo.jpg");
    EXPECT_EQ(item->filesize, 1234u);
    EXPECT_EQ(item->hash, "sha256:" + std::string(64, 'a'));
    EXPECT_EQ(item->modified_at, "2026-12-01T10:00:00");
    EXPECT_EQ(item->description, "Desc");
    EXPECT_EQ(item->width, 640u);
    EXPECT_EQ(item->height, 480u);
    EXPECT_EQ(item->thumbnail_url, "https://example.com/thumb.jpg");
}

TEST(ReadRemoteMediaItem, ValueRules)
{
    // In raw, nullopt removes the member, while the text "null" keeps the key with a JSON null.
    // Optional fields accept both and required ones accept neither.
    struct Case { const char* name; std::string key; std::optional<std::string> raw; bool ok; };
    const Case cases[] = {
        {"optional missing", "filesize", std::nullopt, true},
        {"optional null", "hash", "null", true},
        {"required missing", "modified_at", std::nullopt, false},
        {"required null", "status", "null", false},
        {"negative id", "id", "-7", true},
        {"id 0", "id", "0", false},
        {"smallest id", "id", "-9223372036854775808", true},
        {"id below range", "id", "-9223372036854775809", false},
        {"largest id", "id", "9223372036854775807", true},
        {"id beyond range", "id", "9223372036854775808", false},
        {"id as string", "id", "\"42\"", false},
        {"width -1", "width", "-1", false},
        {"width 1.0", "width", "1.0", false},
        {"width as string", "width", "\"640\"", false},
        {"width 2^32-1", "width", "4294967295", true},
        {"width 2^32", "width", "4294967296", false},
        {"filesize 2^32", "filesize", "4294967296", true},
        {"filesize 2^64-1", "filesize", "18446744073709551615", true},
        {"filesize 2^64", "filesize", "18446744073709551616", false},
        {"filesize with exponent", "filesize", "1e3", false},
        {"filesize negative", "filesize", "-1", false},
        {"text as number", "caption", "5", false},
        {"text with escapes", "caption", "\"a\\u00e9\\n\\\"b\"", true},
        {"lone surrogate escape", "caption", "\"\\ud800\"", false},
        {"invalid UTF-8", "caption", "\"\xC3\x28\"", false},
        {"text as object", "alt_text", "{}", false},
    };
    for (const auto& c : cases) {
        // The rest of the item is valid, so a rejection comes from the one changed value. The rows
        // fix the ranges: id is a signed 64-bit number other than 0, width stops at 2^32-1 and
        // filesize at 2^64-1, so 4294967296 is too large for width but fine for filesize. 1.0 and
        // 1e3 are valid JSON numbers, yet integer fields refuse them.
        auto item = read_record<RemoteMediaItem>(item_with(c.key, c.raw));
        EXPECT_EQ(item.has_value(), c.ok) << c.name << (item ? "" : ": " + item.error());
    }
    // The table only checks acceptance, so two of its values are read again to check what is
    // stored.
    auto negative = read_record<RemoteMediaItem>(item_with("id", "-7"));
    ASSERT_TRUE(negative);
    EXPECT_EQ(negative->id, -7);
    auto escaped = read_record<RemoteMediaItem>(item_with("caption", "\"a\\u00e9\\n\\\"b\""));
    ASSERT_TRUE(escaped);
    EXPECT_EQ(escaped->caption, "a\xC3\xA9\n\"b");
}

TEST(ReadRemoteMediaItem, KeyRules)
{
    Members members = item_members();
    // Works on a copy and appends at the end, so a repeated key comes after its first, valid
    // occurrence.
    auto with_extra = [&](const std::string& key, const std::string& raw) {
        Members copy = members;
        copy.emplace_back(key, raw);
        return object(copy);
    };
    // A repeated known key is an error; neither the first nor the last value wins.
    EXPECT_FALSE(read_record<RemoteMediaItem>(with_extra("id", "43")));
    EXPECT_FALSE(read_record<RemoteMediaItem>(with_extra("width", "null")));  // optional, still once
    Members unknown = members;
    // Unknown keys are skipped whatever their value, and may even repeat, so the plugin can add
    // fields without breaking the client.
    unknown.emplace_back("new_field", "{\"deep\":[1,2,{\"x\":null}]}");
    unknown.emplace_back("new_field", "\"again\"");
    EXPECT_TRUE(read_record<RemoteMediaItem>(object(unknown)));
    // "ID" names no field: skipped, and then `id` is missing.
    Members upper = members;
    upper[0].first = "ID";
    EXPECT_FALSE(read_record<RemoteMediaItem>(object(upper)));
    // A key written with an escape is the same key.
    Members escaped = members;
    escaped[0].first = "\\u0069d";
    EXPECT_TRUE(read_record<RemoteMediaItem>(object(escaped)));
}

TEST(ReadRemoteMediaItem, PositionalForm)
{
    std::string values;
    // Collects the values in item_members order, separated by commas, to form an array without
    // keys.
    for (const auto& [key, raw] : item_members())
        values += (values.empty() ? "" : ",") + raw;
    auto item = read_record<RemoteMediaItem>("[" + values + "]");
    ASSERT_TRUE(item) << item.error();
    EXPECT_EQ(item->id, 42);
    EXPECT_EQ(item->thumbnail_url, "https://example.com/thumb.jpg");
    EXPECT_FALSE(read_record<RemoteMediaItem>("[" + values + ",1]"));
    // The last value has no comma inside, so the last comma found is the separator before it, and
    // cutting there leaves the array one value short. Like the extra value above, that must fail:
    // the length has to match exactly.
    EXPECT_FALSE(read_record<RemoteMediaItem>("[" + values.substr(0, values.rfind(',')) + "]"));
}

TEST(ReadBody, TheWholeBodyIsOneJsonValue)
{
    struct Case { const char* name; std::string body; bool ok; };
    const Case cases[] = {
        {"object", R"({"deleted":true})", true},
        {"white space around", " \n\t{\"deleted\":false}\r\n ", true},
        {"second value", R"({"deleted":true}{"deleted":true})", false},
        {"trailing text", R"({"deleted":true} x)", false},
        {"byte order mark", "\xEF\xBB\xBF{\"deleted\":true}", false},
        {"comment", R"({"deleted":true} // done)", false},
        {"trailing comma", R"({"deleted":true,})", false},
        {"empty", "", false},
        {"html", "<html><body>Error</body></html>", false},
        {"positional", "[true]", true},
        {"positional too long", "[true,false]", false},
        {"positional empty", "[]", false},
        {"number for boolean", R"({"deleted":1})", false},
        {"string for boolean", R"({"deleted":"true"})", false},
        {"missing", "{}", false},
        {"not a record", "true", false},
    };
    // The record has a single required boolean, so the cases can concentrate on what surrounds it:
    // JSON white space is allowed around the value, but a byte order mark, a comment or a second
    // value is not.
    for (const auto& c : cases)
        EXPECT_EQ(read_record<PermanentDeleteResponse>(c.body).has_value(), c.ok) << c.name;
    EXPECT_TRUE(read_record<PermanentDeleteResponse>("[true]")->deleted);
}

TEST(ReadPluginStatus, OptionalAndRequiredFields)
{
    const Members full = {
        {"site_name", "\"My Site\""},       {"site_url", "\"https://example.com\""},
        {"site_icon_url", "\"https://example.com/icon.png\""},
        {"plugin_version", "\"1.2.0\""},    {"wordpress_version", "\"6.7\""},
        {"max_upload_size", "134217728"},   {"supports_replace", "true"},
        {"supports_delete", "false"},       {"supports_permanent_delete", "true"},
    };
    // Drops the named keys, then appends the extra members. To replace a member, name its key in
    // both arguments; otherwise the key would appear twice and the read would fail for that reason
    // instead.
    auto without = [&](std::initializer_list<std::string> keys, Members extra = {}) {
        Members members;
        for (const auto& member : full)
            if (std::find(keys.begin(), keys.end(), member.first) == keys.end())
                members.push_back(member);
        members.insert(members.end(), extra.begin(), extra.end());
        return object(members);
    };
    auto status = read_record<PluginStatus>(object(full));
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(status->site_name, "My Site");
    EXPECT_EQ(status->max_upload_size, 134217728u);
    EXPECT_EQ(status->supports_permanent_delete, true);

    auto bare = read_record<PluginStatus>(without({"site_icon_url", "supports_permanent_delete"}));
    ASSERT_TRUE(bare) << bare.error();
    // A missing icon leaves the field empty rather than failing the read.
    EXPECT_FALSE(bare->site_icon_url);
    EXPECT_FALSE(bare->supports_permanent_delete);

    // An explicit null reads the same as a missing key, whereas the empty string below is kept as
    // a present value.
    auto null_icon = read_record<PluginStatus>(without({"site_icon_url"}, {{"site_icon_url", "null"}}));
    ASSERT_TRUE(null_icon);
    EXPECT_FALSE(null_icon->site_icon_url);
    auto empty_icon = read_record<PluginStatus>(without({"site_icon_url"}, {{"site_icon_url", "\"\""}}));
    ASSERT_TRUE(empty_icon);
    EXPECT_EQ(empty_icon->site_icon_url, "");

    // Required members fail when missing, null or of the wrong type; the number 1 does not count
    // as true.
    EXPECT_FALSE(read_record<PluginStatus>(without({"max_upload_size"})));
    EXPECT_FALSE(read_record<PluginStatus>(without({"supports_replace"}, {{"supports_replace", "1"}})));
    EXPECT_FALSE(read_record<PluginStatus>(without({"site_url"}, {{"site_url", "null"}})));
}

TEST(ReadMediaListResponse, PagesAndTheirItems)
{
    auto empty = read_record<MediaListResponse>(
        R"({"items":[],"pagination":{"page":1,"per_page":100,"total":0,"total_pages":0}})");
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_TRUE(empty->items.empty());
    // The positional order is page, per_page, total, total_pages; a site without media gives a
    // valid page with zero totals.
    EXPECT_EQ(empty->pagination, (MediaListPagination{1, 100, 0, 0}));

    const std::string good = object(item_members());
    // Pagination comes before items and is written as an array, so this also shows that key order
    // is free and that a nested record may use the positional form.
    auto page = read_record<MediaListResponse>("{\"pagination\":[2,1,5,5],\"items\":[" + good + "," +
                                               item_with("id", "43") + "]}");
    ASSERT_TRUE(page) << page.error();
    ASSERT_EQ(page->items.size(), 2u);
    // The changed id sits on the second item, which shows that items keep the order of the answer.
    EXPECT_EQ(page->items[1].id, 43);
    EXPECT_EQ(page->pagination.total_pages, 5u);

    // This pagination is valid, so the two reads that use it can fail only because of their items.
    const std::string pagination = R"("pagination":{"page":1,"per_page":100,"total":2,"total_pages":1})";
    // One bad attachment fails the whole page.
    EXPECT_FALSE(read_record<MediaListResponse>("{\"items\":[" + good + "," + item_with("width", "-1") +
                                                "]," + pagination + "}"));
    EXPECT_FALSE(read_record<MediaListResponse>("{\"items\":{}," + pagination + "}"));
    EXPECT_FALSE(read_record<MediaListResponse>(R"({"items":[],"pagination":"1"})"));
    // A range error inside the nested pagination fails the whole answer, just as a bad item does.
    EXPECT_FALSE(read_record<MediaListResponse>(R"({"items":[],"pagination":{"page":1,"per_page":100,"total":-1,"total_pages":0}})"));
    EXPECT_FALSE(read_record<MediaListResponse>(R"({"items":[]})"));
}

TEST(ReadBody, DeepNestingInAnUnknownKeyIsSkippedWithoutTrouble)
{
    // A reader that recursed once per bracket could run out of stack at 100000 levels. The deleted
    // key follows the nested value, so the reader must also find the exact end of what it skips.
    std::string deep = std::string(100000, '[') + std::string(100000, ']');
    EXPECT_TRUE(read_record<PermanentDeleteResponse>("{\"x\":" + deep + ",\"deleted\":true}"));
}

} // namespace
} // namespace ambrel::wp
