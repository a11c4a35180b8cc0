#pragma once
// What the benchmarks share: running a program as a child process and measuring it, and the
// standalone fake plugin as a process of its own.

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace ambrel::bench {

struct Measured {
    double wall = 0;    // seconds
    double cpu = 0;     // user + system seconds
    double peak_mb = 0; // the child's own peak resident memory
    int status = -1;    // exit status; -1 when it did not exit normally
    bool ok() const { return status == 0; }
};

// Runs args[0] (searched on PATH when it has no "/") with the rest as its arguments.
inline Measured run_child(const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    for (const auto& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    Measured m;
    m.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    m.cpu = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
            double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    m.peak_mb = usage.ru_maxrss / 1024.0;
    m.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return m;
}

// The fake plugin program (`binary`), seeded with files; `url` is the site URL it prints first.
// Stopped when this goes out of scope.
struct FakePlugin {
    pid_t pid = -1;
    std::string url;
    FakePlugin() = default;
    FakePlugin(const FakePlugin&) = delete;
    FakePlugin& operator=(const FakePlugin&) = delete;
    ~FakePlugin()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }

    bool start(const std::string& binary, const std::string& user, const std::string& password,
               const std::vector<std::filesystem::path>& seeds = {})
    {
        std::vector<std::string> args = {binary, "--user", user, "--password", password};
        for (const auto& seed : seeds) {
            args.push_back("--seed");
            args.push_back(seed.string());
        }
        std::vector<char*> argv;
        for (auto& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        int out[2];
        if (pipe(out) != 0)
            return false;
        pid = fork();
        if (pid == 0) {
            dup2(out[1], STDOUT_FILENO);
            close(out[0]);
            close(out[1]);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(out[1]);
        char c;
        while (read(out[0], &c, 1) == 1 && c != '\n')
            url += c;
        close(out[0]);
        return url.starts_with("http://");
    }
};

} // namespace ambrel::bench
