// Reading a command's arguments: each kind of argument against the JSON values that fail it.
#include <gtest/gtest.h>

#include "app/args.hpp"
#include "support/result_text.hpp"

using namespace ambrel;
using nlohmann::json;

namespace {

// `args` is the whole argument object handed to the reader, not the value under `k`, so a row can
// also leave the key out or pass no object at all.
struct Case {
    const char* what;
    json args;
    std::string expected; // failure text, or "(succeeded)"
};

// The reader is a template parameter because each lambda returns a different result type.
// `error_text` reduces them to one string, so a row that succeeds proves only that the read did
// not fail, not which value came out.
template <class Read>
void check(const std::vector<Case>& cases, Read read)
{
    for (const auto& c : cases) {
        const app::ArgReader reader("cmd_name_x", c.args);
        EXPECT_EQ(test::error_text(read(reader)), c.expected) << c.what;
    }
}

// Failing rows compare the full text. A missing key therefore names the command twice: once in
// this prefix and once in the reason after it.
const std::string prefix = "invalid args `k` for command `cmd_name_x`: ";

TEST(Args, TextIsRequiredAndMustBeAString)
{
    // `json()` is a JSON null, not an empty object, and must fail with the same text as an object
    // without the key.
    check(
        {
            {"present", {{"k", "v"}}, "(succeeded)"},
            {"absent", json::object(), prefix + "command cmd_name_x missing required key k"},
            {"no object at all", json(), prefix + "command cmd_name_x missing required key k"},
            {"null", {{"k", nullptr}}, prefix + "invalid type: null, expected a string"},
            {"number", {{"k", 7}}, prefix + "invalid type: integer `7`, expected a string"},
            {"boolean", {{"k", true}}, prefix + "invalid type: boolean `true`, expected a string"},
            {"array", {{"k", json::array()}}, prefix + "invalid type: sequence, expected a string"},
        },
        [](const app::ArgReader& r) { return r.text("k"); });
}

TEST(Args, OptionalU32AcceptsWholeNumbersInRangeAndTreatsNullAsAbsent)
{
    // A whole number outside the range is an "invalid value", while another kind of JSON value is
    // an "invalid type". The edge is 2^32 - 1: 4294967295 passes and 4294967296 fails.
    check(
        {
            {"absent", json::object(), "(succeeded)"},
            {"null", {{"k", nullptr}}, "(succeeded)"},
            {"zero", {{"k", 0}}, "(succeeded)"},
            {"largest", {{"k", 4294967295u}}, "(succeeded)"},
            {"too large", {{"k", 4294967296u}}, prefix + "invalid value: integer `4294967296`, expected u32"},
            {"negative", {{"k", -1}}, prefix + "invalid value: integer `-1`, expected u32"},
            {"fraction", {{"k", 1.5}}, prefix + "invalid type: floating point `1.5`, expected u32"},
            {"string", {{"k", "2"}}, prefix + "invalid type: string \"2\", expected u32"},
        },
        [](const app::ArgReader& r) { return r.optional_u32("k"); });

    // `check` sees no values, so these lines confirm that 42 arrives as 42 and that an explicit
    // null is a successful read holding `nullopt`.
    const json args = {{"k", 42}, {"n", nullptr}};
    const app::ArgReader reader("cmd_name_x", args);
    EXPECT_EQ(reader.optional_u32("k").value(), 42u);
    EXPECT_EQ(reader.optional_u32("n").value(), std::nullopt);
}

TEST(Args, ListsBooleansAndRecords)
{
    // The inner braces `{"a", "b"}` build a JSON array. They would build an object only if each
    // element were itself a pair starting with a string, as in the record rows further down.
    check(
        {
            {"list", {{"k", {"a", "b"}}}, "(succeeded)"},
            {"list of a number", {{"k", {"a", 1}}}, prefix + "invalid type: integer `1`, expected a string"},
            {"not a list", {{"k", "a"}}, prefix + "invalid type: string \"a\", expected a sequence"},
        },
        [](const app::ArgReader& r) { return r.text_list("k"); });
    // The text "true" must not be converted to a boolean.
    check(
        {
            {"absent boolean", json::object(), "(succeeded)"},
            {"string boolean", {{"k", "true"}}, prefix + "invalid type: string \"true\", expected a boolean"},
        },
        [](const app::ArgReader& r) { return r.optional_bool("k"); });
    // A field missing inside the record is still reported under the argument `k`, whereas a
    // missing record uses the text for a missing key.
    check(
        {
            {"whole record", {{"k", {{"alt_text", "a"}, {"caption", "c"}, {"description", "d"}}}}, "(succeeded)"},
            {"record lacking a field", {{"k", {{"alt_text", "a"}, {"caption", "c"}}}},
             prefix + "missing field `description`"},
            {"absent record", json::object(), prefix + "command cmd_name_x missing required key k"},
        },
        [](const app::ArgReader& r) { return r.metadata_input("k"); });
}

} // namespace
