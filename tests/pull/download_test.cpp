// Downloads against the fake plugin: the plugin endpoint and the media URL, hash checks that
// leave the file at the user's path untouched on a mismatch, and the two commands.

#include <gtest/gtest.h>

#include "commands/download.hpp"
#include "commands/scan.hpp"
#include "pull_fixture.hpp"
#include "support/result_text.hpp"

namespace ambrel::test {
namespace {

using commands::cache_busted_url;
using commands::download_media;
using commands::download_pending;

// The version goes on the end of the address so that a changed file gets a different URL. Nothing
// is escaped, trimmed or replaced on the way.
TEST(CacheBustedUrl, AppendsTheVersionAsIs)
{
    // An empty optional in expected means that no URL can be made at all.
    struct Case {
        std::string url;
        std::optional<std::string> version;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"https://s.test/a.jpg", "sha256:ab", "https://s.test/a.jpg?amrl_v=sha256:ab"},
        {"https://s.test/a.jpg?w=1", "v", "https://s.test/a.jpg?w=1&amrl_v=v"},
        {"https://s.test/a.jpg", std::nullopt, "https://s.test/a.jpg?amrl_v=replace"},
        {"https://s.test/a.jpg?amrl_v=old", "new", "https://s.test/a.jpg?amrl_v=old&amrl_v=new"},
        {" https://s.test/a b.jpg ", "x y", " https://s.test/a b.jpg ?amrl_v=x y"},
        {"   ", "v", std::nullopt},
        {"\t\xC2\xA0\xE3\x80\x80\n", "v", std::nullopt},  // no-break and ideographic spaces are blanks too
        {"\xC2\xA0x", std::nullopt, "\xC2\xA0x?amrl_v=replace"},
        {"", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(cache_busted_url(c.url, c.version), c.expected) << c.url;
}

// Runs the commands against the fake plugin server with a real folder and a real state. A test
// usually adds an attachment to the server, stores a row for it with pending(), runs a download,
// then compares the file, the stored row and the requests that were sent.
class Download : public PullTest {
protected:
    // The folder was scanned once already, as the page does when a site is shown: the rows these
    // tests store stand as they are, without a first scan ahead of their downloads.
    void SetUp() override
    {
        PullTest::SetUp();
        // A fatal failure in the base SetUp only leaves that function, so it must be asked for
        // here before state and site are used.
        if (HasFatalFailure())
            return;
        auto scanned = commands::scan_local_folder(*state, site.id);
        ASSERT_TRUE(scanned.has_value()) << scanned.error();
    }

    // A stored item of an attachment of the fake, not yet downloaded.
    models::MediaItem pending(const fake::Attachment& attachment, const fs::path& path)
    {
        // Starts from a row in sync and takes back what only a download can know, the local hash.
        // The row is also stored, so a test that changes the returned copy must store it again,
        // unless it hands the copy straight to download_item.
        auto row = synced_row(attachment, path);
        row.local_hash.reset();
        row.sync_status = "pending_download";
        // A hash the test made the plugin report wins over the real hash of the bytes. That is how
        // a test gets a row whose expected hash the served bytes can't meet.
        row.remote_hash = server.attachment(attachment.id)->reported_hash.value_or(
            fake::PluginServer::sha256_text(attachment.bytes));
        row.file_hash = row.remote_hash;
        // The ignored marks are set so that a finished download can be seen to clear them.
        row.ignored_status = "pending_download";
        row.ignored_at = kOldTime;
        store(row);
        return row;
    }

    // Returns the attachment as the server keeps it; its id is needed for the row and for
    // file_path(). Without a reported hash, pending() uses the hash of the bytes.
    fake::Attachment add(const std::string& relative_path, const std::string& bytes,
                         std::optional<std::string> reported_hash = std::nullopt)
    {
        fake::Attachment attachment;
        attachment.relative_path = relative_path;
        // Takes what follows the last slash: in `2026/12/photo.jpg` the slash is at 7, so the name
        // starts at 8. Without a slash, rfind gives npos, adding 1 wraps to 0, and the whole text
        // is the name.
        attachment.filename = relative_path.substr(relative_path.rfind('/') + 1);
        attachment.bytes = bytes;
        attachment.reported_hash = std::move(reported_hash);
        return server.add(attachment);
    }

    // The plugin's endpoint for the bytes of one attachment. It is the first way a linked item is
    // fetched; the public address under /uploads/ is the second.
    std::string file_path(const fake::Attachment& attachment)
    {
        return "/wp-json/ambrel/v1/media/" + std::to_string(attachment.id) + "/file";
    }
};

// Starts from a conflict, with a row that knows the local edits, to show that a direct download
// settles it in favour of WordPress.
TEST_F(Download, LinkedItemComesFromThePluginEndpointAndIsStoredSynced)
{
    auto attachment = add("2026/12/photo.jpg", "photo bytes");
    write_file(root / "photo.jpg", "local edits");  // overwritten: download_media does not ask
    auto row = pending(attachment, root / "photo.jpg");
    row.sync_status = "conflict";
    row.local_hash = fake::PluginServer::sha256_text("local edits");
    store(row);

    auto result = download_media(*state, site.id, row.id);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(read_file(root / "photo.jpg"), "photo bytes");
    EXPECT_EQ(result->sync_status, "synced");
    EXPECT_EQ(result->local_hash, fake::PluginServer::sha256_text("photo bytes"));
    // After a download both hashes name the same bytes, which is the base a later change on either
    // side is measured against.
    EXPECT_EQ(result->file_hash, result->local_hash);
    EXPECT_EQ(result->ignored_status, std::nullopt);
    EXPECT_EQ(result->ignored_at, std::nullopt);
    EXPECT_EQ(result->last_synced_at, result->updated_at);
    EXPECT_TRUE(result->local_modified_at.has_value());
    // The returned item must equal the stored row in every field, so the page can show it without
    // reading the row again.
    EXPECT_EQ(row_by_id(row.id), *result);

    auto sent = server.requests();
    // Exactly one request: once the plugin endpoint has delivered, the media URL is not asked.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].path, file_path(attachment));
    EXPECT_TRUE(sent[0].header("Authorization").has_value());
    EXPECT_EQ(names_in(root), (std::vector<std::string>{"Trash", "photo.jpg"})) << "no temporary file left";
    EXPECT_TRUE(events().empty()) << "downloads are not logged";
}

TEST_F(Download, PluginEndpointFailingFallsBackToTheMediaUrlWithoutAuthentication)
{
    auto attachment = add("2026/12/photo.jpg", "photo bytes");
    // The folders sub and dir are not there yet; the download has to make them.
    auto row = pending(attachment, root / "sub" / "dir" / "photo.jpg");
    // Only the plugin endpoint is made to fail. The media URL still serves the bytes, and they
    // match the hash in the row.
    server.add_rule({.method = "GET", .path = file_path(attachment), .status = 404, .body = "nope"});

    auto result = download_media(*state, site.id, row.id);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(read_file(root / "sub" / "dir" / "photo.jpg"), "photo bytes");
    EXPECT_EQ(result->sync_status, "synced");

    auto fetched = requests_to("/uploads/");
    ASSERT_EQ(fetched.size(), 1u);
    // The version in the address is the remote hash of the row, so a cache can't answer with the
    // bytes of an older version.
    EXPECT_EQ(fetched[0].target, "/uploads/2026/12/photo.jpg?amrl_v=" + *row.remote_hash);
    // The media URL is public, so the site's password must not be sent along.
    EXPECT_FALSE(fetched[0].header("Authorization").has_value());
}

TEST_F(Download, UnlinkedItemWithoutHashUsesOnlyTheMediaUrlAndTakesWhatArrives)
{
    auto attachment = add("2026/12/plain.png", "plain bytes");
    auto row = pending(attachment, root / "plain.png");
    // Without an attachment id there is no plugin endpoint to ask, and without a remote hash there
    // is nothing to compare the bytes with.
    row.wp_attachment_id.reset();
    row.remote_hash.reset();
    row.file_hash.reset();
    store(row);

    auto result = download_media(*state, site.id, row.id);
    ASSERT_TRUE(result.has_value()) << result.error();
    // The hash comes from the bytes that arrived, since the row had none to offer.
    EXPECT_EQ(result->file_hash, fake::PluginServer::sha256_text("plain bytes"));
    EXPECT_EQ(result->local_hash, result->file_hash);
    auto sent = server.requests();
    ASSERT_EQ(sent.size(), 1u);
    // No hash means no version, so the address ends in the fallback word, as in the CacheBustedUrl
    // cases.
    EXPECT_EQ(sent[0].target, "/uploads/2026/12/plain.png?amrl_v=replace");
}

TEST_F(Download, WrongHashLeavesTheOldFileByteForByteAndTheRowAsItWas)
{
    // Both ways serve the same bytes, so neither can match this hash and the download has to fail
    // after trying both.
    const std::string wrong = fake::PluginServer::sha256_text("what WordPress claims");
    auto attachment = add("2026/12/photo.jpg", "served bytes", wrong);
    write_file(root / "photo.jpg", "the user's own bytes");
    auto row = pending(attachment, root / "photo.jpg");

    auto result = download_media(*state, site.id, row.id);
    EXPECT_EQ(error_text(result), "Downloaded file did not match the reported WordPress hash.");
    EXPECT_EQ(read_file(root / "photo.jpg"), "the user's own bytes");
    // The row is compared as a whole: a failed download must not even touch its times or its
    // ignored marks.
    EXPECT_EQ(row_by_id(row.id), row);
    EXPECT_EQ(names_in(root), (std::vector<std::string>{"Trash", "photo.jpg"})) << "no temporary file left";
    // Both ways were tried.
    EXPECT_EQ(requests_to(file_path(attachment)).size(), 1u);
    // The mismatch from the plugin endpoint is not final; the media URL gets its turn, and only
    // then is the error returned.
    EXPECT_EQ(requests_to("/uploads/").size(), 1u);
}

TEST_F(Download, RefusedMediaUrlWritesNothing)
{
    auto attachment = add("2026/12/photo.jpg", "photo bytes");
    auto row = pending(attachment, root / "new" / "photo.jpg");
    // With no attachment id the media URL is the only way, so its 404 is the final error and its
    // status reaches the user.
    row.wp_attachment_id.reset();
    row.remote_url = server.base_url() + "/uploads/2026/12/missing.jpg";
    store(row);

    EXPECT_EQ(error_text(download_media(*state, site.id, row.id)), "Download failed with HTTP 404 Not Found");
    // The missing folder must not be created for a download that brings nothing.
    EXPECT_FALSE(fs::exists(root / "new"));
    EXPECT_EQ(row_by_id(row.id), row);
}

TEST_F(Download, ItemsWithoutUrlOrPathOrRowFailWithTheirTexts)
{
    auto attachment = add("2026/12/photo.jpg", "photo bytes");
    auto row = pending(attachment, root / "photo.jpg");
    auto no_url = row;
    // Both the URL and the path are removed, so the text shows which is checked first: the URL.
    no_url.remote_url.reset();
    no_url.local_path.reset();
    EXPECT_EQ(error_text(commands::download_item(*state, no_url)), "This item has no remote URL.");
    auto no_path = row;
    no_path.local_path.reset();
    EXPECT_EQ(error_text(commands::download_item(*state, no_path)), "This item has no local file path.");
    // An unknown id gives the database's own message, unchanged.
    EXPECT_EQ(error_text(download_media(*state, site.id, "no-such-item")), "Query returned no rows");
    auto blank_url = row;
    blank_url.wp_attachment_id.reset();
    blank_url.remote_url = "   ";
    // Only the 13 characters of `builder error` are compared; what follows them is left open.
    EXPECT_EQ(error_text(commands::download_item(*state, blank_url)).substr(0, 13), "builder error");
    // Each of the four failures must come before anything is sent.
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(Download, PendingDownloadsRunInNameOrderAndStopAtTheFirstFailure)
{
    auto a = pending(add("2026/12/a.jpg", "a bytes"), root / "a.jpg");
    // The hash claimed for b belongs to other bytes, so b fails between a good file before it and
    // a good one after it.
    auto b = pending(add("2026/12/b.jpg", "b bytes", fake::PluginServer::sha256_text("not b")), root / "b.jpg");
    auto c = pending(add("2026/12/c.jpg", "c bytes"), root / "c.jpg");

    auto result = download_pending(*state, site.id);
    EXPECT_EQ(error_text(result), "Downloaded file did not match the reported WordPress hash.");
    EXPECT_EQ(row_by_id(a.id)->sync_status, "synced");
    // What was finished stays finished: a is synced. Both b, which failed, and c, which was not
    // started, keep their rows exactly, so a later batch can pick them up.
    EXPECT_EQ(row_by_id(b.id), b);
    EXPECT_EQ(row_by_id(c.id), c);
    EXPECT_EQ(read_file(root / "a.jpg"), "a bytes");
    EXPECT_FALSE(fs::exists(root / "b.jpg"));
    EXPECT_FALSE(fs::exists(root / "c.jpg"));

    // With b's hash right, the rest follows and the whole list is the answer.
    auto fixed = *server.attachment(b.wp_attachment_id.value());
    fixed.reported_hash.reset();
    server.update(fixed);
    // The row holds its own copy of the expected hash, so correcting the server alone is not
    // enough.
    b.remote_hash = b.file_hash = fake::PluginServer::sha256_text("b bytes");
    store(b);
    auto listed = download_pending(*state, site.id);
    ASSERT_TRUE(listed.has_value()) << listed.error();
    // The answer lists all three items, also a, which this second run had no need to fetch.
    EXPECT_EQ(listed->size(), 3u);
    for (const auto& item : *listed)
        EXPECT_EQ(item.sync_status, "synced") << item.filename;
}

// A batch must not overwrite a file that changed after the batch looked at it. The user's bytes
// stay and the item gets the state a scan would give it, by comparing the local and remote hashes
// with the base in file_hash.
TEST_F(Download, AFileSavedWhileTheBatchDownloadsItIsKeptAndItsItemJudgedAfresh)
{
    struct Case {
        const char* name;
        std::optional<std::string> before; // the file the row last saw, if any
        bool base;                         // the row knows the bytes both sides last shared
        const char* saved;                 // what the user saves
        const char* status;                // the item's state, worked out from the edit
    };
    // With pending(), file_hash equals the remote hash, so in `created.jpg` only the local side
    // differs from the base: pending_replace. In `edited.jpg` the base is the hash of the old
    // bytes, and both the edit and the WordPress bytes differ from it: conflict. Without a base
    // nothing tells which side is newer, so that is a conflict as well, even for an empty file.
    const Case cases[] = {
        {"edited.jpg", "old bytes", true, "the user's edit", "conflict"}, // both sides changed since the last sync
        {"created.jpg", std::nullopt, true, "the user's edit", "pending_replace"}, // a new local file where none was
        // A name kept for an attachment never downloaded: never in step with WordPress.
        {"reserved.jpg", std::nullopt, false, "the user's edit", "conflict"},
        {"emptied.jpg", std::nullopt, false, "", "conflict"}, // a killed reservation's empty file
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = root / c.name;
        auto attachment = add(std::string("2026/12/") + c.name, "WordPress bytes");
        auto row = pending(attachment, path);
        // pending() fills file_hash, so a row that was never in step has to lose it again.
        if (!c.base) {
            row.file_hash.reset();
            store(row);
        }
        if (c.before) {
            write_file(path, *c.before);
            // The row must agree with the file on disk when the batch starts; otherwise the file
            // would count as changed before the download began.
            row.local_hash = row.file_hash = fake::PluginServer::sha256_text(*c.before);
            store(row);
        }
        // The user saves the file while its bytes are on their way.
        server.set_before_answer([&](const fake::RecordedRequest& request) {
            // Saving just before the answer puts the edit after the batch's first look at the file
            // and before the new bytes can be put in place. Other requests are let through
            // untouched.
            if (request.path == file_path(attachment))
                write_file(path, c.saved);
        });
        auto listed = download_pending(*state, site.id);
        // The callback refers to variables of this round of the loop, so it is removed before they
        // go.
        server.set_before_answer({});
        // A kept file is no error: the batch as a whole still succeeds.
        ASSERT_TRUE(listed.has_value()) << listed.error();

        EXPECT_EQ(read_file(path), c.saved);
        auto stored = row_by_id(row.id);
        ASSERT_TRUE(stored.has_value());
        EXPECT_EQ(stored->sync_status, c.status);
        EXPECT_EQ(stored->local_hash, fake::PluginServer::sha256_text(c.saved));
        // The remote hash survives, so the item still knows what WordPress holds.
        EXPECT_EQ(stored->remote_hash, row.remote_hash);
        EXPECT_EQ(requests_to("/uploads/").size(), 0u) << "the kept file is not fetched a second way";
    }
    EXPECT_EQ(names_in(root), (std::vector<std::string>{"Trash", "created.jpg", "edited.jpg", "emptied.jpg",
                                                        "reserved.jpg"}))
        << "no temporary file left";
}

// One batch signs its requests with one password, even when the keychain changes meanwhile; the
// next batch picks up the change.
TEST_F(Download, ABatchReadsThePasswordOnceAndTheNextBatchReadsItAgain)
{
    pending(add("2026/12/a.jpg", "a bytes"), root / "a.jpg");
    pending(add("2026/12/b.jpg", "b bytes"), root / "b.jpg");
    // Changed in the keychain while the first file arrives: the batch goes on with the password
    // it started with.
    server.set_before_answer([&](const fake::RecordedRequest& request) {
        // Only the requests for file bytes trigger the change, so the password is already
        // different when b is requested.
        if (request.path.ends_with("/file")) {
            ASSERT_TRUE(credentials::save(site.id, site.username, "changed password").has_value());
        }
    });
    auto listed = download_pending(*state, site.id);
    server.set_before_answer({});
    ASSERT_TRUE(listed.has_value()) << listed.error();
    auto sent = requests_to("/wp-json/ambrel/v1/media/");
    ASSERT_EQ(sent.size(), 2u);
    // Equal headers show that b was requested with the old password, and the 200 below that the
    // plugin still takes it.
    EXPECT_EQ(sent[0].header("Authorization"), sent[1].header("Authorization"));
    EXPECT_EQ(sent[1].response_status, 200);
    for (const auto& item : *listed)
        EXPECT_EQ(item.sync_status, "synced") << item.filename;

    // The next batch reads the keychain again: the plugin refuses the changed password (the
    // media URL then serves the file).
    server.clear_requests();
    // The first two items are synced by now, so c is the only one this batch has to fetch.
    pending(add("2026/12/c.jpg", "c bytes"), root / "c.jpg");
    auto next = download_pending(*state, site.id);
    ASSERT_TRUE(next.has_value()) << next.error();
    auto resent = requests_to("/wp-json/ambrel/v1/media/");
    ASSERT_EQ(resent.size(), 1u);
    EXPECT_NE(resent[0].header("Authorization"), sent[0].header("Authorization"));
    // The refusal does not fail the batch, because the media URL needs no password.
    EXPECT_EQ(resent[0].response_status, 401);
}

TEST_F(Download, NothingPendingAnswersTheListWithoutARequest)
{
    auto attachment = add("2026/12/photo.jpg", "photo bytes");
    // A row already in sync is listed but gives no reason to contact the server.
    store(synced_row(attachment, root / "photo.jpg"));
    auto listed = download_pending(*state, site.id);
    ASSERT_TRUE(listed.has_value()) << listed.error();
    EXPECT_EQ(listed->size(), 1u);
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(download_pending(*state, "unknown-site").value_or(std::vector<models::MediaItem>{1}).size(), 0u);
}

} // namespace
} // namespace ambrel::test
