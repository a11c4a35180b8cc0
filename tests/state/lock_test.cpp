// The database mutex: exclusive use, and poisoning for ever once a holder failed inside.
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "state/app_state.hpp"
#include "support/result_text.hpp"
#include "support/temp_dir.hpp"

using namespace ambrel;

namespace {

// Starts a real application state in a temporary folder for each test and works its database lock
// from one or two threads. lock() returns either a guard, which gives access to the connection and
// releases the lock when destroyed, or an error text. Poisoning lasts as long as the state does,
// so the tests cannot share one.
class DbLock : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto started = init_app_state(dir.path());
        ASSERT_TRUE(started.has_value()) << started.error();
        state = std::move(*started);
    }
    // Declared before the state, so it is destroyed after it, once the database is closed.
    test::TempDir dir;
    std::unique_ptr<AppState> state;
};

} // namespace

TEST_F(DbLock, OrdinaryUseAndEarlyUnlockLeaveItUsable)
{
    {
        auto guard = state->db.lock();
        ASSERT_TRUE(guard.has_value());
        EXPECT_TRUE(guard->conn().is_open());
        guard->unlock();
        EXPECT_TRUE(state->db.lock().has_value()); // given back early: no self-deadlock
    }
    {
        // A failure returned as a value is not a failure inside the lock.
        auto guard = state->db.lock();
        auto statement = guard->conn().prepare("SELECT nonsense FROM nowhere");
        EXPECT_FALSE(statement.has_value());
    }
    EXPECT_FALSE(state->db.poisoned());
    EXPECT_TRUE(state->db.lock().has_value());
}

TEST_F(DbLock, AnExceptionThroughAHolderPoisonsForEver)
{
    EXPECT_THROW(
        {
            auto guard = state->db.lock().value();
            throw std::runtime_error("failed inside");
        },
        std::runtime_error);
    EXPECT_TRUE(state->db.poisoned());
    // Repeated because a refused attempt must neither clear the poison nor keep the mutex.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(test::error_text(state->db.lock()), "poisoned lock: another task failed inside");
}

TEST_F(DbLock, ExplicitPoisonAlsoFailsAWaitingThread)
{
    auto guard = state->db.lock();
    // Has to precede the thread: returning with a joinable std::thread would terminate the
    // program.
    ASSERT_TRUE(guard.has_value());
    std::string waiter_saw;
    std::thread waiter([&] { waiter_saw = test::error_text(state->db.lock()); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    guard->poison();
    // Overwriting the result destroys its guard, which lets the waiter go on.
    guard = fail("released");
    waiter.join();
    EXPECT_EQ(waiter_saw, "poisoned lock: another task failed inside");
}

TEST_F(DbLock, AGuardCreatedDuringUnwindingIsNotPoisonedByThatUnwinding)
{
    struct LocksInDestructor {
        AppState* state;
        // The exception was already in flight when this guard was made.
        ~LocksInDestructor() { auto guard = state->db.lock(); }
    };
    EXPECT_THROW(
        {
            LocksInDestructor cleanup{state.get()};
            throw std::runtime_error("outside any lock");
        },
        std::runtime_error);
    EXPECT_FALSE(state->db.poisoned());
}
