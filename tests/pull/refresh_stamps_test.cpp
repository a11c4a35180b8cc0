// The refresh reads a linked file again only when its metadata no longer matches the stamp kept
// with its hash. To see whether the bytes were read, the stored hash is a wrong one: a refresh
// that believes the stamp keeps it, one that reads the file puts the true hash in its place.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "commands/refresh.hpp"
#include "pull_fixture.hpp"

namespace ambrel::test {
namespace {

const std::string kWrongHash = "sha256:" + std::string(64, '0');

struct StampCase {
    const char* name;
    void (*alter)(db::FileStamp&);
    bool believed;
};

class StampedRefresh : public PullTest {
protected:
    // An attachment whose file lies where the refresh puts it, and that file's stamp.
    std::pair<fake::Attachment, db::FileStamp> placed(const std::string& name)
    {
        fake::Attachment attachment;
        attachment.relative_path = "2026/01/" + name;
        attachment.filename = name;
        attachment.bytes = "the bytes of " + name;
        attachment = server.add(attachment);
        const fs::path path = root / "2026" / "01" / name;
        write_file(path, attachment.bytes);
        struct stat info {};
        EXPECT_EQ(::stat(path.c_str(), &info), 0);
        return {attachment, db::stamp_of(info)};
    }

    fs::path path_of(const fake::Attachment& attachment) { return root / attachment.relative_path; }
};

class RefreshStamps : public StampedRefresh, public ::testing::WithParamInterface<StampCase> {};

TEST_P(RefreshStamps, TheStoredHashStandsExactlyWhileTheStampMatches)
{
    auto [attachment, stamp] = placed("photo.jpg");
    auto row = synced_row(attachment, path_of(attachment));
    row.local_hash = kWrongHash;
    GetParam().alter(stamp);
    {
        auto guard = lock();
        ASSERT_TRUE(db::upsert_media_with_stamp(guard.conn(), row, stamp));
    }

    auto refreshed = commands::refresh_remote_media(*state, site.id);
    ASSERT_TRUE(refreshed.has_value()) << refreshed.error();
    const auto after = row_of(attachment.id);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->local_hash, GetParam().believed ? kWrongHash : row.remote_hash);
}

INSTANTIATE_TEST_SUITE_P(
    ByStamp, RefreshStamps,
    ::testing::Values(StampCase{"matching", [](db::FileStamp&) {}, true},
                      StampCase{"size", [](db::FileStamp& s) { s.size += 1; }, false},
                      StampCase{"mtime", [](db::FileStamp& s) { s.mtime_ns += 1; }, false},
                      StampCase{"ctime", [](db::FileStamp& s) { s.ctime_ns += 1; }, false},
                      StampCase{"inode", [](db::FileStamp& s) { s.inode += 1; }, false}),
    [](const auto& info) { return std::string(info.param.name); });

// An unchanged library: the second refresh writes nothing and keeps the stamps, so a third
// would read nothing either.
TEST_F(StampedRefresh, AnUnchangedRefreshKeepsTheStampsAndChangesNoRow)
{
    const auto [attachment, stamp] = placed("still.jpg");
    std::int64_t counter = 0;
    {
        auto guard = lock();
        ASSERT_TRUE(db::upsert_media_with_stamp(guard.conn(), synced_row(attachment, path_of(attachment)), stamp));
    }
    ASSERT_TRUE(commands::refresh_remote_media(*state, site.id).has_value());
    {
        auto guard = lock();
        counter = db::media_change_counter(guard.conn()).value();
    }
    ASSERT_TRUE(commands::refresh_remote_media(*state, site.id).has_value());
    auto guard = lock();
    EXPECT_EQ(db::media_change_counter(guard.conn()).value(), counter);
    auto listed = db::list_media_with_stamps(guard.conn(), site.id);
    ASSERT_TRUE(listed.has_value());
    ASSERT_EQ(listed->stamps.size(), 1u);
    EXPECT_EQ(listed->stamps[0], stamp);
}

} // namespace
} // namespace ambrel::test
