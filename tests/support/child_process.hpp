#pragma once
// Runs one command of the application on a site in a child process (command_in_child), for
// the tests that kill it at random moments.

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/types.h>

#include <filesystem>
#include <string>

extern char** environ;

namespace ambrel::test {

// `command`: "refresh" or "upload". The child inherits the environment (the test's keyring session).
inline pid_t start_command_in_child(const std::string& command, const std::filesystem::path& data_dir,
                                    const std::string& site_id)
{
    const std::string program = AMBREL_COMMAND_IN_CHILD;
    const std::string data = data_dir.string();
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(command.c_str()),
                    const_cast<char*>(data.c_str()), const_cast<char*>(site_id.c_str()), nullptr};
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ), 0);
    return pid;
}

} // namespace ambrel::test
