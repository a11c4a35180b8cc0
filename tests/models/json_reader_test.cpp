// Input readers: accepted forms and the exact failure texts the page shows.
#include <gtest/gtest.h>

#include "models/json.hpp"
#include "support/result_text.hpp"

using namespace ambrel::models;
using nlohmann::json;

namespace {

// Both pointers are borrowed: the text behind them must live until check_cases returns.
struct Case {
    const char* input; // JSON text
    const char* expected; // failure text, or nullptr for success
};

// Works for each reader that takes parsed JSON and returns a value or an error text. A case that
// fails is reported with its input and the loop goes on, so one run shows every wrong text.
template <class Reader>
void check_cases(Reader reader, std::initializer_list<Case> cases)
{
    for (const auto& c : cases) {
        const auto result = reader(json::parse(c.input));
        // The error is streamed only when the expectation fails, so error() is not called on a
        // result that holds a value.
        if (c.expected == nullptr)
            EXPECT_TRUE(result.has_value()) << c.input << " -> " << result.error();
        else if (result.has_value())
            ADD_FAILURE() << c.input << " was accepted; expected: " << c.expected;
        else
            EXPECT_EQ(result.error(), c.expected) << c.input;
    }
}

} // namespace

TEST(JsonReader, ConnectSiteInputCases)
{
    // An input may be an object, with unknown keys ignored, or an array holding the fields in
    // declared order. Empty strings pass: the reader checks shape, not content. In an array,
    // elements are judged from the front, so `["u",1,"p"]` fails on the type of its second element
    // before its length of 3 is noticed. In an object, a wrong type wins over a missing field:
    // `{"username":{}}` reports the map although site_url is absent too.
    check_cases(read_connect_site_input, {
        {R"({"site_url":"u","username":"n","application_password":"p","local_root":"/r"})", nullptr},
        {R"({"site_url":"u","username":"n","application_password":"p","local_root":"/r","extra":[1,{}]})", nullptr},
        {R"({"site_url":"","username":"","application_password":"","local_root":""})", nullptr},
        {R"(["u","n","p","/r"])", nullptr},
        {R"(["u","n","p"])", "invalid length 3, expected struct ConnectSiteInput with 4 elements"},
        {R"([])", "invalid length 0, expected struct ConnectSiteInput with 4 elements"},
        {R"(["u","n","p","/r","x"])", "invalid length 5, expected fewer elements in array"},
        {R"(["u",1,"p"])", "invalid type: integer `1`, expected a string"},
        {R"({"site_url":null,"username":"n","application_password":"p","local_root":"/r"})",
         "invalid type: null, expected a string"},
        {R"({"username":"n","application_password":"p","local_root":"/r"})", "missing field `site_url`"},
        {R"({})", "missing field `site_url`"},
        // Keys are visited in ascending byte order: local_root's error comes before username's.
        {R"({"username":true,"local_root":false})", "invalid type: boolean `false`, expected a string"},
        {R"({"site_url":[],"username":{}})", "invalid type: sequence, expected a string"},
        {R"({"username":{}})", "invalid type: map, expected a string"},
        {R"("https://x")", R"(invalid type: string "https://x", expected struct ConnectSiteInput)"},
        {R"(null)", "invalid type: null, expected struct ConnectSiteInput"},
        {R"(true)", "invalid type: boolean `true`, expected struct ConnectSiteInput"},
        {R"(-3)", "invalid type: integer `-3`, expected struct ConnectSiteInput"},
    });

    // The table only shows that the array form is accepted; this pins which element lands in which
    // field.
    const auto read = read_connect_site_input(json::parse(R"(["u","n","p","/r"])"));
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, (ConnectSiteInput{"u", "n", "p", "/r"}));
}

TEST(JsonReader, SiteSettingsInputCases)
{
    // Left open after the last key: with_interval appends the value as raw JSON text and the
    // closing brace, so a case can hold a number, a quoted string or null.
    const char* prefix = R"({"auto_sync_mode":"off","local_delete_behavior":"ask","remote_delete_behavior":"ask",)"
                         R"("remote_refresh_interval_seconds":)";
    auto with_interval = [&](const std::string& interval) { return std::string(prefix) + interval + "}"; };
    // These are named strings because the table keeps only their c_str() pointers. The expected
    // text for 1e300 can be a temporary, since it lives until the whole check_cases call ends.
    const std::string ok = with_interval("1000"), max = with_interval("4294967295"), big = with_interval("4294967296"),
                      neg = with_interval("-1"), half = with_interval("10.5"), whole = with_interval("10.0"),
                      huge = with_interval("1e300"), tiny = with_interval("1e-7"), text = with_interval(R"("10")"),
                      nul = with_interval("null"), past_u64 = with_interval("18446744073709551616");
    // 4294967295 is the largest u32 and passes; one more is still an integer, so it fails as an
    // invalid value. 18446744073709551616 is 2^64, too big for a 64-bit integer, so the parser
    // yields a double and the message speaks of a floating point, with the shortest digits that
    // give that double back. 10.0 is refused too: a whole value written as a float is not taken as
    // an integer.
    check_cases(read_site_settings_input, {
        {ok.c_str(), nullptr},
        {max.c_str(), nullptr},
        {big.c_str(), "invalid value: integer `4294967296`, expected u32"},
        {neg.c_str(), "invalid value: integer `-1`, expected u32"},
        {half.c_str(), "invalid type: floating point `10.5`, expected u32"},
        {whole.c_str(), "invalid type: floating point `10.0`, expected u32"},
        {huge.c_str(), ("invalid type: floating point `1" + std::string(300, '0') + ".0`, expected u32").c_str()},
        {tiny.c_str(), "invalid type: floating point `0.0000001`, expected u32"},
        {past_u64.c_str(), "invalid type: floating point `18446744073709552000.0`, expected u32"},
        {text.c_str(), R"(invalid type: string "10", expected u32)"},
        {nul.c_str(), "invalid type: null, expected u32"},
        {R"(["push","ask","ask",10])", nullptr},
        {R"(["push","ask","ask"])", "invalid length 3, expected struct SiteSettingsInput with 4 elements"},
        {R"(["push","ask","ask",-5,1])", "invalid value: integer `-5`, expected u32"},
        {R"(["push","ask","ask",5,1])", "invalid length 5, expected fewer elements in array"},
        {R"({"auto_sync_mode":"push"})", "missing field `local_delete_behavior`"},
        {R"(7.25)", "invalid type: floating point `7.25`, expected struct SiteSettingsInput"},
    });

    // An accepted interval must also arrive unchanged, and the three modes in their own fields.
    const auto read = read_site_settings_input(json::parse(ok));
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, (SiteSettingsInput{"off", "ask", "ask", 1000}));
}

TEST(JsonReader, MetadataInputCases)
{
    check_cases(read_metadata_input, {
        {R"({"alt_text":"a","caption":"c","description":"d"})", nullptr},
        {R"({"alt_text":"a","caption":"c"})", "missing field `description`"},
        {R"({"description":"d"})", "missing field `alt_text`"},
        {R"(["a","c"])", "invalid length 2, expected struct MetadataInput with 3 elements"},
        {R"(["a","c","d",null])", "invalid length 4, expected fewer elements in array"},
        {R"({"caption":"say \"hi\"\n\\","alt_text":5})", "invalid type: integer `5`, expected a string"},
        {R"([])", "invalid length 0, expected struct MetadataInput with 3 elements"},
        {R"("q\"\\\n\t\u0001ü")", "invalid type: string \"q\\\"\\\\\\n\\t\\u{1}ü\", expected struct MetadataInput"},
    });
}

TEST(JsonReader, ProgrammaticSignedIntegersFollowTheSameRules)
{
    // Parsed text stores a number without a minus sign as unsigned. Building the value from
    // std::int64_t stores 15 as signed, a kind that the cases from text don't reach for positive
    // numbers.
    json value = {{"auto_sync_mode", "push"}, {"local_delete_behavior", "ask"}, {"remote_delete_behavior", "ask"},
                  {"remote_refresh_interval_seconds", std::int64_t{15}}};
    ASSERT_TRUE(read_site_settings_input(value).has_value());
    EXPECT_EQ(read_site_settings_input(value)->remote_refresh_interval_seconds, 15u);
    // Now the same signed kind with a negative value: it must be refused with the wording that
    // parsed text gets.
    value["remote_refresh_interval_seconds"] = std::int64_t{-7};
    EXPECT_EQ(ambrel::test::error_text(read_site_settings_input(value)), "invalid value: integer `-7`, expected u32");
}

TEST(JsonReader, DescribesFloatsLikeTheReaderMessages)
{
    // Floats are written without an exponent and with at least one decimal: 1e21 is spelled out
    // with its 21 zeros and `.0`, -2.5e-3 becomes -0.0025. Negative zero keeps its sign.
    const std::pair<double, const char*> cases[] = {
        {10.5, "floating point `10.5`"}, {-0.0, "floating point `-0.0`"}, {1e21, "floating point `1000000000000000000000.0`"},
        {-2.5e-3, "floating point `-0.0025`"}, {0.1, "floating point `0.1`"}, {123456.789, "floating point `123456.789`"},
    };
    for (const auto& [value, expected] : cases)
        EXPECT_EQ(describe_json_value(json(value)), expected);
}
