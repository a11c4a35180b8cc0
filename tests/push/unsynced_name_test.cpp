// A file the user saves under the name kept for an attachment that was never downloaded (or an
// empty file a killed reservation of that name left behind) was never in step with WordPress: no
// pulse sends it over WordPress's file and none downloads over it. It waits as a conflict until
// the user says which side stays, and then only that side moves.

#include <string>
#include <vector>

#include "commands/download.hpp"
#include "commands/refresh.hpp"
#include "commands/replace.hpp"
#include "commands/scan.hpp"
#include "commands/upload.hpp"
#include "push/push_fixture.hpp"

namespace ambrel::test {
namespace {

using namespace commands;

constexpr const char* kWordPressBytes = "the logo WordPress holds";

struct NameCase {
    const char* name;
    bool hashes;             // the plugin reports hashes
    bool pull;               // the pull pulses run too (push_pull)
    const char* user_bytes;  // what the user's file holds ("" an empty file)
};

class UnsyncedName : public PushTest, public ::testing::WithParamInterface<NameCase> {
protected:
    template <class T>
    void ok(const Result<T>& result)
    {
        ASSERT_TRUE(result.has_value()) << result.error();
    }
    std::size_t pushes()
    {
        return requests_to("POST", plugin_path("/media")).size();
    }
    // The pulses of the mode: the local one (scan, push), then the remote one (refresh, and the
    // pull where it runs, then push), twice; and once a pull right after a refresh, before any
    // scan saw the file.
    void pulses()
    {
        for (int round = 0; round < 2; ++round) {
            if (GetParam().pull && round == 0) {
                ok(refresh_remote_media(*state, site.id));
                ok(download_pending(*state, site.id));
            }
            ok(scan_local_folder(*state, site.id));
            ok(upload_pending(*state, site.id));
            ok(refresh_remote_media(*state, site.id));
            if (GetParam().pull)
                ok(download_pending(*state, site.id));
            ok(upload_pending(*state, site.id));
        }
    }
};

TEST_P(UnsyncedName, StaysAConflictUntilTheUserChoosesASide)
{
    server.set_report_hashes(GetParam().hashes);
    const auto attachment = server.add("2026/12/logo.png", kWordPressBytes);
    ok(refresh_remote_media(*state, site.id));
    const fs::path named = root / "logo.png";
    auto reserved = row_at(named);
    ASSERT_TRUE(reserved.has_value());
    ASSERT_EQ(reserved->sync_status, "pending_download");

    const std::string user_bytes = GetParam().user_bytes;
    write_file(named, user_bytes);
    server.clear_requests();
    pulses();

    // Nothing was sent, WordPress keeps its bytes, the user's file is as saved, and no copy of
    // either lies beside it.
    EXPECT_EQ(pushes(), 0u);
    ASSERT_EQ(server.attachments().size(), 1u);
    EXPECT_EQ(server.attachment(attachment.id)->bytes, kWordPressBytes);
    EXPECT_EQ(read_file(named), user_bytes);
    EXPECT_EQ(files_in(root), std::vector<std::string>{"logo.png"});
    auto items = rows();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].sync_status, "conflict");
    EXPECT_EQ(items[0].wp_attachment_id, attachment.id);
    EXPECT_EQ(items[0].local_path, named.string());

    // "Download" takes WordPress's side.
    ok(download_media(*state, site.id, items[0].id));
    EXPECT_EQ(read_file(named), kWordPressBytes);
    EXPECT_EQ(row(items[0].id).sync_status, "synced");

    // Saved over again, the user sends theirs with "Replace File" (the file itself as the source).
    write_file(named, user_bytes + " edited");
    ok(scan_local_folder(*state, site.id));
    ok(replace_remote(*state, site.id, items[0].id, named.string(), false));
    EXPECT_EQ(server.attachment(attachment.id)->bytes, user_bytes + " edited");
    EXPECT_EQ(read_file(named), user_bytes + " edited");
    EXPECT_EQ(row(items[0].id).sync_status, "synced");
    EXPECT_EQ(server.attachments().size(), 1u);
    EXPECT_EQ(rows().size(), 1u);
}

TEST_P(UnsyncedName, ConflictAcceptsReplaceFileFirst)
{
    server.set_report_hashes(GetParam().hashes);
    const auto attachment = server.add("2026/12/logo.png", kWordPressBytes);
    ok(refresh_remote_media(*state, site.id));
    const fs::path named = root / "logo.png";
    write_file(named, GetParam().user_bytes);
    ok(scan_local_folder(*state, site.id));
    const auto item = row_at(named);
    ASSERT_TRUE(item.has_value());
    ASSERT_EQ(item->sync_status, "conflict");

    ok(replace_remote(*state, site.id, item->id, named.string(), false));
    EXPECT_EQ(server.attachment(attachment.id)->bytes, GetParam().user_bytes);
    EXPECT_EQ(row(item->id).sync_status, "synced");
    pulses();
    EXPECT_EQ(server.attachments().size(), 1u);
    EXPECT_EQ(server.attachment(attachment.id)->bytes, GetParam().user_bytes);
    EXPECT_EQ(read_file(named), GetParam().user_bytes);
    EXPECT_EQ(files_in(root), std::vector<std::string>{"logo.png"});
}

INSTANTIATE_TEST_SUITE_P(Cases, UnsyncedName,
                         ::testing::Values(NameCase{"push", true, false, "the user's own logo"},
                                           NameCase{"push_without_hashes", false, false, "the user's own logo"},
                                           NameCase{"push_pull", true, true, "the user's own logo"},
                                           NameCase{"push_pull_without_hashes", false, true, "the user's own logo"},
                                           NameCase{"empty_file", true, true, ""},
                                           NameCase{"empty_file_without_hashes", false, false, ""}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace ambrel::test
