// The keychain against a real Secret Service: one item per site, replaced on save, gone after
// removal, and clear failures (never a hang, never "no item") when the service cannot serve.

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <thread>

#include "keychain_support.hpp"
#include "support/silent_bus.hpp"
#include "support/temp_dir.hpp"

namespace ambrel::credentials {
namespace {

using namespace std::string_literals;
using test::probe;
using test::run_command;

const std::string kNoItem = "Credential store error: No matching credential found";

std::string gdbus_service(const std::string& method, const std::string& argument)
{
    return "gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets "
           "--method org.freedesktop.Secret.Service." + method + " \"" + argument + "\"";
}

// The Secret Service's own object paths of the items with this account, unlocked and locked.
std::vector<std::string> items_of(const std::string& account)
{
    auto found = run_command(gdbus_service("SearchItems", "{'service': 'ambrel', 'account': '" + account + "'}"));
    EXPECT_EQ(found.status, 0) << found.output;
    std::vector<std::string> paths;
    static const std::regex item_path("/org/freedesktop/secrets/collection/[A-Za-z0-9_]+/[A-Za-z0-9_]+");
    for (std::sregex_iterator it(found.output.begin(), found.output.end(), item_path), end; it != end; ++it)
        paths.push_back(it->str());
    return paths;
}

// The start of a command that runs in a D-Bus session of its own, with its home in `home`.
std::string private_session(const std::string& home)
{
    return "mkdir -p " + home + "/run && chmod 700 " + home + "/run && env HOME=" + home + " XDG_DATA_HOME=" + home +
           "/data XDG_CONFIG_HOME=" + home + "/config XDG_CACHE_HOME=" + home + "/cache XDG_RUNTIME_DIR=" + home +
           "/run dbus-run-session --";
}

class KeychainTest : public ::testing::Test {
protected:
    void SetUp() override { AMBREL_REQUIRE_SECRET_SERVICE(); }

    void TearDown() override
    {
        for (const auto& [site, user] : saved_)
            (void)remove(site, user);
    }

    void save_ok(const std::string& site, const std::string& user, const std::string& password)
    {
        saved_.emplace_back(site, user);
        auto saved = save(site, user, password);
        ASSERT_TRUE(saved) << saved.error();
    }

    // Fresh site ids: the suite's tests run in parallel against one keyring.
    const std::string site_a = models::new_uuid();
    const std::string site_b = models::new_uuid();

private:
    std::vector<std::pair<std::string, std::string>> saved_;
};

TEST_F(KeychainTest, SavingTwiceKeepsOneItemWithTheSecondPassword)
{
    save_ok(site_a, "admin", "first pass");
    save_ok(site_a, "admin", "second pass");
    EXPECT_EQ(load(site_a, "admin"), "second pass");
    EXPECT_EQ(items_of(site_a + ":admin").size(), 1u);
}

TEST_F(KeychainTest, TwoSitesWithOneUserNameHaveTheirOwnItems)
{
    save_ok(site_a, "admin", "abcd EFGH ijkl MNOP");
    save_ok(site_b, "admin", "p\xC3\xA4ss w\xC3\xB6rd \xF0\x9F\x94\x91");
    EXPECT_EQ(load(site_a, "admin"), "abcd EFGH ijkl MNOP");
    EXPECT_EQ(load(site_b, "admin"), "p\xC3\xA4ss w\xC3\xB6rd \xF0\x9F\x94\x91");
    EXPECT_EQ(items_of(site_a + ":admin").size(), 1u);
    EXPECT_EQ(items_of(site_b + ":admin").size(), 1u);
    EXPECT_EQ(load(site_a, "editor").error(), kNoItem);
}

TEST_F(KeychainTest, LoadingAfterRemovalOutsideTheApplication)
{
    save_ok(site_a, "admin", "secret");
    const auto items = items_of(site_a + ":admin");
    ASSERT_EQ(items.size(), 1u);
    auto deleted = run_command("gdbus call --session --dest org.freedesktop.secrets --object-path " + items[0] +
                               " --method org.freedesktop.Secret.Item.Delete");
    ASSERT_EQ(deleted.status, 0) << deleted.output;
    EXPECT_EQ(load(site_a, "admin").error(), kNoItem);
}

TEST_F(KeychainTest, DeletingTwiceSucceedsBothTimes)
{
    save_ok(site_a, "admin", "secret");
    save_ok(site_b, "admin", "other");
    EXPECT_TRUE(remove(site_a, "admin"));
    EXPECT_TRUE(remove(site_a, "admin"));
    EXPECT_EQ(load(site_a, "admin").error(), kNoItem);
    EXPECT_EQ(load(site_b, "admin"), "other");
}

TEST_F(KeychainTest, PasswordsComeBackByteForByteOrFailAsNotUtf8)
{
    // Whatever text was saved is read back, a NUL included; bytes that are not UTF-8 are not.
    save_ok(site_a, "admin", "pass\0word \u00e9"s);
    EXPECT_EQ(load(site_a, "admin"), "pass\0word \u00e9"s);
    save_ok(site_b, "admin", "pass\xffword"s);
    EXPECT_EQ(load(site_b, "admin").error(), "Credential store error: Password data is not valid UTF-8");
}

TEST_F(KeychainTest, AccountsThatCannotBeAddressedAreRefused)
{
    save_ok(site_a, "admin", "kept");
    // A NUL would cut the account short at "{site}:admin" and reach that item.
    for (const std::string& user : {"admin\0evil"s, "admin\xff"s}) {
        EXPECT_EQ(save(site_a, user, "evil").error(), "Credential store error: the account name is not valid UTF-8 text");
        EXPECT_EQ(load(site_a, user).error(), "Credential store error: the account name is not valid UTF-8 text");
        EXPECT_FALSE(remove(site_a, user));
    }
    EXPECT_EQ(load(site_a, "admin"), "kept");
}

TEST_F(KeychainTest, CallsFromManyThreadsAtOnce)
{
    // Asynchronous commands read passwords on worker threads at the same time.
    std::vector<std::string> sites(8);
    for (auto& id : sites) {
        id = models::new_uuid();
        save_ok(id, "admin", "pw-" + id);
    }
    std::vector<std::string> answers(sites.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < sites.size(); ++i)
        threads.emplace_back([&, i] {
            auto loaded = load(sites[i], "admin");
            answers[i] = loaded ? *loaded : loaded.error();
        });
    for (auto& thread : threads)
        thread.join();
    for (std::size_t i = 0; i < sites.size(); ++i)
        EXPECT_EQ(answers[i], "pw-" + sites[i]);
}

// A session bus that does not exist: every call fails at once with the store's text.
TEST(KeychainWithoutService, MissingServiceFailsQuickly)
{
    const std::string env = "env DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/ambrel-bus ";
    auto loaded = run_command(env + probe() + " load site-1 admin");
    EXPECT_EQ(loaded.status, 1);
    EXPECT_TRUE(loaded.output.starts_with("Credential store error: ")) << loaded.output;
    EXPECT_NE(loaded.output, kNoItem);
    EXPECT_LT(loaded.seconds, 5.0);

    auto saved = run_command(env + probe() + " save site-1 admin secret");
    EXPECT_EQ(saved.status, 1);
    EXPECT_TRUE(saved.output.starts_with("Credential store error: ")) << saved.output;

    // Without a service nothing can be removed: that is a failure, not "no item".
    auto removed = run_command(env + probe() + " remove site-1 admin");
    EXPECT_EQ(removed.status, 1);
    EXPECT_TRUE(removed.output.starts_with("Credential store error: ")) << removed.output;
}

// A bus that accepts the connection and then says nothing: the time limit ends the call.
TEST(KeychainWithoutService, SilentServiceEndsAtTheTimeLimit)
{
    test::TempDir dir;
    test::SilentBus bus(dir / "silent.sock");
    ASSERT_TRUE(bus.listening());
    auto loaded = run_command("env DBUS_SESSION_BUS_ADDRESS=" + bus.address() + " " + probe() + " load site-1 admin 1000");
    EXPECT_EQ(loaded.status, 1);
    EXPECT_EQ(loaded.output, "Credential store error: the Secret Service did not answer within 1000 ms");
    EXPECT_GT(loaded.seconds, 0.9);
    EXPECT_LT(loaded.seconds, 5.0);
}

// The running keyring daemon frozen (stopped) in a session of its own: with the default time
// limit every call still ends, with the store's text, in less than ten seconds.
TEST(KeychainFrozen, FrozenKeyringFailsWithinTenSeconds)
{
    AMBREL_REQUIRE_SECRET_SERVICE();
    test::TempDir dir;
    const std::string home = dir.path().string();
    const std::string pid_of_keyring =
        "gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus --method "
        "org.freedesktop.DBus.GetConnectionUnixProcessID org.freedesktop.secrets | awk '{print $2}' | tr -dc 0-9";
    // The probe's own duration is measured inside the session, apart from its start-up.
    const std::string script = "echo | gnome-keyring-daemon --unlock --components=secrets >/dev/null && "
                               "gdbus wait --session --timeout 10 org.freedesktop.secrets && " + probe() +
                               " save site-1 admin secret >/dev/null && keyring=$(" + pid_of_keyring +
                               ") && kill -STOP $keyring && start=$(date +%s%N) && " + probe() +
                               " load site-1 admin; echo $(( ($(date +%s%N) - start) / 1000000 )); kill -CONT $keyring";
    std::ofstream(dir / "frozen.sh") << script << "\n";
    auto outcome = run_command(private_session(home) + " sh " + home + "/frozen.sh");
    const auto newline = outcome.output.find('\n');
    ASSERT_NE(newline, std::string::npos) << outcome.output;
    EXPECT_EQ(outcome.output.substr(0, newline),
              "Credential store error: the Secret Service did not answer within " +
                  std::to_string(kTimeLimit.count()) + " ms");
    EXPECT_LT(std::stol(outcome.output.substr(newline + 1)), 10'000);
}

// A locked keyring in a private session of its own (locking the shared one would disturb the
// other tests): the item is there but unreadable, which must not read as "no such item".
TEST(KeychainLocked, LockedKeyringIsAFailureNotAMissingItem)
{
    AMBREL_REQUIRE_SECRET_SERVICE();
    test::TempDir dir;
    const std::string home = dir.path().string();
    const std::string lock =
        gdbus_service("Lock", "['/org/freedesktop/secrets/collection/login']") + " >/dev/null";
    const std::string script = "echo | gnome-keyring-daemon --unlock --components=secrets >/dev/null && " +
                               probe() + " save site-1 admin secret >/dev/null && " + lock + " && " + probe() +
                               " load site-1 admin 3000; " + probe() + " save site-2 admin other 3000; " + probe() +
                               " remove site-1 admin 3000";
    std::ofstream(dir / "locked.sh") << script << "\n";
    auto outcome = run_command(private_session(home) + " sh " + home + "/locked.sh");
    const auto newline = outcome.output.find('\n');
    ASSERT_NE(newline, std::string::npos) << outcome.output;
    const std::string loaded = outcome.output.substr(0, newline);
    EXPECT_EQ(loaded, "Credential store error: the keyring holding the password is locked");
    // A password the removal cannot reach is reported as left, not passed off as gone.
    EXPECT_EQ(outcome.output.substr(newline + 1),
              "Credential store error: the keyring is locked\n"
              "Credential store error: the keyring holding the password is locked");
    EXPECT_LT(outcome.seconds, 20.0);
}

} // namespace
} // namespace ambrel::credentials
