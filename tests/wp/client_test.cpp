// Every plugin operation against the fake plugin over a real socket: what is sent, what is
// read, and the exact failure texts.

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "fake_plugin/fake_plugin.hpp"
#include "raw_server.hpp"
#include "scratch.hpp"
#include "support/base64.hpp"
#include "wp/client.hpp"

namespace ambrel::wp {
namespace {

using testing::RawServer;
using testing::Scratch;
using ambrel::test::base64;

std::string random_bytes(std::size_t size)
{
    std::mt19937 generator(7);
    std::string bytes(size, '\0');
    for (char& c : bytes)
        c = static_cast<char>(generator() & 0xFF);
    return bytes;
}

BodySink collect_into(std::string& out)
{
    return [&out](std::string_view chunk) -> Status {
        out.append(chunk);
        return {};
    };
}

class PluginClient : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server.start());
        auto created = HttpClient::create();
        ASSERT_TRUE(created) << created.error();
        client = std::move(*created);
    }

    std::string site() const { return server.base_url(); }
    std::string status_url() const { return server.plugin_url("/status"); }

    fake::PluginServer server;
    std::unique_ptr<HttpClient> client;
    const std::string user = fake::Options{}.user;
    const std::string password = fake::Options{}.password;
};

TEST_F(PluginClient, StatusIsReadWithoutCredentials)
{
    auto status = fetch_status(*client, site() + "//");
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(status->site_name, "Fake Site");
    EXPECT_EQ(status->supports_permanent_delete, true);

    auto log = server.requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].method, "GET");
    EXPECT_EQ(log[0].target, "/wp-json/ambrel/v1/status");
    EXPECT_FALSE(log[0].header("Authorization"));
    EXPECT_EQ(log[0].header("User-Agent"), "Ambrel Companion/0.1.0");
    EXPECT_EQ(log[0].header("Accept"), "*/*");
}

TEST(PluginClientCredentials, SentUpFrontExactlyAsGiven)
{
    fake::Options options;
    options.user = "j\xC3\xB6rg";
    options.password = "p:ss w\xC3\xB6rd";
    fake::PluginServer server(options);
    ASSERT_TRUE(server.start());
    auto client = HttpClient::create();
    ASSERT_TRUE(client);

    auto page = list_media_page(**client, server.base_url(), options.user, options.password, 1, 1, "active");
    ASSERT_TRUE(page) << page.error();
    auto log = server.requests();
    ASSERT_EQ(log.size(), 1u);  // no challenge round trip
    EXPECT_EQ(log[0].header("Authorization"), "Basic " + base64(options.user + ":" + options.password));

    auto refused = list_media_page(**client, server.base_url(), options.user, "wrong", 1, 1, "active");
    EXPECT_EQ(refused.error(),
              "WordPress returned HTTP 401 Unauthorized: "
              R"({"code":"rest_not_logged_in","message":"You are not currently logged in.","data":{"status":401}})");
}

TEST_F(PluginClient, ListsPagesOfEitherStatus)
{
    for (int i = 0; i < 3; ++i)
        server.add("2026/12/a" + std::to_string(i) + ".jpg", "bytes" + std::to_string(i));
    fake::Attachment trashed;
    trashed.relative_path = "2026/11/old.png";
    trashed.bytes = "old";
    trashed.status = "trash";
    server.add(trashed);

    auto first = list_media_page(*client, site(), user, password, 1, 2, "active");
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->items.size(), 2u);
    EXPECT_EQ(first->pagination, (MediaListPagination{1, 2, 3, 2}));
    auto second = list_media_page(*client, site(), user, password, 2, 2, "active");
    ASSERT_TRUE(second) << second.error();
    ASSERT_EQ(second->items.size(), 1u);
    EXPECT_EQ(second->items[0].relative_path, "2026/12/a2.jpg");
    EXPECT_EQ(second->items[0].hash, fake::PluginServer::sha256_text("bytes2"));
    auto trash = list_media_page(*client, site(), user, password, 1, 100, "trash");
    ASSERT_TRUE(trash) << trash.error();
    ASSERT_EQ(trash->items.size(), 1u);
    EXPECT_EQ(trash->items[0].status, "trash");

    EXPECT_EQ(server.requests()[1].target, "/wp-json/ambrel/v1/media?page=2&per_page=2&status=active");
}

TEST_F(PluginClient, AttachmentOperationsReachThePlugin)
{
    auto added = server.add("2026/12/cat.jpg", "meow");
    models::MetadataInput metadata{"Alt \xC3\xA9", "Say \"hi\"", ""};
    auto updated = update_metadata(*client, site(), user, password, added.id, metadata);
    ASSERT_TRUE(updated) << updated.error();
    EXPECT_EQ(updated->alt_text, "Alt \xC3\xA9");
    EXPECT_EQ(updated->caption, "Say \"hi\"");
    auto patch = server.requests().back();
    EXPECT_EQ(patch.method, "PATCH");
    EXPECT_EQ(patch.path, "/wp-json/ambrel/v1/media/" + std::to_string(added.id));
    EXPECT_EQ(patch.body, "{\"alt_text\":\"Alt \xC3\xA9\",\"caption\":\"Say \\\"hi\\\"\",\"description\":\"\"}");
    EXPECT_EQ(patch.header("Content-Type"), "application/json");

    auto trashed = trash_media(*client, site(), user, password, added.id);
    ASSERT_TRUE(trashed) << trashed.error();
    EXPECT_EQ(trashed->status, "trash");
    EXPECT_EQ(server.requests().back().method, "DELETE");

    auto restored = restore_media(*client, site(), user, password, added.id);
    ASSERT_TRUE(restored) << restored.error();
    EXPECT_EQ(restored->status, "inherit");
    EXPECT_EQ(server.attachment(added.id)->status, "inherit");

    auto bytes = download_file(*client, site(), user, password, added.id);
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_EQ(*bytes, "meow");

    auto deleted = permanently_delete_media(*client, site(), user, password, added.id);
    ASSERT_TRUE(deleted) << deleted.error();
    EXPECT_TRUE(deleted->deleted);
    EXPECT_FALSE(server.attachment(added.id));
    EXPECT_EQ(server.requests().back().target,
              "/wp-json/ambrel/v1/media/" + std::to_string(added.id) + "/permanent-delete");

    for (const auto& request : server.requests())
        EXPECT_EQ(request.header("Authorization"), "Basic " + base64(user + ":" + password)) << request.target;
}

TEST_F(PluginClient, UploadAndReplaceSendTheWholeFile)
{
    Scratch scratch;
    const std::string big = random_bytes(3 * 1024 * 1024 + 17);
    auto uploaded = upload_file(*client, site(), user, password, scratch.write("photo.JPG", big));
    ASSERT_TRUE(uploaded) << uploaded.error();
    EXPECT_EQ(uploaded->relative_path, "2026/12/photo.JPG");
    EXPECT_EQ(uploaded->hash, fake::PluginServer::sha256_text(big));
    EXPECT_EQ(server.attachment(uploaded->id)->bytes, big);
    auto post = server.requests().back();
    EXPECT_EQ(post.file_name, "photo.JPG");
    EXPECT_EQ(post.file_content_type, "image/jpeg");

    auto replaced = replace_file(*client, site(), user, password, uploaded->id,
                                 scratch.write("ambrel-replacement-1.png", "new bytes"));
    ASSERT_TRUE(replaced) << replaced.error();
    EXPECT_EQ(replaced->id, uploaded->id);
    EXPECT_EQ(replaced->hash, fake::PluginServer::sha256_text("new bytes"));
    EXPECT_EQ(server.requests().back().path,
              "/wp-json/ambrel/v1/media/" + std::to_string(uploaded->id) + "/replace");
}

TEST_F(PluginClient, AnUnreadableFileSendsNothing)
{
    Scratch scratch;
    EXPECT_EQ(upload_file(*client, site(), user, password, scratch.root() / "gone.jpg").error(),
              "No such file or directory (os error 2)");
    EXPECT_EQ(replace_file(*client, site(), user, password, 5, scratch.root()).error(),
              "Is a directory (os error 21)");
    // Even with an address that could not be fetched, the file is the first failure.
    EXPECT_EQ(upload_file(*client, "file:///x", user, password, scratch.root()).error(),
              "Is a directory (os error 21)");
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(PluginClient, FailedAnswersAreShapedWithTheStandardPhrase)
{
    const std::string e_acute = "\xC3\xA9";
    std::string accents;
    for (int i = 0; i < 400; ++i)
        accents += e_acute;
    std::string kept;  // "<html>x" is 7 bytes; 246 two-byte characters fill 499, the next straddles 500
    for (int i = 0; i < 246; ++i)
        kept += e_acute;
    struct Case { int status; std::string reason; std::string body; std::string expected; };
    const Case cases[] = {
        {401, "", "", "WordPress returned HTTP 401 Unauthorized: "},
        {520, "Origin Error", "oops", "WordPress returned HTTP 520 <unknown status code>: oops"},
        {404, "Gone Fishing", "x", "WordPress returned HTTP 404 Not Found: x"},
        {503, "", "\n  <html>x" + accents + "</html>\n", "WordPress returned HTTP 503 Service Unavailable: <html>x" + kept + "..."},
        {300, "", "pick one", "WordPress returned HTTP 300 Multiple Choices: pick one"},
        {500, "", " \r\n\t ", "WordPress returned HTTP 500 Internal Server Error: "},
    };
    for (const auto& c : cases) {
        server.clear_rules();
        fake::Rule rule;
        rule.path = "/wp-json/ambrel/v1/status";
        rule.status = c.status;
        rule.reason = c.reason;
        rule.body = c.body;
        server.add_rule(rule);
        auto status = fetch_status(*client, site());
        ASSERT_FALSE(status) << c.status;
        EXPECT_EQ(status.error(), c.expected);
    }
}

TEST_F(PluginClient, BodiesThatAreNotTheRecordNameTheAddress)
{
    const std::string valid_status = R"({"site_name":"S","site_url":"u","plugin_version":"1","wordpress_version":"6",)"
                                     R"("max_upload_size":1,"supports_replace":true,"supports_delete":true})";
    for (std::string body : {std::string(), std::string("<html><body>Hi</body></html>"), valid_status + " {}",
                             valid_status.substr(0, 40)}) {
        server.clear_rules();
        fake::Rule rule;
        rule.path = "/wp-json/ambrel/v1/status";
        rule.status = 200;
        rule.body = body;
        rule.content_type = "application/json";
        server.add_rule(rule);
        EXPECT_EQ(fetch_status(*client, site()).error(),
                  "error decoding response body for url (" + status_url() + ")") << body;
    }

    auto added = server.add("2026/12/x.jpg", "x");
    fake::Rule not_deleted;
    not_deleted.path = "/wp-json/ambrel/v1/media/" + std::to_string(added.id) + "/permanent-delete";
    not_deleted.status = 200;
    not_deleted.body = R"({"deleted":"yes"})";
    server.add_rule(not_deleted);
    EXPECT_EQ(permanently_delete_media(*client, site(), user, password, added.id).error(),
              "error decoding response body for url (" + server.plugin_url(not_deleted.path.substr(18)) + ")");
}

TEST_F(PluginClient, DownloadOfAMissingAttachmentIsAStatusFailure)
{
    auto bytes = download_file(*client, site(), user, password, 999);
    EXPECT_EQ(bytes.error(), "WordPress returned HTTP 404 Not Found: "
                             R"({"code":"rest_post_invalid_id","message":"Invalid attachment ID.","data":{"status":404}})");
}

TEST_F(PluginClient, DownloadsStreamIntoTheSink)
{
    const std::string big = random_bytes(2 * 1024 * 1024);
    auto added = server.add("2026/12/movie.mp4", big);

    std::string received;
    int chunks = 0;
    auto streamed = download_file_to(*client, site(), user, password, added.id,
                                     [&](std::string_view chunk) -> Status {
                                         ++chunks;
                                         received.append(chunk);
                                         return {};
                                     });
    ASSERT_TRUE(streamed) << streamed.error();
    EXPECT_EQ(received, big);
    EXPECT_GT(chunks, 1);

    // The sink's own failure stops the transfer and is the answer.
    auto stopped = download_file_to(*client, site(), user, password, added.id,
                                    [](std::string_view) -> Status { return fail("No space left on device (os error 28)"); });
    EXPECT_EQ(stopped.error(), "No space left on device (os error 28)");

    // A plain media URL: no credentials, the body streamed, another status left unread.
    std::string plain;
    auto answer = fetch_url(*client, site() + "/uploads/2026/12/movie.mp4?amrl_v=replace", collect_into(plain));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(plain, big);
    EXPECT_FALSE(server.requests().back().header("Authorization"));

    std::string untouched;
    auto missing = fetch_url(*client, site() + "/uploads/2026/12/none.mp4", collect_into(untouched));
    ASSERT_TRUE(missing) << missing.error();
    EXPECT_EQ(missing->status, 404);
    EXPECT_TRUE(untouched.empty());
    EXPECT_TRUE(missing->body.empty());
    EXPECT_EQ(status_text(missing->status), "404 Not Found");
}

TEST_F(PluginClient, SameOriginRedirectKeepsCredentials)
{
    server.add("2026/12/a.jpg", "a");
    fake::Rule moved;
    moved.path = "/wp-json/ambrel/v1/media";
    moved.status = 307;
    moved.location = site() + "/blog/wp-json/ambrel/v1/media?page=1&per_page=100&status=active";
    moved.times = 1;
    server.add_rule(moved);
    fake::Rule blog;  // the new place answers like the plugin
    blog.path = "/blog/wp-json/ambrel/v1/media";
    blog.status = 200;
    blog.content_type = "application/json";
    blog.body = R"({"items":[],"pagination":{"page":1,"per_page":100,"total":0,"total_pages":0}})";
    server.add_rule(blog);

    auto page = list_media_page(*client, site(), user, password, 1, 100, "active");
    ASSERT_TRUE(page) << page.error();
    auto log = server.requests();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[1].path, "/blog/wp-json/ambrel/v1/media");
    EXPECT_EQ(log[1].header("Authorization"), "Basic " + base64(user + ":" + password));
}

std::string moved_text(const std::string& site, const std::string& address)
{
    return site + " redirected to " + address + "; your password is not sent to another address. Connect the site at " +
           address + ".";
}

// The credentials stay behind, so the other origin refuses the request: the text names where
// the site moved instead of blaming the password.
TEST_F(PluginClient, CredentialsNeverFollowARedirectToAnotherHostOrPort)
{
    fake::PluginServer other;  // same credentials: only the origin differs
    ASSERT_TRUE(other.start());
    const std::string query = "/media?page=1&per_page=100&status=active";
    const std::string localhost = "http://localhost:" + std::to_string(server.port());
    const std::pair<std::string, std::string> targets[] = {
        {other.plugin_url(query), other.base_url()},                 // another port
        {localhost + "/wp-json/ambrel/v1" + query, localhost},     // another host
    };
    for (const auto& [target, address] : targets) {
        server.clear_rules();
        server.clear_requests();
        other.clear_requests();
        fake::Rule away;
        away.path = "/wp-json/ambrel/v1/media";
        away.status = 302;
        away.location = target;
        away.times = 1;
        server.add_rule(away);

        auto page = list_media_page(*client, site(), user, password, 1, 100, "active");
        ASSERT_FALSE(page) << target;
        EXPECT_EQ(page.error(), moved_text(site(), address));
        auto followed = server.requests().size() == 2 ? server.requests()[1] : other.requests().at(0);
        EXPECT_EQ(followed.target, "/wp-json/ambrel/v1" + query) << target;
        EXPECT_EQ(followed.response_status, 401) << target;
        EXPECT_FALSE(followed.header("Authorization")) << target;
    }
    client.reset();  // its idle connections to `other` close before `other` stops
}

// A download sent on to another port: a refusal there (401 or 403) names the new address; any
// other failure there is WordPress's answer as it stands.
TEST_F(PluginClient, ADownloadRefusedAtAnotherOriginNamesTheNewAddress)
{
    fake::PluginServer other;
    ASSERT_TRUE(other.start());
    other.add(fake::Attachment{.id = 7, .relative_path = "2026/12/a.jpg", .bytes = "a"});
    const std::string file = "/wp-json/ambrel/v1/media/7/file";
    server.add_rule({.path = "/blog" + file, .status = 301, .location = other.plugin_url("/media/7/file")});
    struct Case {
        int status;  // what the other origin answers; 0: its own refusal of a request without credentials
        std::string message;
    };
    const Case cases[] = {
        {0, moved_text(site() + "/blog", other.base_url())},
        {403, moved_text(site() + "/blog", other.base_url())},
        {404, "WordPress returned HTTP 404 Not Found: gone"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        other.clear_rules();
        other.clear_requests();
        if (c.status != 0)
            other.add_rule({.path = file, .status = c.status, .body = "gone"});
        auto bytes = download_file(*client, site() + "/blog", user, password, 7);
        ASSERT_FALSE(bytes);
        EXPECT_EQ(bytes.error(), c.message);
        ASSERT_EQ(other.requests().size(), 1u);
        EXPECT_FALSE(other.requests()[0].header("Authorization"));
    }
    client.reset();
}

TEST_F(PluginClient, OnlyHttpAndHttpsAreFetched)
{
    EXPECT_EQ(fetch_status(*client, "file:///etc").error(),
              "builder error for url (file:///etc/wp-json/ambrel/v1/status)");
    EXPECT_EQ(fetch_status(*client, "ftp://127.0.0.1").error(),
              "builder error for url (ftp://127.0.0.1/wp-json/ambrel/v1/status)");
    EXPECT_EQ(fetch_status(*client, "not a url").error(), "builder error");
    std::string read;
    EXPECT_EQ(fetch_url(*client, "file:///etc/passwd", collect_into(read)).error(),
              "builder error for url (file:///etc/passwd)");
    EXPECT_TRUE(read.empty());

    // A redirect to a local file is not followed.
    fake::Rule to_file;
    to_file.path = "/uploads/2026/12/x.jpg";
    to_file.status = 302;
    to_file.location = "file:///etc/passwd";
    server.add_rule(to_file);
    auto redirected = fetch_url(*client, site() + "/uploads/2026/12/x.jpg", collect_into(read));
    ASSERT_FALSE(redirected);
    EXPECT_TRUE(redirected.error().starts_with("error following redirect for url (")) << redirected.error();
    EXPECT_TRUE(read.empty());
}

TEST_F(PluginClient, FollowsAtMostTenRedirects)
{
    auto chain = [&](int hops) {
        server.clear_rules();
        for (int i = 0; i < hops; ++i) {
            fake::Rule hop;
            hop.path = "/hop/" + std::to_string(i);
            hop.status = 302;
            hop.location = "/hop/" + std::to_string(i + 1);
            server.add_rule(hop);
        }
        fake::Rule end;
        end.path = "/hop/" + std::to_string(hops);
        end.status = 200;
        end.body = "arrived";
        server.add_rule(end);
    };
    std::string body;
    chain(10);
    auto ten = fetch_url(*client, site() + "/hop/0", collect_into(body));
    ASSERT_TRUE(ten) << ten.error();
    EXPECT_EQ(body, "arrived");
    EXPECT_EQ(ten->url, site() + "/hop/10");

    chain(11);
    auto eleven = fetch_url(*client, site() + "/hop/0", collect_into(body));
    ASSERT_FALSE(eleven);
    EXPECT_TRUE(eleven.error().starts_with("error following redirect for url (")) << eleven.error();
}

TEST_F(PluginClient, DecodeFailureNamesTheAddressThatAnswered)
{
    fake::Rule moved;
    moved.path = "/wp-json/ambrel/v1/status";
    moved.status = 301;
    moved.location = "/moved";
    server.add_rule(moved);
    fake::Rule garbage;
    garbage.path = "/moved";
    garbage.status = 200;
    garbage.body = "not json";
    server.add_rule(garbage);
    EXPECT_EQ(fetch_status(*client, site()).error(), "error decoding response body for url (" + site() + "/moved)");
}

TEST_F(PluginClient, UnreachableServerIsASendFailure)
{
    int port = 0;
    {
        fake::PluginServer gone;
        ASSERT_TRUE(gone.start());
        port = gone.port();
    }
    const std::string url = "http://127.0.0.1:" + std::to_string(port);
    EXPECT_EQ(fetch_status(*client, url).error(),
              "error sending request for url (" + url + "/wp-json/ambrel/v1/status)");
}

TEST_F(PluginClient, OneClientServesManyThreadsAndReusesConnections)
{
    for (int i = 0; i < 5; ++i)
        server.add("2026/12/p" + std::to_string(i) + ".jpg", std::string(1000, 'p'));
    std::atomic<int> failures = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 20; ++i) {
                auto page = list_media_page(*client, site(), user, password, 1, 100, "active");
                if (!page || page->items.size() != 5)
                    ++failures;
            }
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(failures, 0);

    server.clear_requests();
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(fetch_status(*client, site()));
    auto log = server.requests();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[1].remote_port, log[0].remote_port);
    EXPECT_EQ(log[2].remote_port, log[0].remote_port);
}

TEST(MultipartOnTheWire, ExactBytesOfTheForm)
{
    Scratch scratch;
    const std::string bytes = std::string("\0\r\n--not-a-boundary\r\n", 22) + "tail";
    const std::string name = "we\"ird\\na\r\nme.JPG";
    auto path = scratch.write(name, bytes);
    const std::string item = R"({"id":5,"status":"inherit","filename":"f","mime_type":"image/jpeg","url":"u",)"
                             R"("relative_path":"2026/12/f","modified_at":"m","alt_text":"","caption":"","description":""})";
    auto client = HttpClient::create();
    ASSERT_TRUE(client);

    std::string boundaries[2];
    for (auto& boundary : boundaries) {
        RawServer raw("HTTP/1.1 201 Created\r\nContent-Type: application/json\r\nConnection: close\r\n"
                      "Content-Length: " + std::to_string(item.size()) + "\r\n\r\n" + item);
        auto uploaded = upload_file(**client, raw.url(), "u", "p", path);
        ASSERT_TRUE(uploaded) << uploaded.error();
        EXPECT_EQ(uploaded->id, 5);

        const std::string& head = raw.head();
        EXPECT_TRUE(head.starts_with("POST /wp-json/ambrel/v1/media HTTP/1.1\r\n")) << head;
        EXPECT_NE(head.find("\r\nAuthorization: Basic " + base64("u:p") + "\r\n"), std::string::npos) << head;
        EXPECT_EQ(head.find("Expect:"), std::string::npos) << head;
        const std::string marker = "Content-Type: multipart/form-data; boundary=";
        auto at = head.find(marker);
        ASSERT_NE(at, std::string::npos) << head;
        boundary = head.substr(at + marker.size(), head.find("\r\n", at) - at - marker.size());
        EXPECT_EQ(raw.body(), "--" + boundary + "\r\n"
                              "Content-Disposition: form-data; name=\"file\"; filename=\"we\\\"ird\\\\na%0D%0Ame.JPG\"\r\n"
                              "Content-Type: image/jpeg\r\n"
                              "\r\n" + bytes + "\r\n"
                              "--" + boundary + "--\r\n");
        EXPECT_NE(head.find("Content-Length: " + std::to_string(raw.body().size()) + "\r\n"), std::string::npos);
    }
    EXPECT_NE(boundaries[0], boundaries[1]);
}

} // namespace
} // namespace ambrel::wp

namespace ambrel::wp {
namespace {

TEST(NormalizeUrl, ReadsAddressesLikeTheUrlStandard)
{
    struct Case { std::string in; std::string out; };
    const Case cases[] = {
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080/"},
        {"HTTP://Example.COM:80/a b/\xC3\xBC?q=<x>", "http://example.com/a%20b/%C3%BC?q=%3Cx%3E"},
        {"  https://example.com/w\tp\n/status ", "https://example.com/wp/status"},
        {"https://example.com:443/x", "https://example.com/x"},
        {"https://example.com/it's/{a}`?q='x'&b={y}`#f`{'", "https://example.com/it's/%7Ba%7D%60?q=%27x%27&b={y}`#f%60{'"},
        // Escapes in the host are decoded once.
        {"https://Ex%41mple.com/x", "https://example.com/x"},
        {"https://ex%2541mple.com/x", ""},
        {"https://ex%252541mple.com/", ""},
        {"https://a%2525b.com/", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        auto url = normalize_url(c.in);
        if (c.out.empty()) {
            EXPECT_EQ(url ? "accepted as " + *url : url.error(), "builder error");
            continue;
        }
        ASSERT_TRUE(url) << url.error();
        EXPECT_EQ(*url, c.out);
        EXPECT_EQ(normalize_url(*url), *url); // a normalised address stays as it is
    }
    EXPECT_EQ(normalize_url("example.com/wp-json").error(), "builder error");
    EXPECT_EQ(normalize_url("http://exa mple.com/").error(), "builder error");
    EXPECT_EQ(normalize_url("gopher://example.com/x").error(), "builder error for url (gopher://example.com/x)");
}

TEST(BrokenAnswers, TransportFailuresUseTheClientPhrases)
{
    auto client = HttpClient::create();
    ASSERT_TRUE(client);
    struct Case { std::string answer; std::string phrase; };
    const Case cases[] = {
        {"", "error sending request"},                                                    // closed, no head
        {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort", "request or response body error"},
        {"HTTP/1.1 302 Found\r\nLocation: gopher://x/\r\nContent-Length: 0\r\n\r\n", "error following redirect"},
    };
    for (const auto& c : cases) {
        RawServer raw(c.answer);
        auto status = fetch_status(**client, raw.url());
        ASSERT_FALSE(status) << c.phrase;
        EXPECT_TRUE(status.error().starts_with(c.phrase + " for url (")) << status.error();
    }
    // An error body that breaks off counts as empty; the status still speaks.
    RawServer cut("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 100\r\n\r\npartial");
    EXPECT_EQ(fetch_status(**client, cut.url()).error(), "WordPress returned HTTP 500 Internal Server Error: ");
}

} // namespace
} // namespace ambrel::wp
