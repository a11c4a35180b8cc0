// The application protocol over the table embedded from the interface's build output.
#include <gtest/gtest.h>

#include <string>

#include "shell/assets.hpp"

using namespace ambrel;

namespace {

// Checks the embedded asset table from its keys down to the answer a page request gets. The tests
// share one table and look up the script and stylesheet by the start and end of their keys,
// because the middle of those names is not fixed here. Keys found this way are compared with the
// page text and used as request paths. An ending that matches no entry gives an empty string,
// which the first test rules out. The last two tests use bytes of their own instead of the
// embedded ones.
std::string key_ending(std::string_view suffix)
{
    for (const auto& asset : shell::embedded_assets().entries())
        if (asset.key.starts_with("/assets/index-") && asset.key.ends_with(suffix))
            return std::string(asset.key);
    return {};
}

std::string text(const std::vector<std::uint8_t>& bytes)
{
    return {bytes.begin(), bytes.end()};
}

const shell::AssetTable& table = shell::embedded_assets();

TEST(Assets, TheTableHoldsTheBuildOutputSortedByKey)
{
    ASSERT_TRUE(table.contains("/index.html"));
    ASSERT_TRUE(table.contains("/logo.png"));
    ASSERT_FALSE(key_ending(".js").empty());
    ASSERT_FALSE(key_ending(".css").empty());
    const auto entries = table.entries();
    // Strictly less for each neighbouring pair proves the whole order and also that no key occurs
    // twice.
    for (std::size_t i = 1; i < entries.size(); ++i)
        EXPECT_LT(entries[i - 1].key, entries[i].key);
    EXPECT_EQ(table.get("/index.htm"), std::nullopt); // exact keys only
}

TEST(Assets, ThePageShellNamesTheScriptAndStylesheetOfTheSameBuild)
{
    const auto shell_bytes = table.get("/index.html");
    ASSERT_TRUE(shell_bytes);
    const std::string page = text(*shell_bytes);
    EXPECT_TRUE(page.starts_with("<!doctype html>\n<html lang=\"en\">")) << page;
    const auto at = [&](const std::string& needle) { return page.find(needle); };
    const auto charset = at("<meta charset=\"UTF-8\"");
    const auto icon = at("<link rel=\"icon\" type=\"image/png\" href=\"/logo.png\"");
    const auto viewport = at("content=\"width=device-width, initial-scale=1.0\"");
    const auto title = at("<title>Ambrel</title>");
    // The needle is built from the key in the table, so a page left over from another build,
    // naming another script, is not matched.
    const auto script = at("<script type=\"module\" crossorigin src=\"" + key_ending(".js") + "\"></script>");
    const auto sheet = at("<link rel=\"stylesheet\" crossorigin href=\"" + key_ending(".css") + "\">");
    const auto body = at("<body>\n    <div id=\"app\"></div>\n  </body>");
    // Presence comes before order: a missing body would be npos, the largest value, and sheet <
    // body would still hold.
    for (auto position : {charset, icon, viewport, title, script, sheet, body})
        ASSERT_NE(position, std::string::npos) << page;
    EXPECT_TRUE(charset < icon && icon < viewport && viewport < title && title < script && script < sheet &&
                sheet < body)
        << page;
}

TEST(Assets, TheThemeReachesThePageInOklchAsWritten)
{
    const auto sheet = table.get(key_ending(".css"));
    ASSERT_TRUE(sheet);
    const std::string css = text(*sheet);
    // The needles are exact text, with no space after the colon and .245 rather than 0.245, so the
    // same colour written differently fails too.
    for (const char* token : {"--background:oklch(99% 0 0)", "--foreground:oklch(14.5% 0 0)",
                              "--destructive:oklch(57.7% .245 27.325)", "--ring:oklch(62% 0 0)",
                              "--color-red-500:oklch(63.7% .237 25.331)", "--color-blue-600:oklch(54.6% .245 262.881)"})
        EXPECT_NE(css.find(token), std::string::npos) << token;
    // Nothing lowered for older engines: no lab() stand-ins.
    EXPECT_EQ(css.find("lab("), std::string::npos);
}

TEST(Assets, RequestsFindTheirEntryOrThePageShell)
{
    const auto page = table.get("/index.html");
    ASSERT_TRUE(page);
    struct Case {
        std::string path;
        std::string key; // the entry answered
        std::string type;
    };
    // A trailing slash still finds the logo, while a path with no entry gets the page shell. The
    // type belongs to the entry answered, not to the path asked for: /no/such/file.js comes back
    // as text/html.
    const std::vector<Case> cases = {
        {"/", "/index.html", "text/html"},
        {"", "/index.html", "text/html"},
        {"/index.html", "/index.html", "text/html"},
        {"/assets/", "/index.html", "text/html"},
        {"/no/such/file.js", "/index.html", "text/html"},
        {key_ending(".css"), key_ending(".css"), "text/css"},
        {key_ending(".js"), key_ending(".js"), "text/javascript"},
        {"/logo.png", "/logo.png", "image/png"},
        {"/logo.png/", "/logo.png", "image/png"},
    };
    for (const auto& c : cases) {
        const auto answer = shell::answer_page_request(table, c.path);
        ASSERT_TRUE(answer.has_value()) << c.path;
        EXPECT_EQ(answer->body, table.get(c.key).value()) << c.path;
        EXPECT_EQ(answer->content_type, c.type) << c.path;
    }
}

TEST(Assets, TheLogoIsA512SquareRgbaPng)
{
    const auto logo = table.get("/logo.png");
    ASSERT_TRUE(logo);
    // A PNG begins with 8 signature bytes and a 25-byte IHDR chunk, 33 in all, so the reads below,
    // up to index 25, stay inside.
    ASSERT_GT(logo->size(), 33u);
    const auto be32 = [&](std::size_t at) {
        // The first byte is widened before its shift by 24, since a promoted int could overflow
        // into the sign bit. The bytes 00 00 02 00 give 2 << 8 = 512.
        return (std::uint32_t{(*logo)[at]} << 24) | ((*logo)[at + 1] << 16) | ((*logo)[at + 2] << 8) | (*logo)[at + 3];
    };
    EXPECT_EQ(text({logo->begin() + 12, logo->begin() + 16}), "IHDR");
    EXPECT_EQ(be32(16), 512u);
    EXPECT_EQ(be32(20), 512u);
    EXPECT_EQ((*logo)[24], 8);  // bits per channel
    EXPECT_EQ((*logo)[25], 6);  // RGBA
}

TEST(Assets, ContentTypeFromContentThenExtension)
{
    // Leading blanks and capitals in the doctype must not hide it, and content recognised as HTML
    // wins over the .css extension.
    const std::vector<std::uint8_t> html = {'\n', ' ', '<', '!', 'D', 'O', 'C', 'T', 'Y', 'P', 'E', ' ', 'h',
                                            't', 'm', 'l', '>'};
    const std::vector<std::uint8_t> plain = {'x', '=', '1'};
    EXPECT_EQ(shell::content_type(html, "/a.css"), "text/html");
    EXPECT_EQ(shell::content_type(plain, "/a.css"), "text/css");
    EXPECT_EQ(shell::content_type(plain, "/a.MJS"), "text/javascript");
    EXPECT_EQ(shell::content_type(plain, "/a.unknown"), "text/html");
    EXPECT_EQ(shell::content_type(plain, "/noextension"), "text/html");
}

TEST(Assets, CorruptCompressedDataIsAFailureNotACrash)
{
    const std::uint8_t garbage[] = {0xff, 0xff, 0xff, 0xff, 0x00, 0x12};
    EXPECT_FALSE(shell::brotli_decompress(garbage).has_value());
    const shell::Asset broken[] = {{"/index.html", garbage}};
    const shell::AssetTable table_with_broken_entry{broken};
    // The key exists, so the lookup succeeds and the failure can only come from the entry's bytes.
    // It must reach the caller as an error.
    EXPECT_FALSE(shell::answer_page_request(table_with_broken_entry, "/").has_value());
}

} // namespace
