// Two sites whose sync folders came to overlap after they were connected, through a link or a
// bind mount: each scan that would see the other's files fails naming the other site, and
// neither site's rows change (no file of one becomes a new local file of the other).

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "commands/import.hpp"
#include "commands/scan.hpp"
#include "local_fixture.hpp"
#include "support/bind_mount.hpp"
#include "support/result_text.hpp"

namespace ambrel::test {
namespace {

class FolderOverlap : public LocalTest {
protected:
    // Two sites made afresh for one case: A at {case}/A with a.jpg, B at {case}/parent/B with
    // b.jpg, each scanned once.
    void connect_two(const std::string& name)
    {
        const fs::path at = dir / name;
        a = {name + "-a", "Site A", "https://a.test", (at / "A").string(), "admin", std::nullopt, kOldTime, kOldTime};
        b = {name + "-b", "Site B", "https://b.test", (at / "parent" / "B").string(), "admin", std::nullopt,
             kOldTime, kOldTime};
        for (const auto* s : {&a, &b}) {
            auto guard = lock();
            ASSERT_TRUE(db::upsert_site(guard.conn(), *s).has_value());
        }
        write_file(fs::path(a.local_root) / "a.jpg", "a");
        write_file(fs::path(b.local_root) / "b.jpg", "b");
        ASSERT_TRUE(commands::scan_local_folder(*state, a.id).has_value());
        ASSERT_TRUE(commands::scan_local_folder(*state, b.id).has_value());
        rows_a = rows_of(a);
        rows_b = rows_of(b);
        ASSERT_EQ(rows_a.size(), 1u);
        ASSERT_EQ(rows_b.size(), 1u);
    }

    std::vector<models::MediaItem> rows_of(const models::SiteRecord& s)
    {
        auto guard = lock();
        return db::list_media(guard.conn(), s.id).value_or(std::vector<models::MediaItem>{});
    }

    static std::string overlap(const models::SiteRecord& mine, const models::SiteRecord& theirs)
    {
        return "The sync folder " + mine.local_root + " overlaps the sync folder of " + theirs.name + " (" +
               theirs.local_root + "). Remove one of the two sites and connect it again with a folder of its own (removing a site keeps its files); nothing was changed.";
    }

    // B's scan is refused; when B's folder is A's or lies inside it (`b_in_a`), so are an import
    // into B and A's scan. Neither site's rows change.
    void expect_refused(bool b_in_a)
    {
        auto scanned_b = commands::scan_local_folder(*state, b.id);
        EXPECT_EQ(error_text(scanned_b), overlap(b, a));
        auto scanned_a = commands::scan_local_folder(*state, a.id);
        if (b_in_a) {
            EXPECT_EQ(error_text(scanned_a), overlap(a, b));
            write_file(dir / "outside" / "new.jpg", "new");
            EXPECT_EQ(error_text(commands::import_files(*state, b.id, {(dir / "outside" / "new.jpg").string()})),
                      overlap(b, a));
            EXPECT_FALSE(fs::exists(fs::path(a.local_root) / "new.jpg"));
        } else {
            EXPECT_TRUE(scanned_a.has_value()) << scanned_a.error();
        }
        EXPECT_EQ(rows_of(a), rows_a);
        EXPECT_EQ(rows_of(b), rows_b);
    }

    void forget_both()
    {
        auto guard = lock();
        ASSERT_TRUE(db::delete_site(guard.conn(), a.id).has_value());
        ASSERT_TRUE(db::delete_site(guard.conn(), b.id).has_value());
    }

    models::SiteRecord a, b;
    std::vector<models::MediaItem> rows_a, rows_b;
};

TEST_F(FolderOverlap, LinksMadeAfterConnectingAreRefusedByEveryScan)
{
    const struct {
        const char* name;
        std::function<void(const fs::path& a_root, const fs::path& b_root)> make;
    } cases[] = {
        {"folder-replaced-by-a-link",
         [](const fs::path& a_root, const fs::path& b_root) {
             fs::rename(b_root, b_root.parent_path() / "B-old");
             fs::create_directory_symlink(a_root, b_root);
         }},
        // B's folder moved into A, and its parent turned into a link to A: B's path now leads
        // into A, and A's scan would walk into B's files.
        {"parent-turned-into-a-link",
         [](const fs::path& a_root, const fs::path& b_root) {
             const fs::path parent = b_root.parent_path();
             fs::rename(b_root, a_root / "B");
             fs::remove(parent);
             fs::create_directory_symlink(a_root, parent);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        connect_two(c.name);
        c.make(a.local_root, b.local_root);
        expect_refused(true);
        forget_both();
    }
}

TEST_F(FolderOverlap, BindMountsMadeAfterConnectingAreRefused)
{
    connect_two("bind-of-the-folder");
    {
        fs::rename(b.local_root, fs::path(b.local_root).parent_path() / "B-old");
        fs::create_directory(b.local_root);
        BindMount mount(a.local_root, b.local_root);
        if (!mount.made())
            GTEST_SKIP() << mount.reason();
        expect_refused(true);
    }
    forget_both();

    // Mounted inside B: B's walk meets A's folder. A's own files stay A's.
    connect_two("bind-inside-the-folder");
    {
        fs::create_directory(fs::path(b.local_root) / "inside");
        BindMount mount(a.local_root, fs::path(b.local_root) / "inside");
        ASSERT_TRUE(mount.made()) << mount.reason();
        expect_refused(false);
    }
    forget_both();
}

} // namespace
} // namespace ambrel::test
