// The transport under connections that go wrong: a kept connection the server closes, a server
// that stops talking or takes its time, answers too large to take, and credentials across an
// https upgrade.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "fake_plugin/fake_plugin.hpp"
#include "scratch.hpp"
#include "scripted_server.hpp"
#include "support/base64.hpp"
#include "wp/client.hpp"
#include "write_operations.hpp"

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
    for (const auto& c : testing::write_operations(file, 7)) {
        const std::string target = std::string(kPluginBase) + c.path;
        SCOPED_TRACE(c.method + " " + target);
        ScriptedServer server([](const SeenRequest& request) {
            if (request.target == "/wp-json/ambrel/v1/status")
                return ScriptedReply{http_answer("200 OK", kStatusBody)};
            return ScriptedReply{"", Then::close};  // the answer is lost
        });
        auto client = make_client();
        ASSERT_TRUE(fetch_status(*client, server.url()));  // leaves a kept connection behind
        auto done = c.call(*client, server.url());
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error(), "error sending request for url (" + server.url() + target + ")");
        client.reset();
        int sent = 0;
        for (const auto& request : server.requests())
            sent += request.target == target;
        EXPECT_EQ(sent, 1);
        EXPECT_EQ(server.requests().size(), 2u);
    }
}

const std::string kListing = "/wp-json/ambrel/v1/media?page=1&per_page=100&status=active";

// While bytes are due, a peer that goes silent ends the request after the stall window: in the
// middle of an answer, and in the middle of the request's own body.
TEST(Transport, APeerSilentWhileBytesAreDueFailsAfterTheStallWindow)
{
    Scratch scratch;
    // Larger than what the sockets between client and server can hold.
    const auto large = scratch.write("large.jpg", "");
    std::filesystem::resize_file(large, 48u << 20);
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 500\r\n\r\n";
    struct Case {
        const char* name;
        std::string sent_before_silence;
        std::size_t body_read;  // how much of the request body the server reads
        std::string target;
    };
    const Case cases[] = {
        {"the answer's head and part of its body", head + R"({"items":[)", SIZE_MAX, kListing},
        {"the request's body read part-way", "", 64 * 1024, "/wp-json/ambrel/v1/media"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server([&](const SeenRequest&) { return ScriptedReply{c.sent_before_silence, Then::stall}; });
        server.stop_reading_after(c.body_read);
        auto client = make_client(ClientOptions{.stall_window = std::chrono::seconds(1),
                                                .answer_wait = std::chrono::seconds(60)});
        const auto done = c.target == kListing ? testing::outcome(list_media_page(*client, server.url(), "u", "p", 1, 100, "active"))
                                               : testing::outcome(upload_file(*client, server.url(), "u", "p", large));
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error(), "connection stalled (less than 1 byte a second for 1 second) for url (" +
                                    server.url() + c.target + ")");
        ASSERT_EQ(server.requests().size(), 1u);
    }
}

// Once the request is sent WordPress may work for longer than the stall window (thumbnails of
// a large image on a slow host); only the answer wait limits that.
TEST(Transport, AnAnswerMayTakeLongerThanTheStallWindow)
{
    Scratch scratch;
    const auto file = scratch.write("photo.jpg", std::string(200000, 'j'));
    fake::PluginServer plugin;
    ASSERT_TRUE(plugin.start());
    plugin.set_before_answer([](const fake::RecordedRequest& request) {
        if (request.method == "POST")
            std::this_thread::sleep_for(std::chrono::seconds(3));
    });
    const fake::Options account;
    auto client = make_client(ClientOptions{.stall_window = std::chrono::seconds(1)});
    auto uploaded = upload_file(*client, plugin.base_url(), account.user, account.password, file);
    ASSERT_TRUE(uploaded) << uploaded.error();
    ASSERT_EQ(plugin.attachments().size(), 1u);
    EXPECT_EQ(plugin.attachments()[0].id, uploaded->id);

    // A server that takes the whole request and never answers: the answer wait ends it.
    ScriptedServer silent([](const SeenRequest&) { return ScriptedReply{"", Then::stall}; });
    client = make_client(ClientOptions{.stall_window = std::chrono::seconds(1),
                                       .answer_wait = std::chrono::seconds(3)});
    auto unanswered = upload_file(*client, silent.url(), "u", "p", file);
    ASSERT_FALSE(unanswered);
    EXPECT_EQ(unanswered.error(), "WordPress did not answer in time (no answer 3 seconds after the request was sent) for url (" +
                                      silent.url() + "/wp-json/ambrel/v1/media)");
    ASSERT_EQ(silent.requests().size(), 1u);
    EXPECT_NE(silent.requests()[0].body.find(std::string(200000, 'j')), std::string::npos);
}

// The peak resident memory of this process since it was last reset, in bytes.
std::uint64_t peak_resident_bytes()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmHWM:"))
            return std::stoull(line.substr(6)) * 1024;
    return UINT64_MAX;
}

// A failed answer is read only as far as its message needs, and a redirect's body not at all:
// a gigabyte behind a 500, a 302 or a 404 leaves the memory where it was.
TEST(Transport, AGigabyteBehindAFailedAnswerIsNotRead)
{
    constexpr std::uint64_t kGigabyte = 1ull << 30;
    ScriptedServer server([&](const SeenRequest& request) {
        if (request.target == "/elsewhere")
            return ScriptedReply{http_answer("200 OK", kEmptyPage)};
        std::string status = request.target == kListing ? "500 Internal Server Error"
                             : request.target.ends_with("/file") ? "404 Not Found"
                                                                 : "302 Found\r\nLocation: /elsewhere";
        return ScriptedReply{"HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(kGigabyte) + "\r\n\r\n",
                             Then::close, kGigabyte};
    });
    auto client = make_client();
    // The high-water mark starts again from what the process holds now.
    std::ofstream("/proc/self/clear_refs") << "5";
    const std::string excerpt = std::string(500, 'x') + "...";

    auto listing = list_media_page(*client, server.url(), "u", "p", 1, 100, "active");
    ASSERT_FALSE(listing);
    EXPECT_EQ(listing.error(), "WordPress returned HTTP 500 Internal Server Error: " + excerpt);

    auto download = download_file(*client, server.url(), "u", "p", 7);
    ASSERT_FALSE(download);
    EXPECT_EQ(download.error(), "WordPress returned HTTP 404 Not Found: " + excerpt);

    std::string read;
    auto moved = fetch_url(*client, server.url() + "/moved", [&](std::string_view chunk) -> Status {
        read.append(chunk);
        return {};
    });
    ASSERT_TRUE(moved) << moved.error();
    EXPECT_EQ(moved->url, server.url() + "/elsewhere");
    EXPECT_EQ(read, kEmptyPage);

    // What the server got out of its three gigabytes: no more than the sockets hold.
    EXPECT_LT(server.bytes_sent(), 3u * (64u << 20));
    EXPECT_LT(peak_resident_bytes(), 100u << 20);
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
