// The fake plugin as a program: it prints its address first, serves seeded files with the
// given credentials and ends cleanly when told to.

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "scratch.hpp"
#include "wp/client.hpp"

extern char** environ;

namespace ambrel::wp {
namespace {

TEST(StandaloneFakePlugin, PrintsItsAddressAndServesUntilStopped)
{
    testing::Scratch scratch;
    auto seed = scratch.write("seed.png", "png bytes");

    int out[2];
    ASSERT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard output becomes the pipe's write end, which is how the address reaches
    // this test.
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string program = AMBREL_FAKE_PLUGIN_SERVER;
    std::string seed_path = seed.string();
    // No shell is involved, so "pw 1" arrives as one argument despite its space.
    const char* argv[] = {program.c_str(), "--user", "ann", "--password", "pw 1", "--seed", seed_path.c_str(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, const_cast<char**>(argv), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    // While the parent held a write end, the loop below could not see end of file, and a child
    // that exited before printing a newline would hang the test.
    close(out[1]);

    std::string line;
    char c = 0;
    // Stops at the first newline or at end of file; the newline is not kept, so line can serve as
    // the base URL as it is.
    while (read(out[0], &c, 1) == 1 && c != '\n')
        line += c;
    close(out[0]);
    ASSERT_TRUE(line.starts_with("http://127.0.0.1:")) << line;

    auto client = HttpClient::create();
    ASSERT_TRUE(client);
    auto status = fetch_status(**client, line);
    EXPECT_TRUE(status) << status.error();
    auto page = list_media_page(**client, line, "ann", "pw 1", 1, 100, "active");
    ASSERT_TRUE(page) << page.error();
    ASSERT_EQ(page->items.size(), 1u);
    EXPECT_EQ(page->items[0].relative_path, "2026/12/seed.png");
    EXPECT_EQ(page->items[0].mime_type, "image/png");
    // The same listing with a wrong password has to fail, which shows that the credentials from
    // the command line are checked.
    EXPECT_FALSE(list_media_page(**client, line, "ann", "wrong", 1, 100, "active"));

    client->reset();  // no idle connection keeps the server waiting
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    int wait_status = 0;
    ASSERT_EQ(waitpid(pid, &wait_status, 0), pid);
    // False if SIGTERM itself killed the child, so the program has to handle the signal and then
    // exit with 0.
    EXPECT_TRUE(WIFEXITED(wait_status));
    EXPECT_EQ(WEXITSTATUS(wait_status), 0);
}

} // namespace
} // namespace ambrel::wp
