// Addresses and the texts made from failed answers.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "wp/answer.hpp"

namespace ambrel::wp {
namespace {

TEST(EndpointUrl, DropsEveryTrailingSlashAndKeepsTheRest)
{
    struct Case { const char* site; const char* path; const char* expected; };
    const Case cases[] = {
        {"https://example.com", "/status", "https://example.com/wp-json/ambrel/v1/status"},
        {"https://example.com/", "/status", "https://example.com/wp-json/ambrel/v1/status"},
        {"https://example.com///", "/media/7", "https://example.com/wp-json/ambrel/v1/media/7"},
        {"https://example.com/blog/", "/status", "https://example.com/blog/wp-json/ambrel/v1/status"},
        {"https://example.com/ ", "/status", "https://example.com/ /wp-json/ambrel/v1/status"},
        {"", "/status", "/wp-json/ambrel/v1/status"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(endpoint_url(c.site, c.path), c.expected) << c.site;
}

TEST(MovedSiteAddress, TheSiteItselfAtTheOriginThatAnswered)
{
    const std::string media = "/wp-json/ambrel/v1/media?page=1&per_page=1&status=active";
    struct Case {
        const char* why;
        std::string site;
        std::vector<std::string> hops;
        std::string expected;
    };
    const Case cases[] = {
        {"another port, the same path", "http://localhost/blog", {"http://127.0.0.1:8080/blog" + media},
         "http://127.0.0.1:8080/blog"},
        {"another host and path", "https://example.com/blog", {"https://new.example.org/wp/wp-json/ambrel/v1/media/7/file"},
         "https://new.example.org/wp"},
        {"to the root", "http://localhost:8000/blog", {"http://127.0.0.1:9000" + media}, "http://127.0.0.1:9000"},
        {"the last hop that still names the plugin",
         "https://example.com",
         {"https://a.example/x" + media, "https://b.example/y" + media, "https://b.example/wp-login.php?next=/wp-json/ambrel/v1/media"},
         "https://b.example/y"},
        {"a login page only: the site keeps its path", "http://localhost/blog/",
         {"http://127.0.0.1:9000/wp-login.php?next=/blog/wp-json/ambrel/v1/media"}, "http://127.0.0.1:9000/blog"},
        {"no user information", "http://localhost", {"http://user:secret@127.0.0.1:9000" + media}, "http://127.0.0.1:9000"},
        {"the base as a whole segment only", "https://example.com/site", {"https://new.example/wp-json/ambrel/v10/media"},
         "https://new.example/site"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(moved_site_address(c.site, c.hops), c.expected) << c.why;
}

TEST(StatusText, UsesTheStandardPhraseOrSaysUnknown)
{
    EXPECT_EQ(status_text(401), "401 Unauthorized");
    EXPECT_EQ(status_text(404), "404 Not Found");
    EXPECT_EQ(status_text(500), "500 Internal Server Error");
    EXPECT_EQ(status_text(418), "418 I'm a teapot");
    EXPECT_EQ(status_text(520), "520 <unknown status code>");
    EXPECT_EQ(status_text(299), "299 <unknown status code>");
}

TEST(Utf8Lossy, ReplacesEachInvalidSequence)
{
    struct Case { std::string in; std::string out; };
    const Case cases[] = {
        {"plain", "plain"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
        {"\xE2\x82", "\xEF\xBF\xBD"},                          // cut-off sequence: one mark
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // encoded surrogate
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(utf8_lossy(c.in), c.out);
}

TEST(TrimBody, TrimsWhiteSpaceAndCutsAt500BytesOnACharacterBoundary)
{
    const std::string a500(500, 'a');
    const std::string euro = "\xE2\x82\xAC";  // three bytes
    struct Case { std::string name; std::string in; std::string out; };
    const Case cases[] = {
        {"empty", "", ""},
        {"white space only", " \t\r\n \xC2\xA0\xE3\x80\x80", ""},
        {"trimmed both ends", "\n  <p>Error</p>\xE2\x80\xA8 ", "<p>Error</p>"},
        {"exactly 500", a500, a500},
        {"600 bytes", std::string(600, 'x'), std::string(500, 'x') + "..."},
        // Bytes 499..501 hold one character: it is left out whole.
        {"character across byte 500", std::string(499, 'b') + euro + "tail",
         std::string(499, 'b') + "..."},
        {"character ending at byte 500", std::string(497, 'c') + euro + "tail",
         std::string(497, 'c') + euro + "..."},
        {"inner white space kept", "a  b", "a  b"},
        {"cut-off sequence at the end", " ok \xF0", "ok \xEF\xBF\xBD"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(trim_body(c.in), c.out) << c.name;
}

TEST(WordpressStatusMessage, ShapesTheFailure)
{
    EXPECT_EQ(wordpress_status_message(401, ""), "WordPress returned HTTP 401 Unauthorized: ");
    EXPECT_EQ(wordpress_status_message(520, "  oops\n"), "WordPress returned HTTP 520 <unknown status code>: oops");
    EXPECT_EQ(wordpress_status_message(500, "bad \xFF byte"),
              "WordPress returned HTTP 500 Internal Server Error: bad \xEF\xBF\xBD byte");
}

} // namespace
} // namespace ambrel::wp
