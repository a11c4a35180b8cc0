#pragma once
// Work that no caller waits for: each job runs on a thread of its own. A job may use the state
// that holds this object: the state's end waits for every job to end (each is bounded, as the
// keychain's calls are by their time limit). A test can wait until every job started so far has
// ended.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace ambrel {

class Background {
public:
    Background() = default;
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;
    ~Background()
    {
        std::unique_lock lock(count_->mutex);
        count_->idle.wait(lock, [this] { return count_->running == 0; });
    }

    // Runs the job on a new thread; when no thread can be started, runs it here.
    void start(std::function<void()> job)
    {
        {
            std::lock_guard lock(count_->mutex);
            ++count_->running;
        }
        auto done = [count = count_] {
            {
                std::lock_guard lock(count->mutex);
                --count->running;
            }
            count->idle.notify_all();
        };
        try {
            std::thread([job, done] {
                job();
                done();
            }).detach();
        } catch (const std::system_error&) {
            job();
            done();
        }
    }

    // Whether every job has ended within the limit.
    bool wait_idle(std::chrono::milliseconds limit)
    {
        std::unique_lock lock(count_->mutex);
        return count_->idle.wait_for(lock, limit, [this] { return count_->running == 0; });
    }

private:
    struct Count {
        std::mutex mutex;
        std::condition_variable idle;
        int running = 0;
    };
    std::shared_ptr<Count> count_ = std::make_shared<Count>();
};

} // namespace ambrel
