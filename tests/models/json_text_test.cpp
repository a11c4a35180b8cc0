// The direct JSON text writer gives exactly the bytes of the tree writer, dump(to_json(...)).
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "models/json.hpp"
#include "models/json_text.hpp"

using namespace ambrel::models;

namespace {

template <class T>
void expect_same_text(const T& value)
{
    EXPECT_EQ(json_text(value), dump(to_json(value)));
}

// Strings whose escaping differs between naive writers: quotes and backslashes, every control
// character, DEL, well-formed sequences at the edges of each length, and ill-formed ones the
// tree writer replaces (stray continuations, overlong forms, surrogates, beyond U+10FFFF, cut
// short at the end or in the middle, a bad byte between good ones).
const std::vector<std::string> kStrings = [] {
    std::vector<std::string> strings = {
        "",
        "plain ascii /path/photo-1.jpg",
        "quote \" backslash \\ slash /",
        "\x7f del",
        "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
        "\xc2\x80 \xdf\xbf \xe0\xa0\x80 \xef\xbf\xbf \xf0\x90\x80\x80 \xf4\x8f\xbf\xbf",
        "\xed\x9f\xbf \xee\x80\x80",
        "\x80",
        "a\xbf" "b",
        "\xc0\xaf",
        "\xc1\xbf",
        "\xe0\x80\x80",
        "\xe0\x9f\xbf",
        "\xed\xa0\x80",
        "\xed\xbf\xbf",
        "\xf0\x80\x80\x80",
        "\xf0\x8f\xbf\xbf",
        "\xf4\x90\x80\x80",
        "\xf5\x80\x80\x80",
        "\xf8\x88\x80\x80\x80",
        "\xfe\xff",
        "end cut \xe2\x82",
        "end cut \xf0\x9f\x98",
        "end cut \xc3",
        "mid cut \xe2\x82 then",
        "mid cut \xe2\x82\xe2\x82\xac",
        "\xc3\xa9\xff\xc3\xa9",
        "\xff\xff\xff",
        "bad \xc3\n then control",
        std::string(1000, 'x') + "\xc3" + std::string(1000, 'y'),
    };
    for (int c = 0; c < 0x20; ++c)
        strings.push_back("<" + std::string(1, static_cast<char>(c)) + ">");
    return strings;
}();

MediaItem full_item(const std::string& text)
{
    MediaItem item;
    item.id = "m-" + text;
    item.site_id = "s";
    item.wp_attachment_id = std::numeric_limits<std::int64_t>::min();
    item.local_path = "/l/" + text;
    item.remote_path = "r";
    item.remote_url = "https://x.test/" + text;
    item.thumbnail_url = "t";
    item.filename = text;
    item.mime_type = "image/jpeg";
    item.file_hash = "fh";
    item.local_hash = "lh";
    item.remote_hash = "rh";
    item.ignored_local_hash = "ilh";
    item.ignored_remote_hash = "irh";
    item.ignored_status = "ignored";
    item.ignored_at = "ia";
    item.filesize = std::numeric_limits<std::uint64_t>::max();
    item.local_modified_at = "lm";
    item.remote_modified_at = "rm";
    item.last_synced_at = "ls";
    item.sync_status = "conflict";
    item.conflict_state = "both_changed";
    item.alt_text = text;
    item.caption = "c" + text;
    item.description = text + "d";
    item.width = std::numeric_limits<std::uint32_t>::max();
    item.height = 0;
    item.created_at = "ca";
    item.updated_at = "ua";
    return item;
}

} // namespace

TEST(JsonText, EveryStringOfTheTableAsTheTreeWriterEscapesIt)
{
    for (const auto& text : kStrings) {
        std::string out;
        append_json_string(out, text);
        EXPECT_EQ(out, dump(Json(text))) << "for the bytes of: " << dump(Json(text));
    }
}

TEST(JsonText, InvalidUtf8IsReplacedNotDropped)
{
    // The fixture above must reach the replacement path: one case spelled out.
    std::string out;
    append_json_string(out, "a\xff" "b\xe2\x82");
    EXPECT_EQ(out, "\"a\xef\xbf\xbd" "b\xef\xbf\xbd\"");
}

TEST(JsonText, EveryByteAtEveryPlaceOfALongerText)
{
    // Plain text is passed over eight bytes at a time: each byte value, at each place of a text
    // longer than two such blocks, next to bytes on either side of the values that need a look.
    for (int c = 0; c < 256; ++c)
        for (std::size_t at = 0; at < 20; ++at) {
            std::string text = "~ !#[]0Az" + std::string(11, '\x7f');
            text[at] = static_cast<char>(c);
            std::string out = "kept";
            append_json_string(out, text);
            ASSERT_EQ(out, "kept" + dump(Json(text))) << "byte " << c << " at " << at;
        }
}

TEST(JsonText, RandomByteStringsAsTheTreeWriterEscapesThem)
{
    // Bytes drawn mostly from the ones that decide a sequence's fate.
    const std::string alphabet = std::string("a\"\\\n\x01\x7f") + "\x80\x8f\x90\x9f\xa0\xbf\xc0\xc1\xc2\xdf\xe0\xe1" +
                                 "\xec\xed\xee\xef\xf0\xf1\xf3\xf4\xf5\xff";
    std::mt19937 random(20261217);
    std::uniform_int_distribution<std::size_t> length(0, 10);
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    for (int n = 0; n < 20000; ++n) {
        std::string text(length(random), ' ');
        for (auto& c : text)
            c = alphabet[pick(random)];
        std::string out;
        append_json_string(out, text);
        ASSERT_EQ(out, dump(Json(text))) << "for the bytes of: " << dump(Json(text));
    }
}

TEST(JsonText, MediaItemsWithEveryFieldSetOrAbsent)
{
    for (const auto& text : kStrings) {
        expect_same_text(full_item(text));
        MediaItem bare;
        bare.filename = text;
        expect_same_text(bare);
    }
    MediaItem negative = full_item("n");
    negative.wp_attachment_id = -1;
    expect_same_text(negative);
}

TEST(JsonText, ListsAndTheOtherRecords)
{
    expect_same_text(std::vector<MediaItem>{});
    expect_same_text(std::vector<MediaItem>{full_item("a"), MediaItem{}, full_item("\xc3\xa9\"")});
    for (const auto& text : {std::string("Blog \"\xc3\xbc\""), std::string("\xff")}) {
        const SiteRecord site{"id", text, "u", "/r", "admin", std::nullopt, "c", "d"};
        SiteRecord with_icon = site;
        with_icon.site_icon_url = text;
        expect_same_text(std::vector<SiteRecord>{site, with_icon});
        expect_same_text(SiteSettings{"s", text, "ask", "keep_local", 4294967295U, "t1", "t2"});
        expect_same_text(MetadataInput{text, "", "d\n"});
        const SyncEvent bare{"e1", "s", std::nullopt, "upload", "ok", std::nullopt, "t"};
        const SyncEvent full{"e2", "s", "m", "download", "failed", text, "t"};
        expect_same_text(bare);
        expect_same_text(SyncEventPage{{bare, full}, 2, 25, 27, 2});
    }
    expect_same_text(SyncEventPage{});
}
