// Recognising command names and serving requests through command_handler with a real state.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "app/command_table.hpp"
#include "db/sites.hpp"
#include "support/temp_dir.hpp"

using namespace ambrel;

namespace {

TEST(CommandNames, OnlyExactNamesAreRecognised)
{
    // Comparing addresses requires the lookup to return the table's own entry, not an equal copy.
    // It would also expose two entries sharing a name, since one lookup cannot return both.
    for (const auto& entry : app::command_table())
        EXPECT_EQ(app::find_command(entry.name), &entry) << entry.name;
    // The near misses vary case, length and a trailing space. `list_event` has 10 characters, a
    // length that real names may have, so its length alone does not rule it out; the longest has
    // 32.
    for (const char* name : {"List_media", "list_medi", "list_mediaa", "list_media ", "", "list", "LIST_EVENTS",
                             "a_name_longer_than_any_command_x", "list_event"})
        EXPECT_EQ(app::find_command(name), nullptr) << name;
}

TEST(CommandNames, EveryNameFitsTheLengthTest)
{
    // A new command whose name falls outside 10 to 25 characters fails here. `list_media`, with
    // 10, sits on the lower edge.
    for (const auto& entry : app::command_table()) {
        EXPECT_GE(entry.name.size(), 10u) << entry.name;
        EXPECT_LE(entry.name.size(), 25u) << entry.name;
    }
}

class Handler : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The state is built on a temporary directory, so each test starts with its own database.
        auto started = init_app_state(dir.path());
        ASSERT_TRUE(started.has_value()) << started.error();
        state = std::move(*started);
        // The guard is released when `SetUp` returns, which leaves the lock free for the commands
        // that the tests send.
        auto guard = state->db.lock();
        ASSERT_TRUE(db::upsert_site(guard->conn(), {"s1", "n", "https://x.test", "/r", "a", std::nullopt, "t", "t"}));
    }

    // Sends a request and waits for its one reply; nullopt when the handler did not take it.
    std::optional<shell::Reply> send(const std::string& name, nlohmann::json args)
    {
        // A promise can be moved but not copied, so the callback holds it through a shared pointer
        // and stays copyable.
        auto promise = std::make_shared<std::promise<shell::Reply>>();
        auto answered = promise->get_future();
        // The counter is read only when the request was refused. On the accepted path the promise
        // guards against a second reply, because setting it twice throws.
        int replies = 0;
        shell::CommandRequest request{name, std::move(args), [promise, &replies](shell::Reply reply) {
                                          ++replies;
                                          promise->set_value(std::move(reply));
                                      }};
        if (!app::command_handler(*state, request)) {
            EXPECT_EQ(replies, 0) << "a request that was not taken must stay unanswered";
            return std::nullopt;
        }
        // This is an EXPECT because gtest's ASSERT macros return without a value and cannot be
        // used in a function that returns one.
        EXPECT_EQ(answered.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        return answered.get();
    }

    // Members are destroyed in reverse order, so the state goes before the directory that holds
    // its files.
    test::TempDir dir;
    std::unique_ptr<AppState> state;
};

TEST_F(Handler, ServesListMediaAndListEvents)
{
    // The replies are compared as whole texts, so key order and defaults count too: page 1, 25 per
    // page, and one total page even with no events.
    EXPECT_EQ(send("list_media", {{"siteId", "s1"}}), shell::Reply("[]"));
    // Extra keys are ignored; null is the same as an absent optional argument.
    EXPECT_EQ(send("list_events", {{"siteId", "s1"}, {"page", nullptr}, {"unknown", 3}}),
              shell::Reply(R"({"items":[],"page":1,"per_page":25,"total":0,"total_pages":1})"));
}

TEST_F(Handler, AnswersArgumentFailuresWithoutRunningTheCommand)
{
    // The outer optional says that the handler took the request; the failure itself is inside the
    // reply. A bad argument must therefore not look like an unknown command.
    const auto numeric = send("list_media", {{"siteId", 7}});
    ASSERT_TRUE(numeric.has_value());
    EXPECT_EQ(numeric->error(),
              "invalid args `siteId` for command `list_media`: invalid type: integer `7`, expected a string");
    // Only the first failing argument in reading order is reported.
    const auto both = send("list_events", {{"page", "x"}});
    ASSERT_TRUE(both.has_value());
    EXPECT_EQ(both->error(),
              "invalid args `siteId` for command `list_events`: command list_events missing required key siteId");
    // `siteId` is valid and `page` is absent, so reading gets as far as `perPage`. The message
    // uses the key as the caller wrote it.
    const auto page = send("list_events", {{"siteId", "s1"}, {"perPage", -3}});
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(page->error(),
              "invalid args `perPage` for command `list_events`: invalid value: integer `-3`, expected u32");
}

TEST_F(Handler, LeavesUnknownNamesToTheShell)
{
    // The arguments are valid for `list_media`, so only the name can cause the refusal.
    EXPECT_FALSE(send("List_media", {{"siteId", "s1"}}).has_value());
    EXPECT_FALSE(send("list_medi", {{"siteId", "s1"}}).has_value());
    EXPECT_EQ(shell::command_not_found("List_media"), "Command List_media not found");
}

TEST_F(Handler, ABodyFailureIsTheReply)
{
    // A poisoned lock makes every command fail with its message, and the next request is served.
    {
        // The inner block gives the lock back before the request is sent; otherwise the command
        // would wait for a lock this test still holds. The poison mark outlives the guard.
        auto guard = state->db.lock();
        guard->poison();
    }
    const auto reply = send("list_media", {{"siteId", "s1"}});
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->error(), "poisoned lock: another task failed inside");
}

} // namespace

namespace {

// An asynchronous command whose body waits until as many bodies run at once as the test asks:
// requests that were queued behind each other would never get there.
TEST_F(Handler, AsynchronousRequestsRunAtOnceAndReplyFromTheirOwnThread)
{
    constexpr int parallel = 3;
    std::mutex mutex;
    std::condition_variable changed;
    int running = 0;
    // This command is built here and passed straight to `serve`, so it needs no entry in the
    // command table.
    const app::Command waiting{"wait_for_others", app::Mode::async, [&](AppState&, const nlohmann::json& args) {
                                   std::unique_lock lock(mutex);
                                   ++running;
                                   changed.notify_all();
                                   // Waiting releases the mutex, so the next body can enter and
                                   // raise the count. `running` is not lowered again, so once the
                                   // third body makes it 3 the condition holds for all of them. If
                                   // requests were queued, the first would see 1 until the timeout
                                   // and answer "queued".
                                   const bool all = changed.wait_for(lock, std::chrono::seconds(10),
                                                                     [&] { return running == parallel; });
                                   return all ? shell::Reply(args.dump()) : shell::Reply(fail("queued"));
                               }};
    std::vector<std::future<shell::Reply>> replies;
    // Sized in advance so that each reply writes its own element without a lock. The write comes
    // before `set_value`, which makes it visible once the future is ready.
    std::vector<std::thread::id> reply_threads(parallel);
    for (int i = 0; i < parallel; ++i) {
        auto promise = std::make_shared<std::promise<shell::Reply>>();
        replies.push_back(promise->get_future());
        shell::CommandRequest request{"wait_for_others", {{"n", i}}, [promise, &reply_threads, i](shell::Reply r) {
                                          reply_threads[i] = std::this_thread::get_id();
                                          promise->set_value(std::move(r));
                                      }};
        // `serve` has to return before the body finishes, since the first body cannot finish until
        // the last request has been sent.
        app::serve(waiting, *state, request);
    }
    for (int i = 0; i < parallel; ++i) {
        // The limit is longer than the ten seconds a body waits, so a body that gave up still
        // delivers its "queued" reply and the comparison below shows the cause.
        ASSERT_EQ(replies[i].wait_for(std::chrono::seconds(15)), std::future_status::ready);
        EXPECT_EQ(replies[i].get(), shell::Reply("{\"n\":" + std::to_string(i) + "}"));
        EXPECT_NE(reply_threads[i], std::this_thread::get_id());
    }
}

} // namespace
