// The listing commands: defaults filled in by the command, everything else left to the store.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <vector>

#include "commands/listing.hpp"
#include "db/events.hpp"
#include "db/media.hpp"
#include "db/sites.hpp"
#include "models/json_text.hpp"

#include <nlohmann/json.hpp>
#include "support/result_text.hpp"
#include "support/temp_dir.hpp"

using namespace ambrel;

namespace {

class Listing : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto started = init_app_state(dir.path());
        ASSERT_TRUE(started.has_value()) << started.error();
        state = std::move(*started);
        auto guard = state->db.lock();
        auto& conn = guard->conn();
        ASSERT_TRUE(db::upsert_site(conn, {"s1", "n", "https://x.test", "/r", "a", std::nullopt, "t", "t"}));
        for (int i = 1; i <= 30; ++i) {
            const std::string second = (i < 10 ? "0" : "") + std::to_string(i);
            ASSERT_TRUE(db::insert_event(conn, "s1", std::nullopt, i % 2 ? "uploaded" : "remote_trashed", "success",
                                         "event " + std::to_string(i), "2026-01-01T00:00:" + second + "Z"));
        }
        for (const auto& [id, name, status] : {std::tuple{"m1", "b.jpg", "synced"}, {"m2", "a.jpg", "synced"},
                                               {"m3", "z.jpg", "conflict"}}) {
            models::MediaItem item;
            item.id = id;
            item.site_id = "s1";
            item.filename = name;
            item.sync_status = status;
            item.created_at = item.updated_at = "t";
            ASSERT_TRUE(db::upsert_media(conn, item));
        }
    }

    test::TempDir dir;
    std::unique_ptr<AppState> state;
};

} // namespace

TEST_F(Listing, MediaInTheStoresOrderAndEmptyForUnknownSites)
{
    const auto items = commands::list_media(*state, "s1");
    ASSERT_TRUE(items.has_value()) << items.error();
    ASSERT_EQ(items->size(), 3u);
    EXPECT_EQ((*items)[0].filename, "z.jpg");
    EXPECT_EQ((*items)[1].filename, "a.jpg");
    EXPECT_EQ((*items)[2].filename, "b.jpg");
    EXPECT_TRUE(commands::list_media(*state, "unknown").value().empty());
}

TEST_F(Listing, EventDefaultsArePage1Of25AllEverything)
{
    const auto page = commands::list_events(*state, "s1", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                            std::nullopt);
    ASSERT_TRUE(page.has_value()) << page.error();
    EXPECT_EQ(page->page, 1u);
    EXPECT_EQ(page->per_page, 25u);
    EXPECT_EQ(page->total, 30u);
    EXPECT_EQ(page->total_pages, 2u);
    ASSERT_EQ(page->items.size(), 25u);
    EXPECT_EQ(page->items.front().message, "event 30");
}

TEST_F(Listing, GivenValuesReachTheStoreUnchanged)
{
    auto page = commands::list_events(*state, "s1", 99, 0, std::string("  EVENT 1"), std::string("remote"),
                                      std::string("trashed"));
    ASSERT_TRUE(page.has_value()) << page.error();
    // Per page 0 becomes 1 and page 99 the last one: the store's clamping, not the command's.
    EXPECT_EQ(page->per_page, 1u);
    EXPECT_EQ(page->total, 5u); // remote_trashed events 10, 12, 14, 16, 18
    EXPECT_EQ(page->page, 5u);
    ASSERT_EQ(page->items.size(), 1u);
    EXPECT_EQ(page->items[0].message, "event 10");
}

TEST_F(Listing, PoisonedLockFailsBothCommands)
{
    EXPECT_THROW(
        {
            auto guard = state->db.lock().value();
            throw std::runtime_error("failed inside");
        },
        std::runtime_error);
    EXPECT_EQ(test::error_text(commands::list_media(*state, "s1")), "poisoned lock: another task failed inside");
    EXPECT_EQ(test::error_text(commands::list_events(*state, "s1", 1, 25, std::nullopt, std::nullopt, std::nullopt)),
              "poisoned lock: another task failed inside");
}

namespace {

// What list_media answers, read from the store at this moment: the whole list, the first part of
// two rows, the changes since `since`, and those changes and that part with their rows as arrays
// of values (turned back into records here, as the page does).
struct Answers {
    std::string whole, part, changes, values, values_part, parts_of_one;
    bool operator==(const Answers&) const = default;
};

// An answer whose rows are arrays of values, with each row made a record of its `columns` again
// (a value `true` is the same column's in the row before, `false` the column's before it) and
// `next` (which comes before the rows) put back last.
std::string as_records(const std::string& text)
{
    const auto values = nlohmann::ordered_json::parse(text);
    nlohmann::ordered_json records = nlohmann::ordered_json::object();
    for (const auto& [key, value] : values.items()) {
        if (key == "columns" || key == "next")
            continue;
        if (key != "changed") {
            records[key] = value;
            continue;
        }
        records[key] = nlohmann::ordered_json::array();
        nlohmann::ordered_json above;
        for (auto row : value) {
            nlohmann::ordered_json record = nlohmann::ordered_json::object();
            for (std::size_t i = 0; i < values.at("columns").size(); ++i) {
                if (row.at(i).is_boolean())
                    row[i] = row[i].get<bool>() ? above.at(i) : row.at(i - 1);
                record[values["columns"][i].get<std::string>()] = row.at(i);
            }
            records[key].push_back(std::move(record));
            above = std::move(row);
        }
    }
    records["next"] = values.at("next");
    return records.dump();
}

// The whole list's first three parts of one row each, as values: each part after the first is
// asked from where the one before ends, as the page asks them; the third has been read ahead.
std::string parts_of_one(AppState& state)
{
    std::string parts;
    std::optional<std::string> after;
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(state.background.wait_idle(std::chrono::seconds(10)));
        const auto text = commands::list_media_answer(state, "s1", 0, after, 1, true).value().text;
        parts += as_records(text);
        const auto next = nlohmann::json::parse(text).at("next");
        if (next.is_null())
            break;
        after = next.get<std::string>();
    }
    return parts;
}

Answers answered(AppState& state, std::int64_t since)
{
    return {commands::list_media_answer(state, "s1", std::nullopt, std::nullopt, std::nullopt, std::nullopt).value().text,
            commands::list_media_answer(state, "s1", 0, std::nullopt, 2, std::nullopt).value().text,
            commands::list_media_answer(state, "s1", since, std::nullopt, std::nullopt, std::nullopt).value().text,
            as_records(commands::list_media_answer(state, "s1", since, std::nullopt, std::nullopt, true).value().text),
            as_records(commands::list_media_answer(state, "s1", 0, std::nullopt, 2, true).value().text),
            parts_of_one(state)};
}

Answers read_directly(AppState& state, std::int64_t since)
{
    auto guard = state.db.lock().value();
    auto& conn = guard.conn();
    const auto changes = models::json_text(db::list_media_changes(conn, "s1", since, std::nullopt, std::nullopt).value());
    const auto part = models::json_text(db::list_media_changes(conn, "s1", 0, std::nullopt, 2).value());
    std::string parts_of_one;
    std::optional<std::string> after;
    for (int i = 0; i < 3; ++i) {
        const auto one = db::list_media_changes(conn, "s1", 0, after, 1).value();
        parts_of_one += nlohmann::ordered_json::parse(models::json_text(one)).dump();
        if (!one.next)
            break;
        after = one.next;
    }
    return {models::json_text(db::list_media(conn, "s1").value()), part, changes,
            nlohmann::ordered_json::parse(changes).dump(), nlohmann::ordered_json::parse(part).dump(), parts_of_one};
}

} // namespace

// Rows as values: a value repeated from the row above or from the member before is a mark where
// the mark is shorter, and each answer's first row stands on its own (a part is read alone).
TEST_F(Listing, ValueRowsMarkRepeatsWithinOneAnswer)
{
    {
        auto guard = state->db.lock().value();
        auto m1 = db::get_media(guard.conn(), "s1", "m1").value();
        m1.local_hash = m1.remote_hash = "sha256:" + std::string(64, 'a');
        ASSERT_TRUE(db::upsert_media(guard.conn(), m1));
    }
    const auto read = [&](std::optional<std::string> after, std::optional<std::uint32_t> limit) {
        return nlohmann::json::parse(commands::list_media_answer(*state, "s1", 0, after, limit, true).value().text);
    };
    const auto whole = read(std::nullopt, std::nullopt);
    const auto column = [&](const std::string& name) {
        const auto& names = whole.at("columns");
        return static_cast<std::size_t>(std::find(names.begin(), names.end(), name) - names.begin());
    };
    const auto& rows = whole.at("changed"); // z.jpg (conflict), a.jpg, b.jpg (m1)
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[1][column("sync_status")], "synced");
    EXPECT_EQ(rows[2][column("sync_status")], true);
    EXPECT_EQ(rows[2][column("local_hash")], "sha256:" + std::string(64, 'a'));
    EXPECT_EQ(rows[2][column("remote_hash")], false);
    EXPECT_EQ(rows[2][column("site_id")], "s1"); // "s1" is no longer than the mark
    EXPECT_EQ(rows[2][column("thumbnail_url")], nullptr);

    const auto first = read(std::nullopt, 2);
    const auto rest = read(first.at("next").get<std::string>(), std::nullopt);
    ASSERT_EQ(rest.at("changed").size(), 1u);
    EXPECT_EQ(rest["changed"][0][column("sync_status")], "synced");
    EXPECT_EQ(rest["changed"][0][column("remote_hash")], false);
}

// Answers kept from an earlier call are given again only while nothing they show has changed:
// each change below, made after the answers were given once, shows in the next answers.
TEST_F(Listing, KeptAnswersFollowEveryChangeOfTheStore)
{
    const auto item = [](std::string id, std::string name, std::string site = "s1") {
        models::MediaItem made;
        made.id = std::move(id);
        made.site_id = std::move(site);
        made.filename = std::move(name);
        made.sync_status = "synced";
        made.created_at = made.updated_at = "t";
        return made;
    };
    const std::vector<std::pair<std::string, std::function<void(db::Connection&)>>> cases = {
        {"nothing", [](db::Connection&) {}},
        {"alt text", [&](db::Connection& conn) {
             auto changed = db::get_media(conn, "s1", "m1").value();
             changed.alt_text = "new words";
             ASSERT_TRUE(db::upsert_media(conn, changed));
         }},
        {"state moves the row", [&](db::Connection& conn) {
             auto changed = db::get_media(conn, "s1", "m2").value();
             changed.sync_status = "error";
             ASSERT_TRUE(db::upsert_media(conn, changed));
         }},
        {"every member given", [&](db::Connection& conn) {
             auto full = item("m5", "Ünïcode \"quoted\"\n.jpg");
             full.wp_attachment_id = 77;
             full.local_path = "/sync/a\\b.jpg";
             full.remote_url = "https://x.test/a.jpg";
             full.mime_type = "image/jpeg";
             full.local_hash = full.remote_hash = std::string(64, 'a');
             full.filesize = 18446744073709551615ull;
             full.width = 4000;
             full.height = 3000;
             full.conflict_state = "both_changed";
             full.description = std::string("bad \xff byte");
             ASSERT_TRUE(db::upsert_media(conn, full));
         }},
        {"new row", [&](db::Connection& conn) { ASSERT_TRUE(db::upsert_media(conn, item("m4", "0.jpg"))); }},
        {"removed row", [](db::Connection& conn) { ASSERT_TRUE(db::delete_media(conn, "s1", "m3")); }},
        {"row of another site", [&](db::Connection& conn) {
             ASSERT_TRUE(db::upsert_site(conn, {"s2", "n", "https://y.test", "/r", "a", std::nullopt, "t", "t"}));
             ASSERT_TRUE(db::upsert_media(conn, item("o1", "a.jpg", "s2")));
         }},
        {"another connection's write", [&](db::Connection&) {
             auto other = db::Connection::open(dir.path() / "ambrel.sqlite3").value();
             auto changed = db::get_media(other, "s1", "m1").value();
             changed.caption = "from elsewhere";
             ASSERT_TRUE(db::upsert_media(other, changed));
         }},
    };
    for (const auto& [name, change] : cases) {
        SCOPED_TRACE(name);
        const std::int64_t since = [&] {
            auto guard = state->db.lock().value();
            return db::media_change_counter(guard.conn()).value();
        }();
        const Answers before = answered(*state, since);
        ASSERT_EQ(before, read_directly(*state, since));
        {
            auto guard = state->db.lock().value();
            change(guard.conn());
        }
        const Answers after = answered(*state, since);
        EXPECT_EQ(after, read_directly(*state, since));
        if (name == "nothing")
            EXPECT_EQ(after, before);
        else
            EXPECT_NE(after.changes, before.changes);
    }
}
