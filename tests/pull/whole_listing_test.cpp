// Listings that do not hold every attachment they promise: an attachment listed twice in place
// of one no page holds (WordPress's order is unstable on tied dates), a total that counts one
// record more. Such a listing deletes nothing, uploads nothing again and, on a site never read
// whole, says so; a second reading or a later whole listing completes it. Counted on the fake's
// attachments, the files in the folder and the rows.

#include <gtest/gtest.h>

#include <map>

#include "commands/refresh.hpp"
#include "commands/scan.hpp"
#include "commands/upload.hpp"
#include "pull_fixture.hpp"
#include "support/result_text.hpp"
#include "wp/client.hpp"

namespace ambrel::test {
namespace {

using namespace commands;

constexpr const char* kMediaPath = "/wp-json/ambrel/v1/media";

class WholeListing : public PullTest {
protected:
    // `count` live attachments; their bytes are also in the folder at their names.
    std::vector<fake::Attachment> attachments_in_folder(int count)
    {
        std::vector<fake::Attachment> added;
        for (int i = 0; i < count; ++i) {
            added.push_back(server.add("2026/12/file-" + std::to_string(i) + ".jpg", "bytes " + std::to_string(i)));
            write_file(root / added.back().filename, added.back().bytes);
        }
        return added;
    }

    // ... with a synced row each, on a site read whole before.
    std::vector<models::MediaItem> synced_library(int count)
    {
        std::vector<models::MediaItem> stored;
        for (const auto& attachment : attachments_in_folder(count)) {
            stored.push_back(synced_row(attachment, root / attachment.filename));
            store(stored.back());
        }
        auto guard = lock();
        EXPECT_TRUE(db::mark_site_listed(guard.conn(), site.id, kOldTime).has_value());
        return stored;
    }

    void delete_for_good(std::int64_t attachment_id)
    {
        auto deleted = wp::permanently_delete_media(*state->http, site.url, site.username, fake::Options{}.password,
                                                    attachment_id);
        ASSERT_TRUE(deleted) << deleted.error();
    }

    // The files of the folder outside "Trash".
    std::size_t files_in_folder()
    {
        std::size_t count = 0;
        for (const auto& entry : fs::directory_iterator(root))
            count += entry.is_regular_file();
        return count;
    }

    std::size_t uploads_sent()
    {
        return std::ranges::count_if(requests_to(kMediaPath), [](const auto& request) {
            return request.method == "POST" && request.path == kMediaPath;
        });
    }

    // "status page" of every listing request, in order.
    std::vector<std::string> listing_requests()
    {
        std::vector<std::string> pages;
        for (const auto& request : requests_to(kMediaPath))
            if (request.method == "GET" && request.path == kMediaPath)
                pages.push_back(request.params.find("status")->second + " " + request.params.find("page")->second);
        return pages;
    }

    static std::string short_text(int listed, int reported)
    {
        return "WordPress listed " + std::to_string(listed) + " of the " + std::to_string(reported) +
               " media items it reported for Site; nothing was reconciled and new files wait until a whole list "
               "is read.";
    }

    std::vector<std::string> gone_events()
    {
        std::vector<std::string> gone;
        for (auto& event : events())
            if (event.starts_with("remote_permanent_delete_detected"))
                gone.push_back(event);
        return gone;
    }
};

// A new site whose folder holds the library: the attachment no listing holds keeps its file
// and its waiting row, and is neither uploaded nor linked until a listing holds it.
TEST_F(WholeListing, OnANewSiteTheMissedAttachmentsFileIsNotUploadedAgain)
{
    const auto library = attachments_in_folder(150);
    const auto& missed = library[120]; // page 2; attachment 10 of page 1 comes again in its place
    server.repeat_in_listing(library[10].id, missed.id);
    ASSERT_TRUE(scan_local_folder(*state, site.id).has_value());

    for (int pulse = 0; pulse < 2; ++pulse) {
        EXPECT_EQ(error_text(refresh_remote_media(*state, site.id)), short_text(149, 150));
        ASSERT_TRUE(upload_pending(*state, site.id).has_value());
        ASSERT_TRUE(scan_local_folder(*state, site.id).has_value());
    }
    const auto waiting = rows();
    const auto own = std::ranges::find_if(waiting, [&](const auto& row) { return row.filename == missed.filename; });
    ASSERT_NE(own, waiting.end());
    EXPECT_EQ(error_text(upload_media(*state, site.id, own->id)), short_text(149, 150));

    EXPECT_EQ(server.attachments().size(), 150u);
    EXPECT_EQ(uploads_sent(), 0u);
    EXPECT_EQ(files_in_folder(), 150u);
    EXPECT_EQ(waiting.size(), 150u);
    EXPECT_EQ(std::ranges::count_if(waiting, [](const auto& row) { return row.wp_attachment_id.has_value(); }), 149);
    EXPECT_EQ(own->sync_status, "pending_upload");

    // Listed whole at last: the file is linked to its attachment, not uploaded.
    server.repeat_in_listing(0, 0);
    ASSERT_TRUE(refresh_remote_media(*state, site.id).has_value());
    ASSERT_TRUE(upload_pending(*state, site.id).has_value());
    EXPECT_EQ(server.attachments().size(), 150u);
    EXPECT_EQ(uploads_sent(), 0u);
    EXPECT_EQ(files_in_folder(), 150u);
    EXPECT_EQ(rows().size(), 150u);
    EXPECT_EQ(row_of(missed.id).value_or(models::MediaItem{}).id, own->id);
}

// A synced site under each remote delete behaviour: listings that miss the same attachment
// refresh after refresh reconcile nothing, neither it nor an attachment really deleted; the
// second whole listing to miss the deleted one reconciles it, and it alone.
class TiedOrderOnASyncedSite : public WholeListing, public ::testing::WithParamInterface<const char*> {};

TEST_P(TiedOrderOnASyncedSite, ReconcilesNothingUntilAWholeListing)
{
    set_remote_delete_behavior(GetParam());
    const auto stored = synced_library(150);
    const auto& missed = stored[120];
    const auto& deleted = stored[140];
    delete_for_good(*deleted.wp_attachment_id);
    server.repeat_in_listing(*stored[10].wp_attachment_id, *missed.wp_attachment_id);

    for (int pulse = 0; pulse < 3; ++pulse) {
        const auto refreshed = refresh_remote_media(*state, site.id);
        ASSERT_TRUE(refreshed.has_value()) << refreshed.error(); // read whole before: no failure
        ASSERT_TRUE(upload_pending(*state, site.id).has_value());
    }
    for (const auto& row : stored) {
        const auto after = row_by_id(row.id);
        ASSERT_TRUE(after) << row.filename;
        EXPECT_EQ(after->wp_attachment_id, row.wp_attachment_id) << row.filename;
        EXPECT_EQ(after->sync_status, "synced") << row.filename;
    }
    EXPECT_TRUE(gone_events().empty());
    EXPECT_EQ(server.attachments().size(), 149u);
    EXPECT_EQ(uploads_sent(), 0u);
    EXPECT_EQ(files_in_folder(), 150u);

    server.repeat_in_listing(0, 0);
    ASSERT_TRUE(refresh_remote_media(*state, site.id).has_value());
    EXPECT_TRUE(gone_events().empty()); // missed by one whole listing: not yet taken for deleted
    EXPECT_TRUE(fs::exists(root / deleted.filename));
    ASSERT_TRUE(refresh_remote_media(*state, site.id).has_value());
    EXPECT_EQ(gone_events().size(), 1u);
    EXPECT_EQ(row_by_id(missed.id).value_or(models::MediaItem{}).wp_attachment_id, missed.wp_attachment_id);
    EXPECT_EQ(read_file(root / missed.filename), "bytes 120");
    const auto after = row_by_id(deleted.id);
    EXPECT_EQ(std::string(GetParam()) == "delete_local", !after);
    EXPECT_EQ(std::string(GetParam()) == "delete_local", !fs::exists(root / deleted.filename));
    EXPECT_EQ(rows().size(), std::string(GetParam()) == "delete_local" ? 149u : 150u);
}

INSTANTIATE_TEST_SUITE_P(Behaviours, TiedOrderOnASyncedSite, ::testing::Values("ask", "keep_local", "delete_local"));

// Only the first reading repeats an attachment: the listing is read once more, and the two
// readings together hold every attachment, so the listing is whole: what is really gone is
// marked, and reconciled by the next refresh that misses it too.
TEST_F(WholeListing, ASecondReadingThatHoldsTheMissedAttachmentCompletesTheListing)
{
    set_remote_delete_behavior("delete_local");
    const auto stored = synced_library(150);
    const auto& deleted = stored[140];
    delete_for_good(*deleted.wp_attachment_id);
    server.clear_requests();
    server.repeat_in_listing(*stored[10].wp_attachment_id, *stored[120].wp_attachment_id, 1);

    ASSERT_TRUE(refresh_remote_media(*state, site.id).has_value());
    EXPECT_EQ(listing_requests(), (std::vector<std::string>{"active 1", "active 2", "trash 1", "active 1",
                                                            "active 2", "active 1"}));
    EXPECT_TRUE(row_by_id(deleted.id));
    EXPECT_TRUE(gone_events().empty());

    ASSERT_TRUE(refresh_remote_media(*state, site.id).has_value());
    EXPECT_FALSE(row_by_id(deleted.id));
    EXPECT_FALSE(fs::exists(root / deleted.filename));
    EXPECT_EQ(gone_events().size(), 1u);
    EXPECT_EQ(rows().size(), 149u);
    EXPECT_EQ(files_in_folder(), 149u);
    EXPECT_EQ(row_by_id(stored[120].id).value_or(models::MediaItem{}).wp_attachment_id, stored[120].wp_attachment_id);
}

// A total that counts a record no page ever holds: while the site was never read whole, every
// refresh keeps what it merged and fails with the counts, and the uploads wait with the same
// text; once read whole, such a listing reconciles nothing and the refresh answers as usual.
TEST_F(WholeListing, ATotalThatCountsOneRecordMoreHoldsUploadsBackAndSaysSo)
{
    const auto library = attachments_in_folder(2);
    write_file(root / "mine.jpg", "my own bytes");
    ASSERT_TRUE(scan_local_folder(*state, site.id).has_value());
    server.add_to_live_total(1);

    EXPECT_EQ(error_text(refresh_remote_media(*state, site.id)), short_text(2, 3));
    EXPECT_EQ(row_of(library[0].id).value_or(models::MediaItem{}).sync_status, "synced"); // merged all the same
    EXPECT_EQ(row_of(library[1].id).value_or(models::MediaItem{}).sync_status, "synced");
    const auto merged = rows();
    const auto mine = std::ranges::find_if(merged, [](const auto& row) { return row.filename == "mine.jpg"; });
    ASSERT_NE(mine, merged.end());
    EXPECT_EQ(error_text(upload_media(*state, site.id, mine->id)), short_text(2, 3));
    ASSERT_TRUE(upload_pending(*state, site.id).has_value());
    EXPECT_EQ(uploads_sent(), 0u);
    EXPECT_EQ(server.attachments().size(), 2u);

    server.add_to_live_total(0);
    ASSERT_TRUE(refresh_remote_media(*state, site.id).has_value());
    ASSERT_TRUE(upload_pending(*state, site.id).has_value());
    EXPECT_EQ(uploads_sent(), 1u);
    EXPECT_EQ(server.attachments().size(), 3u);

    // Read whole before: a short listing reconciles nothing and is no failure.
    set_remote_delete_behavior("delete_local");
    delete_for_good(library[1].id);
    server.add_to_live_total(1);
    ASSERT_TRUE(refresh_remote_media(*state, site.id).has_value());
    EXPECT_TRUE(row_of(library[1].id));
    EXPECT_EQ(read_file(root / library[1].filename), "bytes 1");
    EXPECT_TRUE(gone_events().empty());
    EXPECT_EQ(files_in_folder(), 3u);
}

// Both readings miss the same attachment (the order is unstable on tied dates), and between
// them another editor deletes one attachment for good and adds one: the two readings together
// count as many attachments as the total, yet the library changed, so they are not whole. On a
// synced site nothing is deleted, kept as local only or uploaded again under any behaviour; the
// attachment really deleted is reconciled only once whole listings of two refreshes missed it.
class ChangeBetweenReadings : public WholeListing, public ::testing::WithParamInterface<const char*> {
protected:
    static fake::Attachment added() { return {.relative_path = "2026/12/added.jpg", .bytes = "added bytes"}; }

    void expect_linked_with_files(const std::vector<models::MediaItem>& stored)
    {
        for (std::size_t i = 0; i < stored.size(); ++i) {
            const auto after = row_by_id(stored[i].id);
            ASSERT_TRUE(after) << stored[i].filename;
            EXPECT_EQ(after->wp_attachment_id, stored[i].wp_attachment_id) << stored[i].filename;
            EXPECT_EQ(after->sync_status, "synced") << stored[i].filename;
            EXPECT_EQ(read_file(root / stored[i].filename), "bytes " + std::to_string(i));
        }
    }
};

TEST_P(ChangeBetweenReadings, OnASyncedSiteNothingIsReconciledUntilConfirmed)
{
    set_remote_delete_behavior(GetParam());
    const auto stored = synced_library(150);
    const auto& missed = stored[120];
    const auto& deleted = stored[140];
    server.repeat_in_listing(*stored[10].wp_attachment_id, *missed.wp_attachment_id);
    server.change_before_reading(2, *deleted.wp_attachment_id, added());

    ASSERT_TRUE(refresh_remote_media(*state, site.id).has_value());
    ASSERT_TRUE(upload_pending(*state, site.id).has_value());
    expect_linked_with_files(stored);
    EXPECT_TRUE(gone_events().empty());
    EXPECT_EQ(uploads_sent(), 0u);
    EXPECT_EQ(server.attachments().size(), 150u);
    EXPECT_EQ(files_in_folder(), 150u);

    // Whole listings from now on: the first to miss the deleted attachment only marks it ...
    server.repeat_in_listing(0, 0);
    ASSERT_TRUE(refresh_remote_media(*state, site.id).has_value());
    ASSERT_TRUE(upload_pending(*state, site.id).has_value());
    expect_linked_with_files(stored);
    EXPECT_TRUE(gone_events().empty());
    EXPECT_EQ(uploads_sent(), 0u);
    EXPECT_EQ(rows().size(), 151u); // the added attachment waits for download

    // ... and the next one reconciles it, and it alone.
    ASSERT_TRUE(refresh_remote_media(*state, site.id).has_value());
    EXPECT_EQ(gone_events().size(), 1u);
    const bool deletes = std::string(GetParam()) == "delete_local";
    EXPECT_EQ(row_by_id(deleted.id).has_value(), !deletes);
    EXPECT_EQ(fs::exists(root / deleted.filename), !deletes);
    EXPECT_EQ(row_by_id(missed.id).value_or(models::MediaItem{}).wp_attachment_id, missed.wp_attachment_id);
    EXPECT_EQ(read_file(root / missed.filename), "bytes 120");
    EXPECT_EQ(rows().size(), deletes ? 150u : 151u);
    EXPECT_EQ(server.attachments().size(), 150u);
}

INSTANTIATE_TEST_SUITE_P(Behaviours, ChangeBetweenReadings, ::testing::Values("ask", "keep_local", "delete_local"));

// The same on a new site whose folder holds the library: the refresh says why nothing is
// uploaded, and the missed attachment's file is linked once a whole listing holds it.
TEST_F(WholeListing, OnANewSiteAChangeBetweenReadingsUploadsNothingAgain)
{
    const auto library = attachments_in_folder(150);
    const auto& missed = library[120];
    server.repeat_in_listing(library[10].id, missed.id);
    server.change_before_reading(2, library[140].id, {.relative_path = "2026/12/added.jpg", .bytes = "added"});
    ASSERT_TRUE(scan_local_folder(*state, site.id).has_value());

    const std::string changed = "WordPress's library changed while it was read; nothing was reconciled for Site, "
                                "and new files wait until a later refresh reads it whole.";
    EXPECT_EQ(error_text(refresh_remote_media(*state, site.id)), changed);
    ASSERT_TRUE(upload_pending(*state, site.id).has_value());
    ASSERT_TRUE(scan_local_folder(*state, site.id).has_value());
    const auto own = row_of(missed.id);
    EXPECT_FALSE(own);
    const auto waiting = rows();
    const auto file = std::ranges::find_if(waiting, [&](const auto& row) { return row.filename == missed.filename; });
    ASSERT_NE(file, waiting.end());
    EXPECT_EQ(file->sync_status, "pending_upload");
    EXPECT_EQ(error_text(upload_media(*state, site.id, file->id)), changed);
    EXPECT_EQ(uploads_sent(), 0u);
    EXPECT_EQ(server.attachments().size(), 150u);

    server.repeat_in_listing(0, 0);
    for (int pulse = 0; pulse < 3; ++pulse) {
        ASSERT_TRUE(refresh_remote_media(*state, site.id).has_value());
        ASSERT_TRUE(upload_pending(*state, site.id).has_value());
        ASSERT_TRUE(scan_local_folder(*state, site.id).has_value());
    }
    EXPECT_EQ(uploads_sent(), 0u);
    EXPECT_EQ(server.attachments().size(), 150u);
    EXPECT_EQ(files_in_folder(), 150u);
    EXPECT_EQ(row_of(missed.id).value_or(models::MediaItem{}).id, file->id);
    EXPECT_EQ(read_file(root / missed.filename), "bytes 120");
}

// Other editors add an attachment while each page is read, listed first (by date, newest first)
// or last: a new site is read whole all the same, and once a second refresh read it whole too,
// its own files are uploaded once and the library's are linked.
class GrowingLibrary : public WholeListing, public ::testing::WithParamInterface<bool> {};

TEST_P(GrowingLibrary, IsReadWhole)
{
    const auto library = attachments_in_folder(250);
    write_file(root / "mine-1.jpg", "my bytes 1");
    write_file(root / "mine-2.jpg", "my bytes 2");
    ASSERT_TRUE(scan_local_folder(*state, site.id).has_value());
    server.grow_live_listing(1, GetParam());

    const auto first = refresh_remote_media(*state, site.id);
    ASSERT_TRUE(first.has_value()) << first.error();
    ASSERT_TRUE(upload_pending(*state, site.id).has_value());
    EXPECT_EQ(uploads_sent(), 0u);
    const auto mine = std::ranges::find_if(*first, [](const auto& row) { return row.filename == "mine-1.jpg"; });
    ASSERT_NE(mine, first->end());
    EXPECT_EQ(error_text(upload_media(*state, site.id, mine->id)),
              "WordPress's library changed while it was read; Site was read whole all the same, and new files "
              "wait until a later refresh reads it whole again.");
    for (int pulse = 1; pulse < 3; ++pulse) {
        const auto refreshed = refresh_remote_media(*state, site.id);
        ASSERT_TRUE(refreshed.has_value()) << "pulse " << pulse << ": " << refreshed.error();
        ASSERT_TRUE(upload_pending(*state, site.id).has_value());
        ASSERT_TRUE(scan_local_folder(*state, site.id).has_value());
    }
    server.grow_live_listing(0);

    std::map<std::string, int> sent;
    for (const auto& request : requests_to(kMediaPath))
        if (request.method == "POST" && request.path == kMediaPath)
            ++sent[request.file_bytes.value_or("")];
    EXPECT_EQ(sent, (std::map<std::string, int>{{"my bytes 1", 1}, {"my bytes 2", 1}}));
    for (const auto& attachment : library)
        EXPECT_EQ(row_of(attachment.id).value_or(models::MediaItem{}).sync_status, "synced") << attachment.filename;
    std::size_t grown = 0;
    for (const auto& attachment : server.attachments())
        grown += attachment.filename.starts_with("grown-");
    EXPECT_GE(grown, 9u);
    EXPECT_EQ(server.attachments().size(), 250u + grown + 2u);
    EXPECT_EQ(files_in_folder(), 252u);
}

INSTANTIATE_TEST_SUITE_P(Orders, GrowingLibrary, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "newest_first" : "newest_last"; });

// A library that changes while it is read in ways that hide what the listing missed: a new
// site's refresh says so, and uploads nothing.
struct ChangingCase {
    const char* name;
    int grows; // attachments added, newest first, after each page
    friend void PrintTo(const ChangingCase& c, std::ostream* out) { *out << c.name; }
};

class ChangingLibrary : public WholeListing, public ::testing::WithParamInterface<ChangingCase> {};

TEST_P(ChangingLibrary, ARefreshOfANewSiteSaysWhy)
{
    const auto library = attachments_in_folder(250);
    write_file(root / "mine.jpg", "my bytes");
    ASSERT_TRUE(scan_local_folder(*state, site.id).has_value());
    // After the first page: an attachment of the second page goes to the trash.
    server.set_before_answer([&](const fake::RecordedRequest& request) {
        const auto page = request.params.find("page");
        const auto status = request.params.find("status");
        if (request.path != kMediaPath || page == request.params.end() || page->second != "1" ||
            status == request.params.end() || status->second != "active")
            return;
        server.set_before_answer(nullptr);
        auto attachment = *server.attachment(library[150].id);
        attachment.status = "trash";
        server.update(attachment);
    });
    server.grow_live_listing(GetParam().grows);

    const std::string changed = "WordPress's library changed while it was read; nothing was reconciled for Site, "
                                "and new files wait until a later refresh reads it whole.";
    EXPECT_EQ(error_text(refresh_remote_media(*state, site.id)), changed);
    server.grow_live_listing(0);
    const auto waiting = rows();
    const auto mine = std::ranges::find_if(waiting, [](const auto& row) { return row.filename == "mine.jpg"; });
    ASSERT_NE(mine, waiting.end());
    EXPECT_EQ(error_text(upload_media(*state, site.id, mine->id)), changed);
    ASSERT_TRUE(upload_pending(*state, site.id).has_value());
    EXPECT_EQ(uploads_sent(), 0u);
    EXPECT_EQ(files_in_folder(), 251u);
    EXPECT_EQ(read_file(root / "mine.jpg"), "my bytes");
}

INSTANTIATE_TEST_SUITE_P(Changes, ChangingLibrary,
                         ::testing::Values(ChangingCase{"loses_one_to_the_trash", 0},
                                           ChangingCase{"grows_while_one_goes_to_the_trash", 2}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace ambrel::test
