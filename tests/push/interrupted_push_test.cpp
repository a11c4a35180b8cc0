// A push of new files killed (SIGKILL) at random moments in a process of its own, most often
// while WordPress stores an upload or just after: the next refresh and push leave one attachment,
// one row and one file for each file, never a second attachment.

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <random>
#include <thread>

#include "commands/refresh.hpp"
#include "commands/scan.hpp"
#include "commands/upload.hpp"
#include "push/push_fixture.hpp"
#include "support/child_process.hpp"

namespace ambrel::test {
namespace {

constexpr int kRuns = 40;
constexpr int kFilesPerRun = 3;

class InterruptedPush : public PushTest {
protected:
    pid_t start_child() { return start_command_in_child("upload", dir / "data", site.id); }

    // New files in the folder, scanned: they wait to be uploaded.
    void add_files(int run)
    {
        for (int n = 0; n < kFilesPerRun; ++n) {
            const std::string name = "run-" + std::to_string(run) + "-" + std::to_string(n) + ".jpg";
            write_file(root / name, "bytes of " + name);
            files[name] = "bytes of " + name;
        }
        ASSERT_TRUE(commands::scan_local_folder(*state, site.id).has_value());
    }

    void refresh_and_push(bool push_first)
    {
        for (int step = 0; step < 2; ++step) {
            if ((step == 0) == push_first) {
                auto pushed = commands::upload_pending(*state, site.id);
                ASSERT_TRUE(pushed.has_value()) << pushed.error();
            } else {
                auto listed = commands::refresh_remote_media(*state, site.id);
                ASSERT_TRUE(listed.has_value()) << listed.error();
            }
        }
    }

    // One attachment holding each file's bytes, and one row and one file for each.
    void expect_one_of_each()
    {
        std::map<std::string, int> held;
        for (const auto& attachment : server.attachments())
            ++held[attachment.bytes];
        std::vector<std::string> names;
        for (const auto& [name, bytes] : files) {
            EXPECT_EQ(held[bytes], 1) << name;
            names.push_back(name);
        }
        EXPECT_EQ(server.attachments().size(), files.size());
        EXPECT_EQ(files_in(root), names);
        const auto items = rows();
        EXPECT_EQ(items.size(), files.size());
        for (const auto& item : items) {
            EXPECT_TRUE(item.wp_attachment_id.has_value()) << item.filename;
            EXPECT_EQ(item.sync_status, "synced") << item.filename;
        }
    }

    std::vector<std::string> pending_uploads()
    {
        std::vector<std::string> names;
        for (const auto& item : rows())
            if (item.sync_status == "pending_upload")
                names.push_back(item.filename);
        return names;
    }

    std::map<std::string, std::string> files; // name -> bytes, sorted by name
};

TEST_F(InterruptedPush, LeavesOneAttachmentPerFileAfterTheNextRefreshAndPush)
{
    // WordPress takes a moment over each upload, so that kills land while it works and just after.
    server.set_before_answer([](const fake::RecordedRequest& request) {
        if (request.method == "POST")
            std::this_thread::sleep_for(std::chrono::milliseconds(15));
    });
    add_files(-1);
    const auto start = std::chrono::steady_clock::now();
    const pid_t first = start_child();
    int status = 0;
    ASSERT_EQ(waitpid(first, &status, 0), first);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const auto whole = std::chrono::steady_clock::now() - start;
    expect_one_of_each();

    // AMBREL_KILL_SEED replays the moments of a failed run (its seed is in the failure's trace).
    const char* given = std::getenv("AMBREL_KILL_SEED");
    const unsigned seed = given ? static_cast<unsigned>(std::strtoul(given, nullptr, 10)) : std::random_device{}();
    std::mt19937 random(seed);
    std::uniform_int_distribution<long long> moment(
        0, std::chrono::duration_cast<std::chrono::microseconds>(whole).count());
    for (int run = 0; run < kRuns; ++run) {
        SCOPED_TRACE("run " + std::to_string(run) + ", seed " + std::to_string(seed));
        add_files(run);
        const pid_t pid = start_child();
        std::this_thread::sleep_for(std::chrono::microseconds(moment(random)));
        kill(pid, SIGKILL);
        ASSERT_EQ(waitpid(pid, nullptr, 0), pid);

        // A server thread held up on a loaded machine stores an upload well after its sender
        // died: an upload lost so recently that the server may still be storing it is not sent.
        state->lost_upload_wait = std::chrono::minutes(10);
        refresh_and_push(run % 2 == 1);
        // Once the server has served all the dead push sent, and the wait is over, it is looked
        // for again and sent.
        if (!pending_uploads().empty()) {
            server.wait_until_served();
            state->lost_upload_wait = std::chrono::milliseconds(0);
            refresh_and_push(run % 2 == 1);
        }
        expect_one_of_each();
        if (HasFailure())
            return;
    }
}

} // namespace
} // namespace ambrel::test
