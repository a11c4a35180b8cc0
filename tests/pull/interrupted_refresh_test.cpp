// A refresh that moves files into and out of "Trash", killed (SIGKILL) at random moments in a
// process of its own: the next refresh leaves one row per attachment, each file where its row
// says with the attachment's bytes, and no other file: no orphan, no duplicate.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <set>
#include <thread>

#include "commands/refresh.hpp"
#include "pull_fixture.hpp"
#include "support/child_process.hpp"

namespace ambrel::test {
namespace {

class InterruptedRefresh : public PullTest {
protected:
    pid_t start_child() { return start_command_in_child("refresh", dir / "data", site.id); }

    // Runs a refresh in a child to its end; answers how long it took.
    std::chrono::steady_clock::duration whole_child_refresh()
    {
        const auto start = std::chrono::steady_clock::now();
        const pid_t pid = start_child();
        int status = 0;
        EXPECT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        return std::chrono::steady_clock::now() - start;
    }

    void refresh()
    {
        auto listed = commands::refresh_remote_media(*state, site.id);
        ASSERT_TRUE(listed.has_value()) << listed.error();
    }

    void flip_every_status()
    {
        for (auto attachment : server.attachments()) {
            attachment.status = attachment.status == "trash" ? "inherit" : "trash";
            server.update(attachment);
        }
    }

    // One row per attachment, its file where the row says (in "Trash" exactly while the
    // attachment is trashed) with the attachment's bytes, and no file that no row names.
    void expect_one_file_per_attachment()
    {
        const auto attachments = server.attachments();
        EXPECT_EQ(rows().size(), attachments.size());
        std::set<std::string> tracked;
        for (const auto& attachment : attachments) {
            auto row = row_of(attachment.id);
            ASSERT_TRUE(row) << attachment.filename;
            const bool trashed = attachment.status == "trash";
            EXPECT_EQ(row->sync_status, trashed ? "trashed" : "synced") << attachment.filename;
            ASSERT_TRUE(row->local_path);
            EXPECT_EQ(files::is_in_trash(site.local_root, *row->local_path), trashed) << *row->local_path;
            EXPECT_EQ(read_file(*row->local_path), attachment.bytes) << *row->local_path;
            tracked.insert(*row->local_path);
        }
        std::set<std::string> on_disk;
        for (const auto& entry : fs::recursive_directory_iterator(root))
            if (!entry.is_directory())
                on_disk.insert(entry.path().string());
        EXPECT_EQ(on_disk, tracked);
    }
};

TEST_F(InterruptedRefresh, KilledAtRandomMomentsLeavesNoOrphanAndNoDuplicate)
{
    constexpr int kAttachments = 250; // three listing pages, moved one way or the other each run
    constexpr int kRuns = 36;
    for (int i = 0; i < kAttachments; ++i)
        server.add("2026/12/photo-" + std::to_string(i) + ".jpg", "photo bytes " + std::to_string(i));
    // Some names are taken in "Trash" by files of the user's: the moves there pick numbered names.
    for (int i = 0; i < kAttachments; i += 7)
        write_file(root / "Trash" / ("photo-" + std::to_string(i) + ".jpg"), "the user's own " + std::to_string(i));
    refresh();
    for (const auto& row : rows())
        write_file(*row.local_path, server.attachment(*row.wp_attachment_id)->bytes);
    refresh();

    // The user's own files count as tracked: they must stay as they are.
    auto user_files_stay = [&] {
        for (int i = 0; i < kAttachments; i += 7)
            EXPECT_EQ(read_file(root / "Trash" / ("photo-" + std::to_string(i) + ".jpg")),
                      "the user's own " + std::to_string(i));
    };
    auto without_user_files = [&] {
        for (int i = 0; i < kAttachments; i += 7)
            fs::rename(root / "Trash" / ("photo-" + std::to_string(i) + ".jpg"),
                       dir / ("user-" + std::to_string(i)));
    };
    auto with_user_files = [&] {
        for (int i = 0; i < kAttachments; i += 7)
            fs::rename(dir / ("user-" + std::to_string(i)),
                       root / "Trash" / ("photo-" + std::to_string(i) + ".jpg"));
    };

    flip_every_status();
    const auto whole = whole_child_refresh();
    without_user_files();
    expect_one_file_per_attachment();
    with_user_files();

    const unsigned seed = std::random_device{}();
    std::mt19937 random(seed);
    std::uniform_int_distribution<long long> moment(0, std::chrono::duration_cast<std::chrono::microseconds>(whole).count());
    for (int run = 0; run < kRuns; ++run) {
        SCOPED_TRACE("run " + std::to_string(run) + ", seed " + std::to_string(seed));
        flip_every_status();
        const pid_t pid = start_child();
        std::this_thread::sleep_for(std::chrono::microseconds(moment(random)));
        kill(pid, SIGKILL);
        ASSERT_EQ(waitpid(pid, nullptr, 0), pid);

        refresh();
        user_files_stay();
        without_user_files();
        expect_one_file_per_attachment();
        with_user_files();
        if (HasFailure())
            return;
    }
}

} // namespace
} // namespace ambrel::test
