// The store's lock between processes: a second process on one store finds it held however it
// reaches the folder, until the first ends, killed or not.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "state/store_lock.hpp"
#include "support/bind_mount.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

using namespace ambrel;

namespace {

// A process that starts on the store as the application does (command_in_child hold) and stays
// until it is killed; said() is its first line: "held", or "busy" when another held the store.
class StoreProcess {
public:
    explicit StoreProcess(const std::filesystem::path& data_dir)
    {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        const std::string program = AMBREL_COMMAND_IN_CHILD, data = data_dir.string();
        char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("hold"), const_cast<char*>(data.c_str()),
                        nullptr};
        if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        char c;
        while (::read(out[0], &c, 1) == 1 && c != '\n')
            said_ += c;
        ::close(out[0]);
    }
    ~StoreProcess() { kill(); }
    StoreProcess(const StoreProcess&) = delete;
    StoreProcess& operator=(const StoreProcess&) = delete;

    const std::string& said() const { return said_; }
    // SIGKILL, and waits until it is gone.
    void kill()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

private:
    pid_t pid_ = -1;
    std::string said_;
};

// Whether this process could take the store's lock now (and gives it back at once).
bool free_here(const std::filesystem::path& data_dir)
{
    auto lock = lock_store(data_dir);
    EXPECT_TRUE(lock.has_value()) << lock.error();
    return lock && *lock;
}

} // namespace

TEST(StoreLock, HeldByTheFirstProcessUntilItIsKilled)
{
    test::TempDir tmp;
    const auto data = tmp / "data";
    StoreProcess first(data);
    ASSERT_EQ(first.said(), "held");
    EXPECT_TRUE(std::filesystem::exists(data / "ambrel.sqlite3"));

    StoreProcess second(data);
    EXPECT_EQ(second.said(), "busy");
    EXPECT_FALSE(free_here(data));
    std::filesystem::create_directory_symlink(data, tmp / "link");
    EXPECT_FALSE(free_here(tmp / "link"));

    first.kill();
    StoreProcess next(data);
    EXPECT_EQ(next.said(), "held");
}

// A bind mount shows the same folder under another path, which the session bus's name (made
// from the path) cannot tell apart; the lock is on the file and holds there too.
TEST(StoreLock, TheFolderReachedThroughABindMountIsHeldAlike)
{
    test::TempDir tmp;
    const auto data = tmp / "data";
    std::filesystem::create_directories(data);
    std::filesystem::create_directories(tmp / "view");
    test::BindMount mount(data, tmp / "view");
    if (!mount.made())
        GTEST_SKIP() << mount.reason();

    StoreProcess first(tmp / "view");
    ASSERT_EQ(first.said(), "held");
    StoreProcess second(data);
    EXPECT_EQ(second.said(), "busy");
    first.kill();
    EXPECT_TRUE(free_here(data));
}
