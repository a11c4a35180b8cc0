// The media_items store on a real database file.
#include "db/db_fixture.hpp"
#include "support/result_text.hpp"

#include <algorithm>

#include "db/media.hpp"

using namespace ambrel;
using ambrel::test::sample_item;

namespace {

// Adds two sites to the base fixture's database, because an item of an unknown site is refused by
// the foreign key. Tests use s1 for their items and s2 to check that a read, delete or constraint
// stays within one site. A new test can store items for either site straight away.
class MediaStore : public test::DbTest {
protected:
    void SetUp() override
    {
        // The base set-up has to run first, since the sites go into the database it prepares.
        DbTest::SetUp();
        add_site("s1");
        add_site("s2");
    }

    // A failed assertion here ends this helper but not the calling test, which goes on with the
    // item missing; the test is still marked as failed. The error text is evaluated only when the
    // assertion fails, so error() is not called on a result that holds a value.
    void store(const models::MediaItem& item)
    {
        auto stored = db::upsert_media(conn, item);
        ASSERT_TRUE(stored.has_value()) << stored.error();
    }

    // Gives each row as "filename:status", so one comparison checks both the order and the state.
    // It uses EXPECT because a fatal assertion cannot be used in a function that returns a value.
    std::vector<std::string> listed_names(const std::string& site)
    {
        std::vector<std::string> names;
        auto items = db::list_media(conn, site);
        EXPECT_TRUE(items.has_value()) << items.error();
        // After a failed read the loop runs over an empty list, so the caller gets no names and
        // the failure above is what gets reported.
        for (const auto& item : items.value_or(std::vector<models::MediaItem>{}))
            names.push_back(item.filename + ":" + item.sync_status);
        return names;
    }
};

// An item with nearly all optional fields set, using edge values where a conversion could lose
// something. Most texts differ from each other, so two swapped columns show up as an unequal
// record.
models::MediaItem full_item()
{
    auto item = sample_item("s1", "m1", "photo.jpg", "pending_replace");
    // A negative id has to be kept as it is; 0 is the value that the store turns into none.
    item.wp_attachment_id = -5;
    item.local_path = "/sync/s1/photo.jpg";
    item.remote_path = "2026/01/photo.jpg";
    item.remote_url = "https://s1.test/photo.jpg";
    item.thumbnail_url = "https://s1.test/photo-150x150.jpg";
    item.mime_type = "image/jpeg";
    item.file_hash = "sha256:aa";
    item.local_hash = "sha256:bb";
    item.remote_hash = "sha256:cc";
    item.ignored_local_hash = "sha256:bb";
    item.ignored_remote_hash = "sha256:cc";
    item.ignored_status = "conflict";
    item.ignored_at = "2026-01-03T00:00:00Z";
    // The largest unsigned 64-bit number. SQLite integers are signed, so it survives only if its
    // bits are kept: it corresponds to -1 in the column.
    item.filesize = 18446744073709551615ULL;
    item.local_modified_at = "2026-01-02T00:00:00Z";
    item.remote_modified_at = "2026-01-02T00:00:01Z";
    item.last_synced_at = "2026-01-02T00:00:02Z";
    item.alt_text = "alt";
    item.caption = "caption";
    // The accented letter takes more than one byte in UTF-8, which checks that text is written and
    // read at its full byte length.
    item.description = "déscription";
    item.width = 4000;
    // A zero height has to come back as 0 and must not be mistaken for a missing one.
    item.height = 0;
    return item;
}

} // namespace

// Compares whole records, once with the optional fields filled and once with them left out, so
// both the value path and the NULL path of the writer and reader are covered.
TEST_F(MediaStore, EveryFieldRoundTrips)
{
    const auto item = full_item();
    store(item);
    EXPECT_EQ(db::get_media(conn, "s1", "m1").value(), item);

    const auto bare = sample_item("s1", "m2", "bare.png");
    store(bare);
    const auto read = db::get_media(conn, "s1", "m2");
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(*read, bare);
    EXPECT_FALSE(read->width || read->height || read->filesize);
}

// An id that is already stored is updated in place, whichever site the new record names. The
// update takes the other fields from the new record but leaves the row with its first site and
// creation time.
TEST_F(MediaStore, UpsertOfAnExistingIdKeepsItsSiteAndCreatedAt)
{
    store(sample_item("s1", "m1", "a.jpg"));
    auto moved = full_item();
    moved.site_id = "s2";
    moved.created_at = "2030-01-01T00:00:00Z";
    moved.updated_at = "2030-01-02T00:00:00Z";
    store(moved);

    // The row did not move: looking for it under the site named by the second upsert finds
    // nothing.
    EXPECT_EQ(test::error_text(db::get_media(conn, "s2", "m1")), "Query returned no rows");
    // Starting from the record that was sent and putting back just two fields proves that all the
    // others, updated_at included, were overwritten.
    auto expected = moved;
    expected.site_id = "s1";
    expected.created_at = "2026-01-01T00:00:00Z";
    EXPECT_EQ(db::get_media(conn, "s1", "m1").value(), expected);
}

// An upsert turns into an update only when the id matches. A clash on the local path or attachment
// id within a site is an error that reaches the caller with SQLite's own text.
TEST_F(MediaStore, UniqueConstraintsPerSiteWithSqliteTexts)
{
    auto first = sample_item("s1", "m1", "a.jpg");
    first.local_path = "/sync/a.jpg";
    first.wp_attachment_id = 7;
    store(first);

    // The id is new, so this has to be an insert, and the path shared with m1 is what stops it.
    auto same_path = sample_item("s1", "m2", "a.jpg");
    same_path.local_path = "/sync/a.jpg";
    EXPECT_EQ(test::error_text(db::upsert_media(conn, same_path)),
              "UNIQUE constraint failed: media_items.site_id, media_items.local_path");

    // This one has another name and no local path, so the attachment id is the only thing that can
    // clash.
    auto same_attachment = sample_item("s1", "m3", "b.jpg");
    same_attachment.wp_attachment_id = 7;
    EXPECT_EQ(test::error_text(db::upsert_media(conn, same_attachment)),
              "UNIQUE constraint failed: media_items.site_id, media_items.wp_attachment_id");
    // Neither refused item left a row behind, and m1 was not replaced by them.
    EXPECT_EQ(test::count_rows(conn, "SELECT COUNT(*) FROM media_items"), 1);

    // Other sites and absent values are not constrained.
    same_path.site_id = "s2";
    store(same_path);
    // These two share a site and have neither a local path nor an attachment id. SQLite treats
    // NULLs in a unique index as distinct, so any number of such rows can exist.
    store(sample_item("s1", "m4", "c.jpg"));
    store(sample_item("s1", "m5", "d.jpg"));

    EXPECT_EQ(test::error_text(db::upsert_media(conn, sample_item("ghost", "m6", "e.jpg"))), "FOREIGN KEY constraint failed");
}

// The rank runs conflict, error, pending_upload, pending_replace, pending_download, and then the
// remaining states together. Names decide within a rank, without regard to case.
TEST_F(MediaStore, ListingOrderRanksStatesThenNamesIgnoringCase)
{
    // The rows go in roughly from lowest rank to highest, so a list in insertion order would fail.
    store(sample_item("s1", "1", "a.jpg", "synced"));
    store(sample_item("s1", "2", "b.jpg", "pending_download"));
    store(sample_item("s1", "3", "c.jpg", "pending_replace"));
    store(sample_item("s1", "4", "d.jpg", "pending_upload"));
    store(sample_item("s1", "5", "e.jpg", "error"));
    store(sample_item("s1", "6", "f.jpg", "conflict"));
    store(sample_item("s1", "7", "z.jpg", "pending_download"));
    store(sample_item("s1", "8", "a.jpg", "trashed"));
    store(sample_item("s1", "9", "C.jpg", "synced"));
    store(sample_item("s1", "10", "b.jpg", "synced"));
    // A conflict with the smallest name, but in the other site: it would come first if the list
    // were not limited to s1.
    store(sample_item("s2", "11", "0.jpg", "conflict"));

    const auto names = listed_names("s1");
    // This has to stop the test on a wrong size, because the slices below step six places into the
    // list.
    ASSERT_EQ(names.size(), 10u);
    const std::vector<std::string> ranked(names.begin(), names.begin() + 6);
    // The two pending_download rows show the second sort key: b.jpg comes before z.jpg.
    EXPECT_EQ(ranked, (std::vector<std::string>{"f.jpg:conflict", "e.jpg:error", "d.jpg:pending_upload",
                                                "c.jpg:pending_replace", "b.jpg:pending_download",
                                                "z.jpg:pending_download"}));
    // Synced and trashed share the last rank, so these four are ordered by name alone. C.jpg comes
    // last because case is ignored; by byte value it would stand before a.jpg.
    std::vector<std::string> rest(names.begin() + 6, names.end());
    std::sort(rest.begin(), rest.begin() + 2); // the two a.jpg rows have no order between them
    EXPECT_EQ(rest, (std::vector<std::string>{"a.jpg:synced", "a.jpg:trashed", "b.jpg:synced", "C.jpg:synced"}));

    // An unknown site gives an empty list and not an error.
    EXPECT_TRUE(listed_names("nobody").empty());
}

// Here b.jpg is stored before A.jpg, so the expected order has to come from the query. The row of
// s2 has the wanted state and must still stay out.
TEST_F(MediaStore, ListByStatusComparesTheStateExactly)
{
    store(sample_item("s1", "1", "b.jpg", "pending_download"));
    store(sample_item("s1", "2", "A.jpg", "pending_download"));
    store(sample_item("s1", "3", "c.jpg", "synced"));
    store(sample_item("s2", "4", "d.jpg", "pending_download"));
    const auto found = db::list_media_by_status(conn, "s1", "pending_download");
    ASSERT_TRUE(found.has_value()) << found.error();
    ASSERT_EQ(found->size(), 2u);
    EXPECT_EQ((*found)[0].filename, "A.jpg");
    EXPECT_EQ((*found)[1].filename, "b.jpg");
    // A state that differs only in the case of its first letter matches nothing, and that is a
    // successful, empty answer.
    EXPECT_TRUE(db::list_media_by_status(conn, "s1", "Pending_download")->empty());
}

// A lookup has two levels of result: the outer one tells whether the query worked, the inner one
// whether a row was found. No match is therefore a success without an item.
TEST_F(MediaStore, LookupsByPathAndAttachmentCompareExactly)
{
    auto item = sample_item("s1", "m1", "a.jpg");
    item.local_path = "/x/a.jpg";
    item.wp_attachment_id = 42;
    store(item);

    EXPECT_EQ(db::find_media_by_local_path(conn, "s1", "/x/a.jpg").value(), item);
    // Paths are compared as plain text and not normalised first. A doubled slash, a "." step or
    // another letter case is a different path, so callers must look up the same spelling they
    // stored.
    for (const char* other : {"/x//a.jpg", "/x/./a.jpg", "/X/a.jpg"})
        EXPECT_FALSE(db::find_media_by_local_path(conn, "s1", other).value().has_value()) << other;
    EXPECT_FALSE(db::find_media_by_local_path(conn, "s2", "/x/a.jpg").value().has_value());

    EXPECT_EQ(db::find_media_by_attachment_id(conn, "s1", 42).value(), item);
    EXPECT_FALSE(db::find_media_by_attachment_id(conn, "s1", 43).value().has_value());
    EXPECT_FALSE(db::find_media_by_attachment_id(conn, "s2", 42).value().has_value());
}

// Zero means "not linked" on both sides: the writer turns it into NULL, and the reader turns a 0
// already in the table into none.
TEST_F(MediaStore, AnAttachmentIdOfZeroIsStoredAndReadAsNone)
{
    auto item = sample_item("s1", "m1", "a.jpg", "pending_upload");
    item.wp_attachment_id = 0;
    store(item);
    // Counts in SQL, below the record reader, because the reader gives none for both NULL and 0
    // and could not show which one was written. The fallback -1 is no possible count, so an
    // unreadable value fails the comparison.
    const auto count = [&](const char* where) {
        auto s = conn.prepare(std::string("SELECT COUNT(*) FROM media_items WHERE ") + where);
        EXPECT_TRUE(s.has_value() && s->step().value());
        return s->integer_at(0).value_or(-1);
    };
    EXPECT_EQ(count("wp_attachment_id IS NULL"), 1);

    // A row written with 0 before reads as unlinked, in the item and in the site's links alike.
    test::exec(conn, "UPDATE media_items SET wp_attachment_id = 0");
    EXPECT_EQ(db::get_media(conn, "s1", "m1").value().wp_attachment_id, std::nullopt);
    // The links come from a query of their own, so the rule for zero has to hold there as well as
    // in the record reader.
    const auto links = db::list_media_links(conn, "s1");
    ASSERT_TRUE(links.has_value()) << links.error();
    ASSERT_EQ(links->size(), 1u);
    EXPECT_EQ(links->front().wp_attachment_id, std::nullopt);
}

// Reads and deletes match on the site and the id together. A delete that matches no row still
// succeeds, so it can be repeated without an error.
TEST_F(MediaStore, GetNeedsTheRightSiteAndDeleteIsIdempotent)
{
    store(sample_item("s1", "m1", "a.jpg"));
    EXPECT_EQ(test::error_text(db::get_media(conn, "s2", "m1")), "Query returned no rows");
    // Success here does not mean that something was removed: the next line finds the item still
    // under its own site.
    EXPECT_TRUE(db::delete_media(conn, "s2", "m1").has_value());
    EXPECT_TRUE(db::get_media(conn, "s1", "m1").has_value());
    EXPECT_TRUE(db::delete_media(conn, "s1", "m1").has_value());
    EXPECT_TRUE(db::delete_media(conn, "s1", "m1").has_value());
    EXPECT_EQ(test::error_text(db::get_media(conn, "s1", "m1")), "Query returned no rows");
}

TEST_F(MediaStore, RowReaderNarrowsAndReportsWrongTypesByQueryPosition)
{
    store(sample_item("s1", "m1", "a.jpg"));
    // Width wider than 32 bits is narrowed to its low 32 bits.
    test::exec(conn, "UPDATE media_items SET width = 4294967296 + 640, filesize = -1");
    const auto item = db::get_media(conn, "s1", "m1");
    ASSERT_TRUE(item.has_value()) << item.error();
    EXPECT_EQ(item->width, 640u);
    // The stored -1 has all 64 bits set, which reads as the largest unsigned value; this is the
    // reverse of what full_item() relies on.
    EXPECT_EQ(item->filesize, 18446744073709551615ULL);

    // Each case replaces one column of the stored row by a value of another storage type.
    const std::string columns[] = {
        "id", "site_id", "wp_attachment_id", "local_path", "remote_path", "remote_url", "thumbnail_url", "filename",
        "mime_type", "file_hash", "local_hash", "remote_hash", "ignored_local_hash", "ignored_remote_hash",
        "ignored_status", "ignored_at", "filesize", "local_modified_at", "remote_modified_at", "last_synced_at",
        "sync_status", "conflict_state", "alt_text", "caption", "description", "width", "height", "created_at",
        "updated_at"};
    // Pairs a column name with the SQL expression that takes its place, plus the error the row
    // reader must give.
    struct Case {
        std::vector<std::pair<std::string, std::string>> replaced;
        const char* expected;
    };
    // The index in each message is the column's zero-based place in the list above: id is 0,
    // filename 7, filesize 16 and height 26. Adding or moving a column there shifts the indexes
    // after it.
    const Case cases[] = {
        {{{"height", "1.5"}}, "Invalid column type Real at index: 26, name: height"},
        {{{"filename", "NULL"}}, "Invalid column type Null at index: 7, name: filename"},
        {{{"mime_type", "12"}}, "Invalid column type Integer at index: 8, name: mime_type"},
        {{{"wp_attachment_id", "'12'"}}, "Invalid column type Text at index: 2, name: wp_attachment_id"},
        {{{"description", "x'00'"}}, "Invalid column type Blob at index: 24, name: description"},
        // filesize is read before id: its failure wins.
        {{{"filesize", "x'01'"}, {"id", "5"}}, "Invalid column type Blob at index: 16, name: filesize"},
    };
    // The wrong values are put into the query and not into the table, because a column's type
    // affinity could convert them on storing, such as '12' to the integer 12.
    for (const auto& c : cases) {
        std::string select = "SELECT ";
        for (const auto& column : columns) {
            std::string value = column;
            // A replaced column keeps its name through AS, so the reader can still find it and
            // name it in the error. For the first case the select holds "width, 1.5 AS height,
            // created_at".
            for (const auto& [name, expr] : c.replaced)
                if (name == column)
                    value = expr + " AS " + column;
            // "SELECT " is 7 characters long, so a longer text already holds a column and needs a
            // comma before the next.
            select += (select.size() > 7 ? ", " : "") + value;
        }
        auto row = conn.prepare(select + " FROM media_items");
        ASSERT_TRUE(row.has_value()) << row.error();
        // The statement has to stand on a row before the reader can take values from it.
        ASSERT_TRUE(row->step().value());
        EXPECT_EQ(test::error_text(db::media_from_row(*row)), c.expected) << select;
    }
}

// The list's text, written straight from the rows, fails on a stored value of another storage
// type with the records' reader's own message, in both row forms.
TEST_F(MediaStore, ListTextFailsAsTheRecordsReaderDoes)
{
    store(full_item());
    // These values go into the table itself, so they are ones that affinity leaves alone: 1.5 has
    // no exact integer form, 'twelve' is not a number, and blobs are not converted.
    const std::pair<const char*, const char*> cases[] = {
        {"height = 1.5", "Invalid column type Real at index: 26, name: height"},
        {"wp_attachment_id = 'twelve'", "Invalid column type Text at index: 2, name: wp_attachment_id"},
        {"description = x'00'", "Invalid column type Blob at index: 24, name: description"},
        {"thumbnail_url = x'01'", "Invalid column type Blob at index: 6, name: thumbnail_url"},
    };
    for (const auto& [change, expected] : cases) {
        // The savepoint lets each case start from the same intact row without storing it again.
        test::exec(conn, "SAVEPOINT wrong_type");
        test::exec(conn, std::string("UPDATE media_items SET ") + change);
        EXPECT_EQ(test::error_text(db::list_media(conn, "s1")), expected);
        EXPECT_EQ(test::error_text(db::list_media_json(conn, "s1")), expected);
        EXPECT_EQ(test::error_text(db::list_media_changes_json(conn, "s1", 0, std::nullopt, 5, db::RowForm::values)),
                  expected);
        // Rolling back to a savepoint undoes the change but keeps the savepoint open; the release
        // below is what ends it. Without that, the savepoints of later cases would nest inside
        // this one.
        test::exec(conn, "ROLLBACK TO wrong_type");
        test::exec(conn, "RELEASE wrong_type");
    }
    // The list is readable again, so the errors came from the changed values and the rollbacks
    // removed them.
    EXPECT_TRUE(db::list_media_json(conn, "s1").has_value());
}

// Every change of one write transaction carries one value of the counter, which the transaction
// moves once: a reader that holds an earlier value gets each change once, a reader that read the
// counter inside the transaction gets the later changes of it too, and a rolled-back transaction
// leaves nothing behind. A database opened with the earlier row triggers loses them.
TEST_F(MediaStore, OneCounterValuePerWriteTransaction)
{
    // Puts back a trigger under a name the migration is expected to drop. Its body does nothing;
    // the check below is about its presence.
    test::exec(conn, "CREATE TRIGGER IF NOT EXISTS media_items_change_on_insert AFTER INSERT ON media_items "
                     "BEGIN SELECT 1; END;");
    auto migrated = db::migrate(conn);
    ASSERT_TRUE(migrated.has_value()) << migrated.error();
    EXPECT_EQ(test::rows(conn, "SELECT count(*) FROM sqlite_master WHERE type = 'trigger' AND tbl_name = 'media_items'"),
              "0\n");
    const auto seqs = [&] { return test::rows(conn, "SELECT id, change_seq FROM media_items ORDER BY id"); };

    // Outside BEGIN each store is a transaction of its own, so these two take 1 and 2. The counter
    // is shared by both sites.
    store(sample_item("s1", "m1", "a.jpg"));
    store(sample_item("s2", "m2", "b.jpg"));
    EXPECT_EQ(seqs(), "m1|1\nm2|2\n");

    // One transaction: two new rows and a changed one share the next value; a row written
    // unchanged keeps its own.
    test::exec(conn, "BEGIN");
    store(sample_item("s1", "m3", "c.jpg"));
    store(sample_item("s1", "m4", "d.jpg"));
    auto m1 = sample_item("s1", "m1", "a.jpg");
    m1.caption = "changed";
    store(m1);
    // Equal to the stored m2 in every field, so it counts as no change and m2 stays at 2, while m1
    // goes from 1 to 3.
    store(sample_item("s2", "m2", "b.jpg"));
    test::exec(conn, "COMMIT");
    EXPECT_EQ(seqs(), "m1|3\nm2|2\nm3|3\nm4|3\n");
    EXPECT_EQ(db::media_change_counter(conn).value(), 3);

    // The counter read inside a transaction: what the transaction changes after it comes above it.
    test::exec(conn, "BEGIN");
    store(sample_item("s1", "m5", "e.jpg"));
    // Reading the counter hands 4 to a reader, who will later ask for changes above 4. The next
    // write in this transaction must therefore take 5, or that reader would miss m6.
    EXPECT_EQ(db::media_change_counter(conn).value(), 4);
    store(sample_item("s1", "m6", "f.jpg"));
    test::exec(conn, "COMMIT");
    EXPECT_EQ(test::rows(conn, "SELECT change_seq FROM media_items WHERE id IN ('m5', 'm6') ORDER BY id"), "4\n5\n");

    // A rolled-back transaction's value is not taken again once another connection moved on.
    test::exec(conn, "BEGIN");
    store(sample_item("s1", "m7", "g.jpg"));
    test::exec(conn, "ROLLBACK");
    {
        // A second connection to the same file takes 6, the value the rolled-back m7 had held. The
        // first connection must then give m9 the value 7, so it cannot go on from a number
        // remembered from before the rollback.
        auto other = db::Connection::open(dir.path() / "ambrel.sqlite3").value();
        ASSERT_TRUE(db::upsert_media(other, sample_item("s1", "m8", "h.jpg")).has_value());
    }
    test::exec(conn, "BEGIN");
    store(sample_item("s1", "m9", "i.jpg"));
    test::exec(conn, "COMMIT");
    EXPECT_EQ(test::rows(conn, "SELECT id, change_seq FROM media_items WHERE change_seq > 5 ORDER BY id"),
              "m8|6\nm9|7\n");

    // A removal takes a value; a removed id stored again is a change, no longer a removal.
    ASSERT_TRUE(db::delete_media(conn, "s1", "m1").has_value());
    EXPECT_EQ(test::rows(conn, "SELECT media_item_id, change_seq FROM media_removals"), "m1|8\n");
    // Asks as a reader that has seen everything up to 7, so the removal numbered 8 is the one
    // thing it still has to learn.
    auto gone = db::list_media_changes(conn, "s1", 7, std::nullopt, std::nullopt);
    ASSERT_TRUE(gone.has_value()) << gone.error();
    EXPECT_TRUE(gone->changed.empty());
    EXPECT_EQ(gone->removed, std::vector<std::string>{"m1"});
    // Storing the id again takes 9 and withdraws its removal; otherwise the same answer would list
    // m1 as both changed and removed.
    store(sample_item("s1", "m1", "a.jpg"));
    auto back = db::list_media_changes(conn, "s1", 7, std::nullopt, std::nullopt);
    ASSERT_TRUE(back.has_value()) << back.error();
    ASSERT_EQ(back->changed.size(), 1u);
    EXPECT_EQ(back->changed[0].id, "m1");
    EXPECT_TRUE(back->removed.empty());
    EXPECT_EQ(back->change_counter, 9);
}

namespace {

// Rows and removals of a changes answer as "full|changed ids|removed ids".
std::string changes_text(db::Connection& conn, const std::string& site, std::int64_t since)
{
    auto read = db::list_media_changes(conn, site, since, std::nullopt, std::nullopt);
    // The error becomes the returned text, so a failed read shows its cause in the caller's
    // comparison.
    if (!read)
        return read.error();
    // Each id is followed by a space: "full|m3 |" is a whole list with m3 and no removals, and
    // "||m2 " is a partial answer with one removal.
    std::string text = read->full ? "full|" : "|";
    for (const auto& item : read->changed)
        text += item.id + " ";
    text += "|";
    for (const auto& id : read->removed)
        text += id + " ";
    return text;
}

} // namespace

// Removals are kept only up to a number; a reader whose counter is older than a forgotten removal
// is answered the whole list instead of one that misses the removal, and the sites whose
// removals were kept answer as before.
TEST_F(MediaStore, AReaderOlderThanTheKeptRemovalsGetsTheWholeList)
{
    for (const char* id : {"m1", "m2", "m3"})
        store(sample_item("s1", id, std::string(id) + ".jpg"));
    store(sample_item("s2", "o1", "o.jpg"));
    // The four stores took 1 to 4, so this is 4. The removals of m1, m2 and o1 then take 5, 6 and
    // 7, and after_first is 5.
    const std::int64_t before = db::media_change_counter(conn).value();
    ASSERT_TRUE(db::delete_media(conn, "s1", "m1").has_value());
    const std::int64_t after_first = db::media_change_counter(conn).value();
    ASSERT_TRUE(db::delete_media(conn, "s1", "m2").has_value());
    ASSERT_TRUE(db::delete_media(conn, "s2", "o1").has_value());
    EXPECT_EQ(changes_text(conn, "s1", before), "||m1 m2 ");

    // Keeps the newest removal of s1, m2 at 6, and forgets m1 at 5.
    ASSERT_TRUE(db::prune_media_removals(conn, "s1", 1).has_value());
    EXPECT_EQ(test::rows(conn, "SELECT media_item_id FROM media_removals WHERE site_id = 's1'"), "m2\n");
    EXPECT_EQ(changes_text(conn, "s1", before), "full|m3 |");
    // This reader's counter is 5, so it already knows about m1 and a partial answer is still
    // complete for it.
    EXPECT_EQ(changes_text(conn, "s1", after_first), "||m2 ");
    EXPECT_EQ(changes_text(conn, "s2", before), "||o1 ");

    // At start-up every removal goes.
    ASSERT_TRUE(db::forget_media_removals(conn).has_value());
    EXPECT_EQ(test::rows(conn, "SELECT count(*) FROM media_removals"), "0\n");
    EXPECT_EQ(changes_text(conn, "s1", after_first), "full|m3 |");
    // The only item of s2 was deleted, so its whole list is empty. The "full" mark tells the
    // reader to drop what it holds, which a plain empty answer would not.
    EXPECT_EQ(changes_text(conn, "s2", before), "full||");
    // A reader that holds the counter as it now stands misses nothing and is answered nothing.
    EXPECT_EQ(changes_text(conn, "s1", db::media_change_counter(conn).value()), "||");
}
