// The transport under connections that go wrong: a kept connection the server closes, a server
// that stops talking, an answer too large to take, and credentials across an https upgrade.

#include <gtest/gtest.h>

#include <chrono>

#include "scratch.hpp"
#include "scripted_server.hpp"
#include "support/base64.hpp"
#include "wp/client.hpp"

namespace ambrel::wp {
namespace {

using ambrel::test::base64;
using testing::http_answer;
using testing::Scratch;
using testing::ScriptedReply;
using testing::ScriptedServer;
using testing::SeenRequest;
using testing::TestCertificate;
using Then = ScriptedReply::Then;

const std::string kStatusBody =
    R"({"site_name":"S","site_url":"u","plugin_version":"1","wordpress_version":"6",)"
    R"("max_upload_size":1,"supports_replace":true,"supports_delete":true})";
const std::string kEmptyPage = R"({"items":[],"pagination":{"page":1,"per_page":100,"total":0,"total_pages":0}})";

template <class T>
Status outcome(const Result<T>& result)
{
    if (!result)
        return fail(result.error());
    return {};
}

std::unique_ptr<HttpClient> make_client(ClientOptions options = {})
{
    auto client = HttpClient::create(std::move(options));
    EXPECT_TRUE(client) << client.error();
    return client ? std::move(*client) : nullptr;
}

// A kept connection that the server closes on the next request without a word: curl would
// send that request again on a new connection. A change to WordPress must reach it once.
TEST(Transport, AChangeIsSentOnceWhenAKeptConnectionCloses)
{
    Scratch scratch;
    const auto file = scratch.write("photo.jpg", "jpeg bytes");
    using Operation = std::function<Status(HttpClient&, const std::string&)>;
    struct Case {
        std::string method;
        std::string target;
        Operation call;
    };
    const Case cases[] = {
        {"POST", "/wp-json/ambrel/v1/media",
         [&](HttpClient& c, const std::string& site) -> Status {
             return outcome(upload_file(c, site, "u", "p", file));
         }},
        {"POST", "/wp-json/ambrel/v1/media/7/replace",
         [&](HttpClient& c, const std::string& site) -> Status {
             return outcome(replace_file(c, site, "u", "p", 7, file));
         }},
        {"PATCH", "/wp-json/ambrel/v1/media/7",
         [](HttpClient& c, const std::string& site) -> Status {
             return outcome(update_metadata(c, site, "u", "p", 7, {"a", "c", "d"}));
         }},
        {"DELETE", "/wp-json/ambrel/v1/media/7",
         [](HttpClient& c, const std::string& site) -> Status {
             return outcome(trash_media(c, site, "u", "p", 7));
         }},
        {"POST", "/wp-json/ambrel/v1/media/7/permanent-delete",
         [](HttpClient& c, const std::string& site) -> Status {
             return outcome(permanently_delete_media(c, site, "u", "p", 7));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        ScriptedServer server([](const SeenRequest& request) {
            if (request.target == "/wp-json/ambrel/v1/status")
                return ScriptedReply{http_answer("200 OK", kStatusBody)};
            return ScriptedReply{"", Then::close};  // the answer is lost
        });
        auto client = make_client();
        ASSERT_TRUE(fetch_status(*client, server.url()));  // leaves a kept connection behind
        auto done = c.call(*client, server.url());
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error(), "error sending request for url (" + server.url() + c.target + ")");
        client.reset();
        int sent = 0;
        for (const auto& request : server.requests())
            sent += request.target == c.target;
        EXPECT_EQ(sent, 1);
        EXPECT_EQ(server.requests().size(), 2u);
    }
}

TEST(Transport, AStalledConnectionFailsAfterTheWindow)
{
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 500\r\n\r\n";
    struct Case {
        const char* name;
        std::string sent_before_silence;
    };
    const Case cases[] = {
        {"no answer at all", ""},
        {"the head and part of the body", head + R"({"items":[)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server([&](const SeenRequest&) { return ScriptedReply{c.sent_before_silence, Then::stall}; });
        auto client = make_client(ClientOptions{.stall_window = std::chrono::seconds(1)});
        const auto started = std::chrono::steady_clock::now();
        auto page = list_media_page(*client, server.url(), "u", "p", 1, 100, "active");
        const auto waited = std::chrono::steady_clock::now() - started;
        ASSERT_FALSE(page);
        EXPECT_EQ(page.error(), "connection stalled (less than 1 byte a second for 1 second) for url (" +
                                    server.url() + "/wp-json/ambrel/v1/media?page=1&per_page=100&status=active)");
        EXPECT_LT(waited, std::chrono::seconds(30));  // ended by the window, not by the server
    }
}

TEST(Transport, ARecordAnswerBeyond64MegabytesIsRefused)
{
    // A listing page whose body would hold 64 MiB and one byte.
    const std::size_t size = (64u << 20) + 1;
    ScriptedServer server([&](const SeenRequest&) {
        std::string body = R"({"items":[],"pagination":{"page":1,"per_page":100,"total":0,"total_pages":0}})";
        body.resize(size, ' ');
        return ScriptedReply{http_answer("200 OK", body)};
    });
    auto client = make_client();
    auto page = list_media_page(*client, server.url(), "u", "p", 1, 100, "active");
    ASSERT_FALSE(page);
    EXPECT_EQ(page.error(), "WordPress sent an answer larger than 64 MB for url (" + server.url() +
                                "/wp-json/ambrel/v1/media?page=1&per_page=100&status=active)");
}

TEST(Transport, WhichRedirectsTakeTheCredentials)
{
    struct Case {
        const char* from;
        const char* to;
        bool keeps;
    };
    const Case cases[] = {
        {"http://example.com/a", "http://example.com/b", true},
        {"https://example.com:8443/a", "https://example.com:8443/b", true},
        {"http://example.com/a", "https://example.com/b", true},        // the site forces https
        {"http://example.com:80/a", "https://example.com:443/b", true},
        {"http://example.com/a", "https://EXAMPLE.com/b", true},
        {"https://example.com/a", "http://example.com/b", false},       // a downgrade
        {"http://example.com:8080/a", "https://example.com/b", false},  // not the default ports
        {"http://example.com/a", "https://example.com:8443/b", false},
        {"http://example.com/a", "https://www.example.com/b", false},   // another host
        {"http://example.com/a", "http://example.com:8080/b", false},
        {"https://example.com/a", "https://other.example/b", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(credentials_follow_redirect(c.from, c.to), c.keeps) << c.from << " -> " << c.to;
}

// A user typed http:// for a site that sends every request to https. The upgraded request
// carries the credentials, and a later hop to another host does not get them back.
TEST(Transport, AnHttpsUpgradeOnTheSameHostKeepsTheCredentials)
{
    Scratch scratch;
    TestCertificate certificate(scratch.root() / "localhost.pem");
    const std::string query = "/wp-json/ambrel/v1/media?page=1&per_page=100&status=active";
    ScriptedServer secure(
        [&](const SeenRequest& request) {
            if (request.target.starts_with("/elsewhere"))
                return ScriptedReply{http_answer("200 OK", kEmptyPage)};
            if (!request.has_header("Authorization: Basic " + base64("u:p")))
                return ScriptedReply{http_answer("401 Unauthorized", "")};
            if (request.target.starts_with("/away"))  // on to another host
                return ScriptedReply{http_answer("302 Found", "", "Location: https://other.test/elsewhere\r\n")};
            return ScriptedReply{http_answer("200 OK", kEmptyPage)};
        },
        &certificate);
    ScriptedServer plain([&](const SeenRequest& request) {
        return ScriptedReply{http_answer("301 Moved Permanently", "", "Location: https://localhost" + request.target + "\r\n")};
    });
    auto client = make_client(ClientOptions{
        .ca_file = certificate.pem_file().string(),
        .connect_to = {"localhost:80:127.0.0.1:" + std::to_string(plain.port()),
                       "localhost:443:127.0.0.1:" + std::to_string(secure.port()),
                       "other.test:443:127.0.0.1:" + std::to_string(secure.port())},
    });

    auto page = list_media_page(*client, "http://localhost", "u", "p", 1, 100, "active");
    ASSERT_TRUE(page) << page.error();
    auto upgraded = secure.requests();
    ASSERT_EQ(upgraded.size(), 1u);
    EXPECT_EQ(upgraded[0].target, query);
    EXPECT_TRUE(upgraded[0].has_header("Authorization: Basic " + base64("u:p")));

    // https://localhost -> https://other.test: another host, so the last hop goes without them.
    auto away = list_media_page(*client, "http://localhost/away", "u", "p", 1, 100, "active");
    ASSERT_TRUE(away) << away.error();
    auto log = secure.requests();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[2].target, "/elsewhere");
    EXPECT_EQ(log[2].head.find("Authorization"), std::string::npos);
}

} // namespace
} // namespace ambrel::wp
