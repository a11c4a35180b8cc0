// The store's change counter as the page meets it: a command asked for what changed since the
// counter it holds answers exactly the rows inserted, changed and removed since.

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include "commands/listing.hpp"
#include "commands/scan.hpp"
#include "local_fixture.hpp"

namespace ambrel::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

std::vector<std::string> ids_of(const std::vector<models::MediaItem>& items)
{
    std::vector<std::string> out;
    for (const auto& item : items)
        out.push_back(item.id);
    return out;
}

class ChangesTest : public LocalTest {
protected:
    // The scan as the page calls it when it holds the counter `since`.
    models::MediaChanges scan_since(std::int64_t since)
    {
        auto answer = commands::scan_local_folder_answer(*state, site.id, since);
        EXPECT_TRUE(answer.has_value()) << answer.error();
        if (!answer || !std::holds_alternative<models::MediaChanges>(*answer))
            return {};
        return std::get<models::MediaChanges>(*answer);
    }

    models::MediaChanges changes(std::int64_t since, const std::optional<std::string>& after = std::nullopt,
                                 std::optional<std::size_t> limit = std::nullopt)
    {
        auto guard = lock();
        auto read = db::list_media_changes(guard.conn(), site.id, since, after, limit);
        EXPECT_TRUE(read.has_value()) << read.error();
        return read.value_or(models::MediaChanges{});
    }
};

TEST_F(ChangesTest, AScanAnswersOnlyWhatChangedSinceTheCounterHeld)
{
    write_file(root / "a.jpg", "a");
    write_file(root / "b.jpg", "b");
    write_file(root / "c.jpg", "c");

    // No counter yet: the whole list, in the list's order.
    const auto first = scan_since(0);
    EXPECT_TRUE(first.full);
    EXPECT_EQ(ids_of(first.changed), ids_of(rows()));
    EXPECT_EQ(first.changed.size(), 3u);

    // Nothing changed on disk: nothing crosses, and the counter stands.
    const auto idle = scan_since(first.change_counter);
    EXPECT_FALSE(idle.full);
    EXPECT_THAT(idle.changed, IsEmpty());
    EXPECT_THAT(idle.removed, IsEmpty());
    EXPECT_EQ(idle.change_counter, first.change_counter);

    const std::string a_id = row_at(root / "a.jpg")->id, b_id = row_at(root / "b.jpg")->id;
    write_file(root / "a.jpg", "a, edited");
    write_file(root / "d.jpg", "d");
    fs::remove(root / "b.jpg");
    const auto moved = scan_since(idle.change_counter);
    const std::string d_id = row_at(root / "d.jpg")->id;
    EXPECT_THAT(ids_of(moved.changed), UnorderedElementsAre(a_id, d_id));
    EXPECT_THAT(moved.removed, ElementsAre(b_id));
    EXPECT_GT(moved.change_counter, idle.change_counter);
    EXPECT_EQ(moved.changed.at(0).id == a_id ? moved.changed.at(0).local_hash : moved.changed.at(1).local_hash,
              hash_of(root / "a.jpg"));

    // Each change arrives once: asked again from the new counter, nothing.
    const auto after = scan_since(moved.change_counter);
    EXPECT_THAT(after.changed, IsEmpty());
    EXPECT_THAT(after.removed, IsEmpty());

    // Without the counter the command answers as it always did.
    auto whole = commands::scan_local_folder_answer(*state, site.id, std::nullopt);
    ASSERT_TRUE(whole.has_value());
    EXPECT_EQ(ids_of(std::get<std::vector<models::MediaItem>>(*whole)), ids_of(rows()));
}

TEST_F(ChangesTest, WritingARowUnchangedOrOnlyItsStampIsNoChange)
{
    store(item("m1", root / "x.jpg", "pending_upload"));
    const auto before = changes(0);
    auto row = rows().at(0);
    store(row);
    auto guard = lock();
    ASSERT_TRUE(db::upsert_media_with_stamp(guard.conn(), row, db::FileStamp{1, 2, 3, 4}));
    auto read = db::list_media_changes(guard.conn(), site.id, before.change_counter, std::nullopt, std::nullopt);
    ASSERT_TRUE(read.has_value());
    EXPECT_THAT(read->changed, IsEmpty());
    EXPECT_EQ(read->change_counter, before.change_counter);
}

TEST_F(ChangesTest, PartsJoinIntoTheListAndAChangeMeanwhileComesWithTheNextCounter)
{
    // Names that differ only in case keep one order in every reading (by id).
    for (const auto* name : {"e.jpg", "B.jpg", "b.jpg", "a.jpg", "d.jpg", "c.jpg"})
        store(item(std::string("m-") + name, root / name, "synced"));
    store(item("m-z.jpg", root / "z.jpg", "conflict"));

    const auto first = changes(0, std::nullopt, 3);
    ASSERT_TRUE(first.next.has_value());
    // Between the parts, a row already read is removed and one not yet read moves to the front.
    {
        auto guard = lock();
        ASSERT_TRUE(db::delete_media(guard.conn(), site.id, first.changed.at(1).id));
        auto moved = item("m-e.jpg", root / "e.jpg", "error");
        ASSERT_TRUE(db::upsert_media(guard.conn(), moved));
    }
    std::vector<std::string> joined = ids_of(first.changed);
    std::optional<std::string> next = first.next;
    while (next) {
        const auto part = changes(0, next, 3);
        for (const auto& id : ids_of(part.changed))
            joined.push_back(id);
        next = part.next;
    }
    // Every row that stood still arrived once and in order; the moved row was passed over.
    EXPECT_THAT(joined, ElementsAre("m-z.jpg", "m-a.jpg", "m-B.jpg", "m-b.jpg", "m-c.jpg", "m-d.jpg"));
    // What the parts missed comes with the counter of the first part.
    const auto catch_up = changes(first.change_counter);
    EXPECT_THAT(ids_of(catch_up.changed), ElementsAre("m-e.jpg"));
    EXPECT_THAT(catch_up.removed, ElementsAre(first.changed.at(1).id));

    auto guard = lock();
    EXPECT_FALSE(db::list_media_changes(guard.conn(), site.id, 0, std::string("x"), 3).has_value());
}

} // namespace
} // namespace ambrel::test
