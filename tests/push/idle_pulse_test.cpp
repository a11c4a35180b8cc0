// A pulse over a library where nothing changed writes nothing: neither the store's change mark
// (which the next re-scan compares with its index) nor the file's data version seen by another
// connection, nor the media change counter the page's deltas count from, moves.

#include "commands/refresh.hpp"
#include "commands/scan.hpp"
#include "commands/upload.hpp"
#include "push/push_fixture.hpp"
#include "support/raw_sql.hpp"

namespace ambrel::test {
namespace {

using commands::refresh_remote_media;
using commands::scan_local_folder;
using commands::upload_pending;

class IdlePulseTest : public PushTest {};

TEST_F(IdlePulseTest, PulsesOverAnUnchangedLibraryWriteNothing)
{
    synced_pair("a", "a.jpg", "first image");
    synced_pair("b", "b.png", "second image");
    synced_pair("c", "c.gif", "third image");

    // The first run of each settles what it notes (stamps, the scan's index).
    ASSERT_TRUE(refresh_remote_media(*state, site.id).has_value());
    ASSERT_TRUE(scan_local_folder(*state, site.id).has_value());
    ASSERT_TRUE(upload_pending(*state, site.id).has_value());

    auto other = db::Connection::open(dir / "data" / "ambrel.sqlite3");
    ASSERT_TRUE(other.has_value()) << other.error();
    const auto seen_from_outside = [&] {
        return test::rows(*other, "PRAGMA data_version") + test::rows(*other, "SELECT value FROM media_change_counter");
    };
    const auto own_mark = [&] {
        auto guard = lock();
        auto mark = guard.conn().change_mark();
        EXPECT_TRUE(mark.has_value());
        return mark.value_or(db::Connection::ChangeMark{});
    };
    const auto outside_before = seen_from_outside();
    const auto mark_before = own_mark();

    for (int pulse = 0; pulse < 2; ++pulse) { // a local pulse, then a remote one
        ASSERT_TRUE(scan_local_folder(*state, site.id).has_value());
        ASSERT_TRUE(upload_pending(*state, site.id).has_value());
        ASSERT_TRUE(refresh_remote_media(*state, site.id).has_value());
        ASSERT_TRUE(upload_pending(*state, site.id).has_value());
    }

    EXPECT_EQ(own_mark(), mark_before);
    EXPECT_EQ(seen_from_outside(), outside_before);
    EXPECT_EQ(row("c").sync_status, "synced");
    EXPECT_TRUE(requests_to("POST", plugin_path("/media")).empty());
}

} // namespace
} // namespace ambrel::test
