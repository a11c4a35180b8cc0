#pragma once
// A set of keys that are busy, with waiting: while one task holds a key, another that asks for
// the same key waits until it is given back. It keeps work on one thing (the upload or
// replacement of one media item) from running twice at once. Holders must not ask for a second key while holding
// one, and must not hold the database lock while they wait.

#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <utility>

namespace ambrel {

class InFlightSet {
public:
    // Gives its key back when it goes out of scope.
    class Ticket {
    public:
        Ticket(Ticket&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)),
                                          key_(std::move(other.key_)), waited_(other.waited_) {}
        Ticket& operator=(Ticket&&) = delete;
        Ticket(const Ticket&) = delete;
        Ticket& operator=(const Ticket&) = delete;
        ~Ticket()
        {
            if (owner_)
                owner_->release(key_);
        }
        // Whether another holder had the key when it was asked for.
        bool waited() const { return waited_; }

    private:
        friend class InFlightSet;
        Ticket(InFlightSet* owner, std::string key, bool waited)
            : owner_(owner), key_(std::move(key)), waited_(waited) {}
        InFlightSet* owner_;
        std::string key_;
        bool waited_;
    };

    InFlightSet() = default;
    InFlightSet(const InFlightSet&) = delete;
    InFlightSet& operator=(const InFlightSet&) = delete;

    // Takes the key, waiting while another holder has it.
    Ticket acquire(const std::string& key)
    {
        std::unique_lock lock(mutex_);
        bool waited = false;
        while (busy_.contains(key)) {
            waited = true;
            released_.wait(lock);
        }
        busy_.insert(key);
        return Ticket(this, key, waited);
    }

    bool busy(const std::string& key) const
    {
        std::lock_guard lock(mutex_);
        return busy_.contains(key);
    }

private:
    void release(const std::string& key)
    {
        {
            std::lock_guard lock(mutex_);
            busy_.erase(key);
        }
        released_.notify_all();
    }

    mutable std::mutex mutex_;
    std::condition_variable released_;
    std::set<std::string> busy_;
};

} // namespace ambrel
