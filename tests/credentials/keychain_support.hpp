#pragma once
// Shared by the keychain suites: the check that a Secret Service answers, and running a
// command (the keychain probe, gdbus) in a child process.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "credentials/keychain.hpp"
#include "models/ids.hpp"

namespace ambrel::test {

struct Outcome {
    int status = -1;
    std::string output; // standard output, the last newline removed
    double seconds = 0;
};

inline Outcome run_command(const std::string& command)
{
    Outcome outcome;
    const auto start = std::chrono::steady_clock::now();
    FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
    if (!pipe)
        return outcome;
    std::array<char, 4096> buffer;
    while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe))
        outcome.output.append(buffer.data(), n);
    const int status = ::pclose(pipe);
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!outcome.output.empty() && outcome.output.back() == '\n')
        outcome.output.pop_back();
    return outcome;
}

inline std::string probe()
{
    return AMBREL_KEYCHAIN_PROBE;
}

// The keychain tests need a real Secret Service (scripts/test.sh starts one in a private
// D-Bus session). Without one the suite fails, unless AMBREL_NO_KEYRING=1 asks to skip it.
#define AMBREL_REQUIRE_SECRET_SERVICE()                                                              \
    do {                                                                                             \
        auto answer = ::ambrel::credentials::load(::ambrel::models::new_uuid(), "reachability",     \
                                                  std::chrono::seconds(5));                          \
        const std::string no_item = std::string("Credential store error: ") +                       \
                                    ::ambrel::credentials::kNoMatch;                                 \
        if (!answer && answer.error() != no_item) {                                                  \
            const char* skip = std::getenv("AMBREL_NO_KEYRING");                                     \
            if (skip && std::string(skip) == "1")                                                    \
                GTEST_SKIP() << "no Secret Service: " << answer.error();                             \
            FAIL() << "No Secret Service answers (" << answer.error()                                \
                   << "). Run the tests through scripts/test.sh, or set AMBREL_NO_KEYRING=1 to "     \
                      "skip the keychain tests.";                                                    \
        }                                                                                            \
    } while (false)

} // namespace ambrel::test
