/*
 * Checks the text form of new ids and of UTC times, against a pattern and against exact strings.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "models/ids.hpp"

using namespace ambrel::models;

TEST(Ids, UuidIsVersion4LowerCaseHyphenatedAndFresh)
{
    // The third group starts with the version digit 4; the fourth starts with 8, 9, a or b, the
    // variant bits 10.
    const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        const auto id = new_uuid();
        EXPECT_TRUE(std::regex_match(id, form)) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 100u);
}

TEST(Ids, UtcTextHasWholeSecondsAndZ)
{
    using namespace std::chrono;
    // 999 ms past second 9 still prints 09: the fraction is cut off, not rounded up to 10.
    const auto when = sys_days{year{2026} / 12 / 17} + hours{4} + minutes{3} + seconds{9} + milliseconds{999};
    EXPECT_EQ(format_utc(when), "2026-12-17T04:03:09Z");
    EXPECT_EQ(format_utc(system_clock::time_point{}), "1970-01-01T00:00:00Z");
    EXPECT_EQ(utc_now().size(), 20u);
}
