// JSON writers: every key in declared order, absent values as null, compact text.
#include <gtest/gtest.h>

#include "models/json.hpp"

using namespace ambrel::models;

// The whole text is compared, so a key that is moved, renamed or dropped, or a space added between
// tokens, fails the test. Adding a field to MediaItem means extending this text at the field's
// place.
TEST(JsonWriter, MediaItemWithEverythingAbsentHasAll29KeysInOrder)
{
    // Only the six fields below are set. The optional ones must come out as null, while alt_text,
    // caption and description are plain strings and come out as "".
    MediaItem item;
    item.id = "m1";
    item.site_id = "s1";
    item.filename = "a.jpg";
    item.sync_status = "synced";
    item.created_at = "2026-01-01T00:00:00Z";
    item.updated_at = "2026-01-02T00:00:00Z";
    EXPECT_EQ(dump(to_json(item)),
              R"({"id":"m1","site_id":"s1","wp_attachment_id":null,"local_path":null,"remote_path":null,)"
              R"("remote_url":null,"thumbnail_url":null,"filename":"a.jpg","mime_type":null,"file_hash":null,)"
              R"("local_hash":null,"remote_hash":null,"ignored_local_hash":null,"ignored_remote_hash":null,)"
              R"("ignored_status":null,"ignored_at":null,"filesize":null,"local_modified_at":null,)"
              R"("remote_modified_at":null,"last_synced_at":null,"sync_status":"synced","conflict_state":null,)"
              R"("alt_text":"","caption":"","description":"","width":null,"height":null,)"
              R"("created_at":"2026-01-01T00:00:00Z","updated_at":"2026-01-02T00:00:00Z"})");
}

TEST(JsonWriter, MediaItemIntegersAtTheirLimits)
{
    // The extremes of each width: the largest unsigned 64-bit size would turn negative or lose
    // digits if it went through a signed integer or a double, and 4294967295 is the largest 32-bit
    // width. A height of 0 is a value that is present, so it must print as 0 and not as null.
    MediaItem item;
    item.wp_attachment_id = -42;
    item.filesize = 18446744073709551615ULL;
    item.width = 4294967295U;
    item.height = 0;
    const auto json = to_json(item);
    const auto text = dump(json);
    // The comma in each searched text marks the end of the number, so -42 can't match the start of
    // a longer one such as -420.
    EXPECT_NE(text.find(R"("wp_attachment_id":-42,)"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("filesize":18446744073709551615,)"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("width":4294967295,"height":0,)"), std::string::npos) << text;
}

TEST(JsonWriter, SiteRecordWithoutIconKeepsTheKeyAsNull)
{
    // The fields are filled by position, so this depends on the declared order of SiteRecord. In
    // the name, the quotes are escaped and ü stays plain UTF-8.
    SiteRecord site{"id1", "Blog \"ü\"", "https://x.test", "/home/u/Ambrel", "admin", std::nullopt,
                    "2026-01-01T00:00:00Z", "2026-01-01T00:00:00Z"};
    EXPECT_EQ(dump(to_json(site)),
              R"({"id":"id1","name":"Blog \"ü\"","url":"https://x.test","local_root":"/home/u/Ambrel",)"
              R"("username":"admin","site_icon_url":null,"created_at":"2026-01-01T00:00:00Z",)"
              R"("updated_at":"2026-01-01T00:00:00Z"})");
    // The same record with an icon set: the key now carries the address in place of null.
    site.site_icon_url = "https://x.test/i.png";
    EXPECT_NE(dump(to_json(site)).find(R"("site_icon_url":"https://x.test/i.png")"), std::string::npos);
}

TEST(JsonWriter, SettingsAndMetadata)
{
    // Also filled by position: 300 is the refresh interval, followed by the two times. The
    // interval prints as a bare number.
    SiteSettings settings{"s", "push", "ask", "keep_local", 300, "t1", "t2"};
    EXPECT_EQ(dump(to_json(settings)),
              R"({"site_id":"s","auto_sync_mode":"push","local_delete_behavior":"ask",)"
              R"("remote_delete_behavior":"keep_local","remote_refresh_interval_seconds":300,)"
              R"("created_at":"t1","updated_at":"t2"})");
    // A line break inside a value leaves as the two characters `\n`, so the text stays on one
    // line.
    EXPECT_EQ(dump(to_json(MetadataInput{"a\nb", "", "d"})), R"({"alt_text":"a\nb","caption":"","description":"d"})");
}

TEST(JsonWriter, EventPageItemsFirstThenCounts)
{
    SyncEventPage empty;
    // A default page is already a valid answer for no events: page 1 of 1 with 25 per page, not 0
    // pages.
    EXPECT_EQ(dump(to_json(empty)), R"({"items":[],"page":1,"per_page":25,"total":0,"total_pages":1})");

    // The numbers are page 2, 3 per page, 7 in total and 3 pages. Only two items are given
    // although the page could hold three: the counts are written as they were set, not taken from
    // the list.
    SyncEventPage page{{SyncEvent{"e1", "s1", std::nullopt, "uploaded", "success", "Uploaded a.jpg", "t"},
                        SyncEvent{"e2", "s1", "m1", "local_media_added", "error", std::nullopt, "u"}},
                       2, 3, 7, 3};
    // Absent ids and messages print as null, one in each event, so both optional fields are seen
    // in both states.
    EXPECT_EQ(dump(to_json(page)),
              R"({"items":[{"id":"e1","site_id":"s1","media_item_id":null,"event_type":"uploaded",)"
              R"("status":"success","message":"Uploaded a.jpg","created_at":"t"},)"
              R"({"id":"e2","site_id":"s1","media_item_id":"m1","event_type":"local_media_added",)"
              R"("status":"error","message":null,"created_at":"u"}],"page":2,"per_page":3,"total":7,"total_pages":3})");
}

TEST(JsonWriter, ListIsAnArrayInListOrder)
{
    // The two entries differ only in alt_text, which is enough to show their order.
    std::vector<MetadataInput> list{{"1", "", ""}, {"2", "", ""}};
    EXPECT_EQ(dump(to_json(list)),
              R"([{"alt_text":"1","caption":"","description":""},{"alt_text":"2","caption":"","description":""}])");
    // An empty list is `[]`, not null.
    EXPECT_EQ(dump(to_json(std::vector<MediaItem>{})), "[]");
}
