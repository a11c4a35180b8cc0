// The status rule row by row, the accepted-difference rule step by step, and the clearing
// of an accepted difference.

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "commands/sync_rules.hpp"

namespace {

using ambrel::commands::AcceptedDifference;
using ambrel::commands::accepted_difference_state;
using ambrel::commands::clear_accepted_difference;
using ambrel::commands::status_for_state;
using ambrel::models::MediaItem;
using Hash = std::optional<std::string>;

const Hash none = std::nullopt;
const Hash A = "sha256:" + std::string(64, 'a');
const Hash B = "sha256:" + std::string(64, 'b');
const Hash C = "sha256:" + std::string(64, 'c');

struct StatusCase {
    const char* name;
    bool local_exists;
    Hash local, remote, base;
    const char* expected;
};

TEST(StatusForState, EveryRowOfTheRule)
{
    const StatusCase cases[] = {
        // 1: no local file wins over everything, even three equal hashes.
        {"missing, all equal", false, A, A, A, "pending_download"},
        {"missing, nothing known", false, none, none, none, "pending_download"},
        {"missing, all differ", false, A, B, C, "pending_download"},
        // 2: local equals remote, whatever the base says.
        {"equal, base differs", true, A, A, B, "synced"},
        {"equal, no base", true, A, A, none, "synced"},
        {"equal, base equal", true, A, A, A, "synced"},
        // 3: no base, and the file not known to hold WordPress's bytes: never in step.
        {"no hashes at all", true, none, none, none, "conflict"},
        {"local only", true, A, none, none, "conflict"},
        {"remote differs, no base", true, A, B, none, "conflict"},
        {"no local hash, remote, no base", true, none, B, none, "conflict"},
        // 4: local equals base; remote different or absent.
        {"remote moved", true, A, B, A, "pending_download"},
        {"remote hash absent", true, A, none, A, "pending_download"},
        // 5: local absent or different, remote equals base.
        {"local moved", true, B, A, A, "pending_replace"},
        {"no local hash, remote is base", true, none, A, A, "pending_replace"},
        // 6: neither side matches the base.
        {"both moved apart", true, B, C, A, "conflict"},
        {"local moved, remote hash absent", true, B, none, A, "conflict"},
        {"no local hash, remote moved", true, none, B, A, "conflict"},
        {"no local nor remote hash", true, none, none, A, "conflict"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(status_for_state(c.local_exists, c.local, c.remote, c.base), c.expected) << c.name;
}

MediaItem ignored_item(Hash local, Hash remote, Hash status, Hash at)
{
    MediaItem item;
    item.id = "item";
    item.sync_status = "ignored";
    item.ignored_local_hash = std::move(local);
    item.ignored_remote_hash = std::move(remote);
    item.ignored_status = std::move(status);
    item.ignored_at = std::move(at);
    return item;
}

struct AcceptedCase {
    const char* name;
    std::optional<MediaItem> existing;
    std::string computed;
    Hash local, remote;
    AcceptedDifference expected;
};

TEST(AcceptedDifferenceState, EveryStepOfTheRule)
{
    const std::string now = "2026-12-17T04:00:00Z";
    const Hash then = "2026-01-01T00:00:00Z";
    const auto kept = ignored_item(A, B, "pending_replace", then);
    auto not_ignored = kept;
    not_ignored.sync_status = "pending_replace";
    auto dropped = [](std::string status) { return AcceptedDifference{std::move(status), none, none, none, none}; };

    const AcceptedCase cases[] = {
        // 1: no existing item, or one that is not "ignored" (stale fields are cleared).
        {"new item", std::nullopt, "pending_upload", A, none, dropped("pending_upload")},
        {"not ignored but carrying fields", not_ignored, "pending_replace", A, B, dropped("pending_replace")},
        // 2: a computed status outside the five accepted states.
        {"computed synced", kept, "synced", A, B, dropped("synced")},
        {"computed conflict", kept, "conflict", A, B, dropped("conflict")},
        {"computed trashed", kept, "trashed", A, B, dropped("trashed")},
        {"computed error", kept, "error", A, B, dropped("error")},
        // 3 and 4: either hash moved; absent against present counts as moved.
        {"local hash moved", kept, "pending_replace", C, B, dropped("pending_replace")},
        {"remote hash moved", kept, "pending_replace", A, C, dropped("pending_replace")},
        {"local hash now absent", kept, "pending_replace", none, B, dropped("pending_replace")},
        {"local hash now recorded", ignored_item(none, B, "pending_download", then), "pending_download", A, B,
         dropped("pending_download")},
        // 5: kept; the accepted status stays the one accepted at the time.
        {"kept as accepted", kept, "pending_replace", A, B, {"ignored", A, B, "pending_replace", then}},
        {"kept, stored status wins", kept, "deleted_on_remote", A, B, {"ignored", A, B, "pending_replace", then}},
        {"kept with both hashes absent", ignored_item(none, none, "pending_delete", then), "pending_delete", none,
         none, {"ignored", none, none, "pending_delete", then}},
        {"missing status and time filled in", ignored_item(A, B, none, none), "pending_upload", A, B,
         {"ignored", A, B, "pending_upload", now}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(accepted_difference_state(c.existing, c.computed, c.local, c.remote, now), c.expected) << c.name;
}

TEST(AcceptedDifferenceState, EachOfTheFiveAcceptedStatesKeepsTheAcceptance)
{
    for (const char* state : {"pending_upload", "pending_delete", "pending_replace", "pending_download",
                              "deleted_on_remote"}) {
        auto result = accepted_difference_state(ignored_item(A, B, state, "t"), state, A, B, "now");
        EXPECT_EQ(result.sync_status, "ignored") << state;
    }
}

TEST(ClearAcceptedDifference, EmptiesTheFourFieldsAndKeepsTheStatus)
{
    auto item = ignored_item(A, B, "pending_replace", "t");
    clear_accepted_difference(item);
    EXPECT_EQ(item.sync_status, "ignored");
    EXPECT_EQ(item.ignored_local_hash, none);
    EXPECT_EQ(item.ignored_remote_hash, none);
    EXPECT_EQ(item.ignored_status, none);
    EXPECT_EQ(item.ignored_at, none);
}

} // namespace
