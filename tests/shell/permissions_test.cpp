// The permission set: operations, windows, the opener's URL patterns and its path scope.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string_view>

#include "shell/permissions.hpp"
#include "support/temp_dir.hpp"

using namespace ambrel;
namespace fs = std::filesystem;

namespace {

// Puts allowed and refused examples to each check of the shell: operations, fetched commands,
// addresses, glob patterns and file paths. The operation and address tests read this one default
// set, which is const, so no test can alter it for another. The command check gets the page, the
// origin and the development address with each call. The path tests build a small folder tree with
// links in both directions and ask about paths through a helper that reads the current list of
// folders.
const shell::PermissionSet set = shell::default_permissions();

TEST(Permissions, OperationsNeedTheGrantTheMainWindowAndTheOwnPage)
{
    EXPECT_TRUE(shell::check_operation(set, shell::op::dialog_open, "main", true));
    EXPECT_TRUE(shell::check_operation(set, shell::op::open_path, "main", true));
    EXPECT_TRUE(shell::check_operation(set, shell::op::event_listen, "main", true));
    // Each refusal differs from the first granted call in one argument, the operation, the window
    // or the page flag, so the other two being right is not enough.
    EXPECT_FALSE(shell::check_operation(set, shell::op::window_set_title, "main", true));
    EXPECT_FALSE(shell::check_operation(set, shell::op::dialog_open, "other", true));
    EXPECT_FALSE(shell::check_operation(set, shell::op::dialog_open, "main", false));
    EXPECT_FALSE(shell::check_operation(set, "dialog.open2", "main", true));
}

TEST(Permissions, CommandsAreServedOnlyToThePageOfTheApplication)
{
    const std::optional<std::string> dev = "http://127.0.0.1:1420/";
    struct Case {
        const char* page;
        // No value means the request named no origin, which is judged by the page alone. The text
        // "null" is an origin of its own and is refused.
        std::optional<std::string_view> origin;
        bool allowed;
        // Rows that leave this out run without a development server, so the same page and origin
        // can be refused in one row and allowed in the next.
        std::optional<std::string> dev_url = std::nullopt;
    };
    // Page and origin must both fit. Two rows guard against comparing by prefix:
    // localhost.example.org begins like localhost, and port 14200 begins like 1420.
    const Case cases[] = {
        {"ambrel://localhost/index.html", std::nullopt, true},
        {"ambrel://localhost/index.html", "ambrel://localhost", true},
        // A frame of another page inside the application's page names its own origin.
        {"ambrel://localhost/index.html", "http://127.0.0.1:8080", false},
        {"ambrel://localhost/index.html", "null", false},
        {"http://127.0.0.1:8080/page.html", std::nullopt, false},
        {"ambrel://localhost.example.org/index.html", std::nullopt, false},
        {"asset://localhost/%2Ftmp%2Fpage.html", std::nullopt, false},
        // A request of no web view, or of another than the window's.
        {"", std::nullopt, false},
        // The development server's page, in a build that loads it, and only from its own origin.
        {"http://127.0.0.1:1420/", "http://127.0.0.1:1420", false},
        {"http://127.0.0.1:1420/", "http://127.0.0.1:1420", true, dev},
        {"http://127.0.0.1:1420/index.html", std::nullopt, true, dev},
        {"http://127.0.0.1:1420/", "ambrel://localhost", false, dev},
        {"http://127.0.0.1:1420/", "http://127.0.0.1:14200", false, dev},
        {"http://127.0.0.1:1421/", "http://127.0.0.1:1421", false, dev},
        {"ambrel://localhost/index.html", "http://127.0.0.1:1420", false, dev},
        {"ambrel://localhost/index.html", "ambrel://localhost", true, dev},
    };
    for (const auto& c : cases) {
        const auto checked = shell::check_fetched_command(c.page, c.origin, c.dev_url);
        EXPECT_EQ(checked.has_value(), c.allowed) << c.page << " " << c.origin.value_or("(no origin)");
        // The error may be read only when there is no value; a row wrongly allowed has already
        // failed on the line above.
        if (!c.allowed && !checked) {
            EXPECT_EQ(checked.error(), "Commands are served only to the application's own page");
        }
    }
}

TEST(Permissions, OnlyFourKindsOfAddressesAreOpened)
{
    for (const char* url : {"https://example.org/a?b", "http://x", "mailto:someone@example.org", "tel:+4930123"})
        EXPECT_TRUE(shell::check_url(set, url)) << url;
    // The match is exact from the first character: capitals, a leading blank or a longer scheme
    // such as httpx are enough to be refused.
    for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "HTTPS://example.org", "ftp://x", "",
                            " https://x", "data:text/html,x", "httpx://y"})
        EXPECT_FALSE(shell::check_url(set, url)) << url;
}

TEST(Permissions, GlobStarMatchesAnyText)
{
    // The first star takes "b" and the second "d". A star may also take nothing, as the next line
    // shows.
    EXPECT_TRUE(shell::glob_match("a*c*e", "abcde"));
    EXPECT_TRUE(shell::glob_match("*", ""));
    EXPECT_TRUE(shell::glob_match("main", "main"));
    EXPECT_FALSE(shell::glob_match("main", "mainx"));
    // Without a star at the end the pattern must use up the text, and here "d" is left over.
    EXPECT_FALSE(shell::glob_match("a*c", "abcd"));
}

class PathScope : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Folders come first, because opening an ofstream does not create missing parents. Each
        // stream is a temporary, so its file is written and closed by the end of its statement.
        fs::create_directories(dir / "Site" / "sub");
        fs::create_directories(dir / "Site-old");
        fs::create_directories(dir / "elsewhere");
        std::ofstream(dir / "Site" / "sub" / "a.jpg") << "x";
        std::ofstream(dir / "Site-old" / "b.jpg") << "x";
        std::ofstream(dir / "elsewhere" / "secret.txt") << "x";
        fs::create_symlink(dir / "elsewhere", dir / "Site" / "link-out");
        fs::create_symlink(dir / "Site" / "sub", dir / "elsewhere" / "link-in");
        folders = {dir / "Site"};
    }
    bool allowed(const fs::path& path) { return shell::check_path_in_scope(path, folders).has_value(); }

    test::TempDir dir;
    // GoogleTest builds a new fixture for each test, so replacing or clearing the list in one test
    // does not reach another.
    std::vector<fs::path> folders;
};

TEST_F(PathScope, InsideTheSyncFolderIsAllowed)
{
    EXPECT_TRUE(allowed(dir / "Site"));
    EXPECT_TRUE(allowed(dir / "Site" / "sub" / "a.jpg"));
    EXPECT_TRUE(allowed(dir / "Site" / "sub" / ".." / "sub" / "a.jpg"));
    // A file that does not exist yet is judged by where it would lie, not refused for being
    // absent.
    EXPECT_TRUE(allowed(dir / "Site" / "not-yet-there.jpg"));
    // A link from elsewhere that leads into the folder opens what lies inside.
    EXPECT_TRUE(allowed(dir / "elsewhere" / "link-in" / "a.jpg"));
    folders = {dir / "Site" / ""}; // a trailing separator changes nothing
    EXPECT_TRUE(allowed(dir / "Site" / "sub" / "a.jpg"));
}

TEST_F(PathScope, EverythingElseIsRefused)
{
    EXPECT_FALSE(allowed(dir / "Site-old" / "b.jpg")); // a prefix of the name is not the folder
    // As text this path starts with the allowed folder; only after resolving ".." does it turn out
    // to lie beside it.
    EXPECT_FALSE(allowed(dir / "Site" / ".." / "elsewhere" / "secret.txt"));
    EXPECT_FALSE(allowed(dir / "Site" / "link-out" / "secret.txt")); // a link leading out
    EXPECT_FALSE(allowed(dir.path()));
    EXPECT_FALSE(allowed("relative/Site/a.jpg"));
    EXPECT_FALSE(allowed(""));
    // With no folders nothing is in scope, not even a path the previous test allows.
    folders.clear();
    EXPECT_FALSE(allowed(dir / "Site" / "sub" / "a.jpg"));
    // The member list was just cleared, so this call brings its own folder to get the refusal for
    // a path outside a folder that is connected.
    const auto refusal = shell::check_path_in_scope(dir / "Site-old" / "b.jpg", std::vector<fs::path>{dir / "Site"});
    ASSERT_FALSE(refusal);
    EXPECT_NE(refusal.error().find("outside every connected site's sync folder"), std::string::npos);
}

} // namespace
