#pragma once
// Running one piece of work on several threads at once, the calling thread among them.

#include <cstddef>
#include <system_error>
#include <thread>
#include <vector>

namespace ambrel::files {

// Runs `work` on `threads` threads in all (the caller's included) and returns once every one has
// finished. `work` takes its share itself (a shared counter, say). Fewer threads than asked for
// (none, even) only means more of the work on the caller's thread.
template <typename Work>
void run_on_threads(std::size_t threads, Work&& work)
{
    std::vector<std::jthread> helpers;
    try {
        for (std::size_t i = 1; i < threads; ++i)
            helpers.emplace_back(work);
    } catch (const std::system_error&) {
    }
    work();
}

} // namespace ambrel::files
