// Replacing an attachment's file against the fake plugin: what happens to the replacement
// source in each case, the temporary copy or conversion that is sent, and where the new local
// file comes from when the server's copy cannot be fetched or does not match.

#include <regex>

#include "commands/image_convert.hpp"
#include "commands/replace.hpp"
#include "commands/scan.hpp"
#include "commands/upload.hpp"
#include "push/push_fixture.hpp"
#include "support/result_text.hpp"

namespace ambrel::test {
namespace {

using commands::replace_remote;

// One way a replacement can be picked, with what must be left of it afterwards. The name becomes
// the end of the test's name, so it must be unique and made of letters, digits and underscores.
struct SourceCase {
    const char* name;
    // Where the replacement lies and what owns it.
    enum Kind { untracked_inside, local_only_item, other_linked_item, outside, own_file } kind;
    // Whether a file exists at the source path afterwards. For own_file that path is also where
    // the result lies, so it is true there.
    bool source_kept;
    // Read only in the cases that set source_row, that is local_only_item and other_linked_item;
    // in the others the value has no effect.
    bool source_row_kept;
};

// Takes WithParamInterface and not TestWithParam, since PushTest is already a gtest fixture and a
// second Test base would clash.
class ReplaceSource : public PushTest, public ::testing::WithParamInterface<SourceCase> {};

// Each case must end with the same photo item: new bytes on the server and at root/photo.jpg. Only
// the fate of the source and its row differs.
TEST_P(ReplaceSource, CleansUpOnlyWhatTheReplacementConsumed)
{
    const auto& c = GetParam();
    const auto photo = synced_pair("photo", "photo.jpg", "old bytes");
    fs::path source;
    std::optional<std::string> source_row;
    switch (c.kind) {
    case SourceCase::untracked_inside:
        source = root / "sub" / "new.jpg";
        write_file(source, "new bytes");
        break;
    case SourceCase::local_only_item:
        source = root / "local.jpg";
        write_file(source, "new bytes");
        // A row that has not been uploaded. Its file's content now lives on as the photo, so a row
        // left behind would still be waiting to upload the same bytes.
        store(item("local", source, "pending_upload"));
        source_row = "local";
        break;
    case SourceCase::other_linked_item:
        source = root / "other.jpg";
        // This source belongs to another attachment, so using it as a replacement must take
        // neither its file nor its row away.
        synced_pair("other", "other.jpg", "new bytes");
        source_row = "other";
        break;
    case SourceCase::outside:
        source = dir / "outside" / "new.jpg";
        write_file(source, "new bytes");
        break;
    case SourceCase::own_file:
        // The item's own file was edited in place, so source and destination are one path.
        // Cleaning up the source here would delete the result.
        source = root / "photo.jpg";
        write_file(source, "new bytes");
        break;
    }

    const auto stored = replace_remote(*state, site.id, "photo", source.string(), false);
    ASSERT_TRUE(stored.has_value()) << stored.error();

    EXPECT_EQ(server.attachment(*photo.wp_attachment_id)->bytes, "new bytes");
    EXPECT_EQ(stored->local_path, (root / "photo.jpg").string());
    EXPECT_EQ(read_file(root / "photo.jpg"), "new bytes");
    EXPECT_EQ(stored->sync_status, "synced");
    EXPECT_EQ(stored->local_hash, stored->remote_hash);
    EXPECT_EQ(row("photo"), *stored);
    EXPECT_EQ(fs::exists(source), c.source_kept);
    if (source_row) {
        // The inner block releases the lock before events() is called.
        auto guard = lock();
        EXPECT_EQ(db::get_media(guard.conn(), site.id, *source_row).has_value(), c.source_row_kept);
    }
    // The log names the source by its file name alone, without the folder: for own_file it reads
    // "Replaced photo.jpg using photo.jpg".
    EXPECT_EQ(events(), std::vector<std::string>{"local_replaced: Replaced photo.jpg using " +
                                                 source.filename().string()});
}

// The rule behind the table: a source is removed when it lies in the sync folder and belongs to no
// other attachment, unless it is the item's own file. Anything picked from outside stays the
// user's.
INSTANTIATE_TEST_SUITE_P(Cases, ReplaceSource,
                         ::testing::Values(SourceCase{"untracked_inside", SourceCase::untracked_inside, false, false},
                                           SourceCase{"local_only_item", SourceCase::local_only_item, false, false},
                                           SourceCase{"other_linked_item", SourceCase::other_linked_item, true, true},
                                           SourceCase{"outside", SourceCase::outside, true, false},
                                           SourceCase{"own_file", SourceCase::own_file, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// .jpeg and .jpg count as the same format, so no permission to convert is needed, but the upload
// must carry the attachment's current extension.
TEST_F(PushTest, ReplaceSendsACopyUnderTheCurrentExtensionAndRemovesIt)
{
    const auto photo = synced_pair("photo", "photo.jpg", "old bytes");
    const fs::path source = dir / "picked" / "new.jpeg";
    write_file(source, "jpeg bytes");

    const auto stored = replace_remote(*state, site.id, "photo", source.string(), false);
    ASSERT_TRUE(stored.has_value()) << stored.error();

    const auto sent = requests_to("POST", plugin_path("/media/" + std::to_string(*photo.wp_attachment_id) + "/replace"));
    ASSERT_EQ(sent.size(), 1u);
    // The name must match as a whole: the prefix, a lower-case version 4 UUID (a 4 opens the third
    // group, and 8, 9, a or b the fourth) and .jpg. A random name keeps two replacements from
    // sharing one temporary file.
    EXPECT_TRUE(std::regex_match(sent[0].file_name.value_or(""),
                                 std::regex(R"(ambrel-replacement-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\.jpg)")))
        << sent[0].file_name.value_or("(none)");
    // These bytes are no real JPEG, so they could arrive unchanged only by being copied, not
    // decoded and encoded again.
    EXPECT_EQ(sent[0].file_bytes, "jpeg bytes");
    // SetUp points TMPDIR at a folder of the test's own, so anything left over from the command
    // would show up here.
    EXPECT_TRUE(temp_files().empty()) << "the temporary copy is removed";
    EXPECT_EQ(read_file(source), "jpeg bytes");
    EXPECT_EQ(events(), std::vector<std::string>{"local_replaced: Replaced photo.jpg using new.jpeg"});
}

TEST_F(PushTest, ReplaceConvertsOnlyWithPermission)
{
    const auto photo = synced_pair("photo", "photo.jpg", "old bytes");
    const fs::path source = dir / "picked" / "new.png";
    fs::create_directories(source.parent_path());
    // The buffer holds 4 * 4 * 4 = 64 bytes, one for each of four channels in 16 pixels. The image
    // has to be real, because the second call decodes it.
    commands::DecodedImage image{4, 4, 4, 8, std::vector<std::uint8_t>(64, 90)};
    ASSERT_TRUE(commands::encode_image(image, commands::ImageFormat::png, source).has_value());

    const auto refused = replace_remote(*state, site.id, "photo", source.string(), false);
    EXPECT_EQ(error_text(refused),
              "Replacement must keep the same file extension to preserve existing WordPress post URLs. "
              "Approve conversion to .jpg or add this as new media instead.");
    // Without permission the command stops before anything is sent, so the old attachment is still
    // in place for the second call.
    EXPECT_TRUE(server.requests().empty());

    const auto stored = replace_remote(*state, site.id, "photo", source.string(), true);
    ASSERT_TRUE(stored.has_value()) << stored.error();
    // The encoder's output cannot be known beforehand, so what the server received serves as the
    // reference for the local file.
    const std::string sent = server.attachment(*photo.wp_attachment_id)->bytes;
    EXPECT_EQ(sent.substr(0, 3), "\xFF\xD8\xFF") << "a JPEG was sent";
    EXPECT_EQ(read_file(root / "photo.jpg"), sent);
    EXPECT_EQ(stored->sync_status, "synced");
    EXPECT_TRUE(temp_files().empty());
}

TEST_F(PushTest, ReplaceRefusesAnUnlinkedItemBeforeAnyFileWork)
{
    write_file(root / "local.jpg", "bytes");
    store(item("local", root / "local.jpg", "pending_upload"));
    // Not decodable on purpose, and conversion is allowed: if the command tried the file before
    // checking the link, a decoding error would come back instead of the expected message.
    write_file(root / "new.png", "not an image");
    EXPECT_EQ(error_text(replace_remote(*state, site.id, "local", (root / "new.png").string(), true)),
              "This item is not linked to a WordPress attachment.");
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(temp_files().empty());
}

TEST_F(PushTest, ReplacePlacesTheUploadedFileWhenTheServerCopyCannotBeUsed)
{
    // First the fetches fail outright, then they deliver bytes that do not match the hash.
    for (const auto& [status, body] : {std::pair{500, "down"}, std::pair{200, "tampered"}}) {
        SCOPED_TRACE(status);
        server.clear_rules();
        // The count of fetches below is per round, so the requests of the round before must be
        // gone.
        server.clear_requests();
        const auto photo = synced_pair("photo", "photo.jpg", "old bytes");
        const std::string id = std::to_string(*photo.wp_attachment_id);
        // The new file can be fetched through the plugin's route or from the public URL. Both are
        // spoiled, which leaves the uploaded source as the only good copy.
        server.add_rule({.method = "GET", .path = plugin_path("/media/" + id + "/file"), .status = status, .body = body});
        server.add_rule({.method = "GET", .path = "/uploads/2026/12/photo.jpg", .status = status, .body = body});
        const fs::path source = dir / "new.jpg";
        write_file(source, "new bytes");

        const auto stored = replace_remote(*state, site.id, "photo", source.string(), false);
        ASSERT_TRUE(stored.has_value()) << stored.error();
        // The bytes come from the source that was sent, so the item can still count as synced
        // although no download was usable.
        EXPECT_EQ(read_file(root / "photo.jpg"), "new bytes");
        EXPECT_EQ(stored->sync_status, "synced");

        const auto fetched = requests_to("GET", "/uploads/2026/12/photo.jpg");
        ASSERT_EQ(fetched.size(), 1u);
        // Unlike the trash mirror's fetch, this one adds an amrl_v parameter to the public URL.
        // Like the mirror's, it carries no password.
        EXPECT_EQ(fetched[0].params.count("amrl_v"), 1u);
        EXPECT_FALSE(fetched[0].header("Authorization").has_value());
        // No partial or rejected download lies about in the folder.
        std::vector<std::string> names;
        // Lists folders as well, unlike files_in(), so a stray folder would be noticed too. That
        // is why "Trash" is expected; it sorts before "photo.jpg" because capitals come first in
        // byte order.
        for (const auto& entry : fs::directory_iterator(root))
            names.push_back(entry.path().filename().string());
        std::ranges::sort(names);
        EXPECT_EQ(names, (std::vector<std::string>{"Trash", "photo.jpg"}));
        fs::remove(root / "photo.jpg");
        auto guard = lock();
        // File and row are both removed, so the second round links a new attachment under the same
        // id and name.
        ASSERT_TRUE(db::delete_media(guard.conn(), site.id, "photo").has_value());
    }
}

TEST_F(PushTest, ReplacementUnderTheServersFreeNameBecomesTheItemsFile)
{
    // The item's file lies at photo-1.jpg while WordPress calls it photo.jpg; the replacement
    // was dropped into the folder as photo.jpg.
    const auto attachment = server.add("2026/12/photo.jpg", "old bytes");
    write_file(root / "photo-1.jpg", "old bytes");
    // The row's path and the server's name differ on purpose: after the replacement the item
    // should move from photo-1.jpg to photo.jpg.
    store(linked("photo", root / "photo-1.jpg", attachment.id));
    write_file(root / "photo.jpg", "new bytes");

    const auto stored = replace_remote(*state, site.id, "photo", (root / "photo.jpg").string(), false);
    ASSERT_TRUE(stored.has_value()) << stored.error();
    // The source already lies where the new file belongs. It must be taken over as the item's
    // file, not removed as a used-up source and not avoided with another free name.
    EXPECT_EQ(stored->local_path, (root / "photo.jpg").string());
    EXPECT_EQ(read_file(root / "photo.jpg"), "new bytes");
    EXPECT_EQ(stored->sync_status, "synced");
    EXPECT_FALSE(fs::exists(root / "photo-1.jpg")) << "the item's former copy is not left for the scan";
}

TEST_F(PushTest, ReplaceRefusesAPathHoldingNul)
{
    // Opened as given, the name would end at the NUL and a different file would be sent.
    const auto photo = synced_pair("photo", "photo.jpg", "old bytes");
    const fs::path picked = dir / "picked";
    write_file(picked / "new.jpg", "jpeg bytes");
    commands::DecodedImage image{4, 4, 3, 8, std::vector<std::uint8_t>(48, 90)};
    // Both shortened names, new.jpg and new.png, exist as usable files. Opening a path cut at the
    // NUL would therefore succeed, and the refusal has to come from a check of the path itself.
    ASSERT_TRUE(commands::encode_image(image, commands::ImageFormat::png, picked / "new.png").has_value());
    const struct {
        std::string name;
        bool allow_conversion;
    } cases[] = {
        {std::string("new.jpg\0other.jpg", 17), false}, // sent as it is
        {std::string("new.png\0other.png", 17), true},  // converted first
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.allow_conversion);
        // Joined as std::string, which keeps the NUL and all that follows it.
        const std::string path = picked.string() + "/" + c.name;
        EXPECT_EQ(error_text(replace_remote(*state, site.id, "photo", path, c.allow_conversion)),
                  "file name contained an unexpected NUL byte");
        EXPECT_TRUE(server.requests().empty());
        EXPECT_TRUE(temp_files().empty());
        EXPECT_EQ(server.attachment(*photo.wp_attachment_id)->bytes, "old bytes");
    }
}

TEST_F(PushTest, ReplacingATrashedAttachmentKeepsItsFileInTrash)
{
    // The item went to the trash while its replacement waited for the item's guard: the new
    // file takes the trash mirror's place, and no copy lands at the live name for a scan to
    // take for a new file and upload again.
    auto attachment = server.add("2026/12/photo.jpg", "old bytes");
    attachment.status = "trash";
    server.update(attachment);
    // Row, file and attachment all say trashed before the call, which is the state a replacement
    // finds when the trashing got in first.
    write_file(root / "Trash" / "photo.jpg", "old bytes");
    store(linked("photo", root / "Trash" / "photo.jpg", attachment.id, "trashed"));
    write_file(dir / "new.jpg", "new bytes");

    const auto stored = replace_remote(*state, site.id, "photo", (dir / "new.jpg").string(), false);
    ASSERT_TRUE(stored.has_value()) << stored.error();
    EXPECT_EQ(stored->sync_status, "trashed");
    EXPECT_EQ(stored->local_path, (root / "Trash" / "photo.jpg").string());
    EXPECT_EQ(read_file(root / "Trash" / "photo.jpg"), "new bytes");
    EXPECT_FALSE(fs::exists(root / "photo.jpg"));

    // Scan and upload run as they would in normal use. A copy left at root/photo.jpg would be
    // picked up as a new file and become a second attachment and a second row, so both counts must
    // stay at 1.
    ASSERT_TRUE(commands::scan_local_folder(*state, site.id).has_value());
    ASSERT_TRUE(commands::upload_pending(*state, site.id).has_value());
    EXPECT_EQ(server.attachments().size(), 1u);
    EXPECT_EQ(rows().size(), 1u);
}

} // namespace
} // namespace ambrel::test
