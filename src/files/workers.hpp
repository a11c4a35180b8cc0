#pragma once
// Running one piece of work on several threads at once, the calling thread among them.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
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

// Threads started once for a run of many pieces of work (a refresh hashes each listing page's
// files): `run` hands one piece to every thread, the caller's included, and returns once every
// one has finished it. Threads that could not be started only mean more work for the caller.
class WorkerPool {
public:
    explicit WorkerPool(std::size_t threads)
    {
        try {
            for (std::size_t i = 1; i < threads; ++i)
                helpers_.emplace_back([this] { serve(); });
        } catch (const std::system_error&) {
        }
    }
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;
    ~WorkerPool()
    {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (auto& helper : helpers_)
            helper.join();
    }

    // Threads in all, the caller's included.
    std::size_t size() const { return helpers_.size() + 1; }

    template <typename Work>
    void run(Work&& work)
    {
        const std::function<void()> piece = [&work] { work(); };
        {
            std::lock_guard lock(mutex_);
            piece_ = &piece;
            busy_ = helpers_.size();
            ++round_;
        }
        wake_.notify_all();
        piece();
        std::unique_lock lock(mutex_);
        done_.wait(lock, [this] { return busy_ == 0; });
        piece_ = nullptr;
    }

private:
    void serve()
    {
        std::uint64_t seen = 0;
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return stopping_ || round_ != seen; });
            if (stopping_)
                return;
            seen = round_;
            const auto* piece = piece_;
            lock.unlock();
            (*piece)();
            lock.lock();
            if (--busy_ == 0)
                done_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_, done_;
    const std::function<void()>* piece_ = nullptr;
    std::uint64_t round_ = 0;
    std::size_t busy_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> helpers_;
};

} // namespace ambrel::files
