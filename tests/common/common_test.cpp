// What the commands share on the file side: path comparison, free names in a sync folder,
// guarded removal and the clock.

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "commands/common.hpp"
#include "db/media.hpp"
#include "db/schema.hpp"
#include "db/sites.hpp"
#include "files/io_error.hpp"
#include "support/result_text.hpp"
#include "support/temp_dir.hpp"

namespace ambrel::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using test::error_text;

// Creates the parent folders as needed. The stream is a temporary, so the file is flushed and
// closed by the end of the statement and the code under test sees its full contents.
void write_file(const fs::path& path, const std::string& bytes = "x")
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

TEST(Now, IsWholeSecondUtcText)
{
    // `regex_match` must cover the whole text, so fractional seconds or an offset such as +00:00
    // in place of Z would fail.
    EXPECT_TRUE(std::regex_match(now(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << now();
}

TEST(SamePath, ResolvesWhenItCanAndComparesPartsOtherwise)
{
    test::TempDir dir;
    const std::string s = dir.path().string();
    write_file(dir / "a.jpg");
    fs::create_symlink(dir / "a.jpg", dir / "link.jpg");
    struct Case {
        std::string a;
        std::string b;
        bool same;
    };
    // `gone.jpg` and `sub` are not created, so those rows exercise the comparison by parts, while
    // the link row needs real resolution. In the last row the `s` suffix keeps the NUL and what
    // follows; a plain literal would be cut there and the two paths would be equal.
    const Case cases[] = {
        {s + "/a.jpg", s + "/./a.jpg", true},
        {s + "/gone.jpg", s + "/./gone.jpg", true},
        {s + "//gone.jpg", s + "/gone.jpg", true},
        {s + "/sub/", s + "/sub", true},
        {s + "/link.jpg", s + "/a.jpg", true},
        {s + "/a.jpg", s + "/b.jpg", false},
        // Without a file to resolve, ".." is a part like any other.
        {s + "/x/../gone.jpg", s + "/gone.jpg", false},
        {s + "/a.jpg", s + "/a.jpg\0/b"s, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(same_path(c.a, c.b), c.same) << c.a << " | " << c.b;
}

class SiteFolderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto opened = db::Connection::open(dir / "ambrel.sqlite3");
        ASSERT_TRUE(opened) << opened.error();
        conn = std::move(*opened);
        ASSERT_TRUE(db::migrate(conn));
        // The site's folder lies one level below the temporary directory, so tests can put files
        // beside it that are outside the site but still cleaned up.
        root = dir / "S";
        fs::create_directories(root);
        site = {"site-1", "Site", "https://site.test", root.string(), "admin", std::nullopt,
                "2026-01-01T00:00:00Z", "2026-01-01T00:00:00Z"};
        ASSERT_TRUE(db::upsert_site(conn, site));
        // The second site is a copy with the same local folder, so a row of `site-2` can name a
        // path inside the folder of `site-1`.
        auto other = site;
        other.id = "site-2";
        ASSERT_TRUE(db::upsert_site(conn, other));
    }

    // Adds only the database row and creates no file, which lets a test claim a name with a row, a
    // file or both.
    void add_row(const std::string& site_id, const std::string& id, const fs::path& local_path)
    {
        models::MediaItem item;
        item.id = id;
        item.site_id = site_id;
        item.local_path = local_path.string();
        item.filename = local_path.filename().string();
        item.sync_status = "synced";
        item.created_at = item.updated_at = "2026-01-01T00:00:00Z";
        auto stored = db::upsert_media(conn, item);
        ASSERT_TRUE(stored) << stored.error();
    }

    // `own` is the id of the item asking for a name, and `current` is the path of the file it
    // already has.
    Result<fs::path> available(const fs::path& desired, std::optional<std::string> own = std::nullopt,
                               std::optional<std::string> current = std::nullopt)
    {
        return available_site_path(conn, site, desired, own, current);
    }

    test::TempDir dir;
    db::Connection conn;
    fs::path root;
    models::SiteRecord site;
};

TEST_F(SiteFolderTest, FreeNames)
{
    write_file(root / "taken.jpg");
    write_file(root / "README");
    write_file(root / "mine.jpg");
    write_file(root / "current.jpg");
    // The names cover the combinations: `mine.jpg` has a file and a row, `claimed.jpg` has only a
    // row, and `taken.jpg`, `README` and `current.jpg` have only files.
    add_row("site-1", "item-mine", root / "mine.jpg");
    add_row("site-1", "item-other", root / "claimed.jpg");
    add_row("site-2", "item-elsewhere", root / "foreign.jpg");
    fs::create_symlink(dir / "nowhere.jpg", root / "dangling.jpg");

    struct Case {
        const char* what;
        std::string desired;
        std::optional<std::string> own;
        std::optional<std::string> current;
        std::string expected;
    };
    // The number goes before the extension, or at the end if there is none. A name counts as free
    // for the item that owns its row, even with the file present: `item-mine` keeps `mine.jpg`,
    // while `item-x` gets `mine-1.jpg`. The current file is spelled with `./`, so matching it as
    // plain text would not be enough.
    const Case cases[] = {
        {"nothing there", "free.jpg", std::nullopt, std::nullopt, "free.jpg"},
        {"a file no row owns", "taken.jpg", std::nullopt, std::nullopt, "taken-1.jpg"},
        {"no extension", "README", std::nullopt, std::nullopt, "README-1"},
        {"the item's own row", "mine.jpg", "item-mine", std::nullopt, "mine.jpg"},
        {"the own row, asked by another item", "mine.jpg", "item-x", std::nullopt, "mine-1.jpg"},
        {"another item's row without a file", "claimed.jpg", "item-mine", std::nullopt, "claimed-1.jpg"},
        {"the item's current file", "current.jpg", std::nullopt, (root / "./current.jpg").string(), "current.jpg"},
        {"a row of another site", "foreign.jpg", std::nullopt, std::nullopt, "foreign.jpg"},
        // Writing through a dangling link would put the file wherever it points.
        {"a dangling link", "dangling.jpg", std::nullopt, std::nullopt, "dangling-1.jpg"},
        // The shape of the application's temporary files, which the start-up clean-up removes.
        {"a temporary name", ".ambrel-0123456789abcdef.part", std::nullopt, std::nullopt,
         ".ambrel-0123456789abcdef-1.part"},
    };
    for (const auto& c : cases) {
        auto path = available(root / c.desired, c.own, c.current);
        ASSERT_TRUE(path) << c.what << ": " << path.error();
        EXPECT_EQ(*path, root / c.expected) << c.what;
    }
}

TEST_F(SiteFolderTest, NoFreeNameLeft)
{
    // Every name from `a.jpg` to `a-999.jpg` is blocked, with number 1 held by a row alone.
    // `a-1000.jpg` would be free, so the expected failure also fixes where the search ends.
    write_file(root / "a.jpg");
    add_row("site-1", "item-1", root / "a-1.jpg");
    for (int n = 2; n <= 999; ++n)
        write_file(root / ("a-" + std::to_string(n) + ".jpg"));
    EXPECT_EQ(error_text(available(root / "a.jpg")),
              "Could not find a free local filename for " + (root / "a.jpg").string() + ".");
    // Asked as `item-1`, the row on `a-1.jpg` is its own and no file stands there, so the same
    // search now succeeds.
    EXPECT_EQ(error_text(available(root / "a.jpg", "item-1")), "(succeeded)");
}

TEST_F(SiteFolderTest, GuardedRemoval)
{
    // `S-old` begins with the folder's name `S`, so a check on the text prefix alone would accept
    // this path as inside.
    const fs::path outside = dir / "S-old/photo.jpg";
    struct Case {
        const char* what;
        // The setup is a function because the folders are emptied after each case, so the files
        // must be created just before the removal.
        std::function<fs::path()> arrange; // answers the path to remove
        std::string error;                 // empty for success
        std::vector<fs::path> still_there;
        std::vector<fs::path> gone;
    };
    const std::string refused = "Refusing to delete a file outside the selected local folder.";
    // Both the entry's own place and the place it resolves to must be inside the site folder. A
    // link that meets both is removed itself and its target stays. A missing file counts as
    // success, since there is nothing left to remove. The NUL row must be refused because a system
    // call would read the path only up to the NUL and delete `a.jpg`.
    const Case cases[] = {
        {"a file inside", [&] { write_file(root / "a.jpg"); return root / "a.jpg"; }, "", {}, {root / "a.jpg"}},
        {"a file in a subfolder", [&] { write_file(root / "sub/a.jpg"); return root / "sub/a.jpg"; }, "", {}, {root / "sub/a.jpg"}},
        {"nothing there", [&] { return root / "missing.jpg"; }, "", {}, {}},
        {"a sibling folder sharing the prefix", [&] { write_file(outside); return outside; }, refused, {outside}, {}},
        {"a way out through ..", [&] { write_file(outside); return root / "../S-old/photo.jpg"; }, refused, {outside}, {}},
        {"a link to another tracked file",
         [&] {
             write_file(root / "tracked.jpg");
             fs::create_symlink(root / "tracked.jpg", root / "copy.jpg");
             return root / "copy.jpg";
         },
         "", {root / "tracked.jpg"}, {root / "copy.jpg"}},
        {"a link inside pointing outside",
         [&] {
             write_file(outside);
             fs::create_symlink(outside, root / "out.jpg");
             return root / "out.jpg";
         },
         refused, {outside, root / "out.jpg"}, {}},
        {"a link outside pointing inside",
         [&] {
             write_file(root / "kept.jpg");
             fs::create_directories(dir / "elsewhere");
             fs::create_symlink(root / "kept.jpg", dir / "elsewhere/in.jpg");
             return dir / "elsewhere/in.jpg";
         },
         refused, {root / "kept.jpg", dir / "elsewhere/in.jpg"}, {}},
        {"a path cut at a NUL",
         [&] { write_file(root / "a.jpg"); return fs::path((root / "a.jpg").string() + "\0.bak"s); },
         files::kNulInPath, {root / "a.jpg"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path path = c.arrange();
        auto removed = remove_local_file_in_site(site, path.string());
        EXPECT_EQ(error_text(removed), c.error.empty() ? "(succeeded)" : c.error);
        // `symlink_status` does not follow links, so this checks the link itself and not the file
        // it points to.
        for (const auto& p : c.still_there)
            EXPECT_TRUE(fs::exists(fs::symlink_status(p))) << p;
        for (const auto& p : c.gone)
            EXPECT_FALSE(fs::exists(fs::symlink_status(p))) << p;
        // Resets the folders so that a file left by one case cannot affect the next. `remove_all`
        // deletes links without following them and accepts a folder that does not exist.
        fs::remove_all(root);
        fs::remove_all(dir / "S-old");
        fs::remove_all(dir / "elsewhere");
        fs::create_directories(root);
    }
}

TEST_F(SiteFolderTest, RemovalFailureCarriesTheSystemText)
{
    // A directory at the path must be reported and not removed, even when empty.
    fs::create_directories(root / "folder.jpg");
    EXPECT_EQ(error_text(remove_local_file_in_site(site, (root / "folder.jpg").string())),
              "Is a directory (os error 21)");
    // The file exists but the site's folder does not, so the error comes from the folder. This
    // differs from a missing file inside an existing folder, which counts as success.
    auto gone_root = site;
    gone_root.local_root = (dir / "no-such-root").string();
    write_file(root / "a.jpg");
    EXPECT_EQ(error_text(remove_local_file_in_site(gone_root, (root / "a.jpg").string())),
              "No such file or directory (os error 2)");
}

} // namespace
} // namespace ambrel::commands
