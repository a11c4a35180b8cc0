// Changes to WordPress through redirects: a site that moved within itself or upgrades to https
// gets each change once, with its method and its whole body; a redirect anywhere else is refused
// before anything is sent there.

#include <gtest/gtest.h>

#include <random>

#include "fake_plugin/fake_plugin.hpp"
#include "models/json_text.hpp"
#include "scratch.hpp"
#include "scripted_server.hpp"
#include "support/base64.hpp"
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

constexpr int kRedirects[] = {301, 302, 303, 307, 308};

// An upload larger than one socket buffer: a body that is not sent again shows as a failure.
std::string photo_bytes()
{
    std::mt19937 generator(17);
    std::string bytes(307399, '\0');
    for (char& c : bytes)
        c = static_cast<char>(generator() & 0xFF);
    return bytes;
}

// The attachment that every operation but the upload works on.
fake::Attachment attachment_seven()
{
    fake::Attachment seven;
    seven.id = 7;
    seven.relative_path = "2026/12/seven.jpg";
    seven.bytes = "old";
    return seven;
}

std::unique_ptr<HttpClient> make_client(ClientOptions options = {})
{
    // A body that is not sent fails after two seconds instead of a minute.
    options.stall_window = std::chrono::seconds(2);
    auto client = HttpClient::create(std::move(options));
    EXPECT_TRUE(client) << client.error();
    return client ? std::move(*client) : nullptr;
}

TEST(WriteRedirects, ASiteThatMovedWithinItselfGetsEachChangeOnce)
{
    Scratch scratch;
    const std::string bytes = photo_bytes();
    const auto file = scratch.write("photo.jpg", bytes);
    for (int status : kRedirects) {
        SCOPED_TRACE(status);
        fake::PluginServer server;
        ASSERT_TRUE(server.start());
        server.add(attachment_seven());
        auto client = make_client();
        const fake::Options account;
        // The site as the user typed it lives under "/old"; every request is sent on to the root.
        const std::string site = server.base_url() + "/old";
        for (const auto& op : testing::write_operations(file, 7, account.user, account.password)) {
            SCOPED_TRACE(op.method + " " + op.path);
            fake::Rule moved;
            moved.method = op.method;
            moved.path = "/old" + std::string(kPluginBase) + op.path;
            moved.status = status;
            moved.location = server.plugin_url(op.path);
            moved.body = "<html>moved</html>";
            moved.times = 1;
            server.add_rule(moved);
            server.clear_requests();

            auto done = op.call(*client, site);
            ASSERT_TRUE(done) << done.error();
            auto log = server.requests();
            ASSERT_EQ(log.size(), 2u);
            EXPECT_EQ(log[0].response_status, status);
            EXPECT_EQ(log[1].method, op.method);
            EXPECT_EQ(log[1].path, std::string(kPluginBase) + op.path);
            EXPECT_EQ(log[1].response_status / 100, 2);
            EXPECT_EQ(log[1].header("Authorization"), "Basic " + base64(account.user + ":" + account.password));
            if (op.path == "/media" || op.path.ends_with("/replace")) {
                EXPECT_EQ(log[1].file_bytes, bytes);
            }
            if (op.method == "PATCH") {
                EXPECT_EQ(log[1].body, models::json_text(testing::kMetadata));
            }
        }
        // What is left on the site: the one upload; attachment 7 replaced, edited, trashed,
        // restored and deleted for good.
        auto left = server.attachments();
        ASSERT_EQ(left.size(), 1u);
        EXPECT_NE(left[0].id, 7);
        EXPECT_EQ(left[0].bytes, bytes);
    }
}

// A user typed http:// for a site that sends every request to https on the same host.
TEST(WriteRedirects, AnHttpsUpgradeOfTheSameHostGetsEachChangeOnce)
{
    Scratch scratch;
    TestCertificate certificate(scratch.root() / "localhost.pem");
    const std::string bytes = photo_bytes();
    const auto file = scratch.write("photo.jpg", bytes);
    const std::string item =
        R"({"id":7,"status":"inherit","filename":"photo.jpg","mime_type":"image/jpeg",)"
        R"("url":"https://localhost/uploads/photo.jpg","relative_path":"2026/12/photo.jpg","filesize":3,)"
        R"("hash":null,"modified_at":"2026-12-01T10:00:00","alt_text":"","caption":"","description":"",)"
        R"("width":null,"height":null,"thumbnail_url":null})";
    ScriptedServer secure(
        [&](const SeenRequest& request) {
            if (!request.has_header("Authorization: Basic " + base64("u:p")))
                return ScriptedReply{http_answer("401 Unauthorized", "")};
            if (request.target.ends_with("/permanent-delete"))
                return ScriptedReply{http_answer("200 OK", R"({"deleted":true})")};
            return ScriptedReply{http_answer("200 OK", item)};
        },
        &certificate);
    int status = 0;
    ScriptedServer plain([&](const SeenRequest& request) {
        return ScriptedReply{http_answer(std::to_string(status) + " Moved", "<html>moved</html>",
                                         "Location: https://localhost" + request.target + "\r\n")};
    });
    auto client = make_client(ClientOptions{
        .ca_file = certificate.pem_file().string(),
        .connect_to = {"localhost:80:127.0.0.1:" + std::to_string(plain.port()),
                       "localhost:443:127.0.0.1:" + std::to_string(secure.port())},
    });
    for (int redirect : kRedirects) {
        status = redirect;
        for (const auto& op : testing::write_operations(file, 7)) {
            SCOPED_TRACE(std::to_string(status) + " " + op.method + " " + op.path);
            const std::size_t plain_before = plain.requests().size(), secure_before = secure.requests().size();
            auto done = op.call(*client, "http://localhost");
            ASSERT_TRUE(done) << done.error();
            auto sent = secure.requests();
            ASSERT_EQ(plain.requests().size(), plain_before + 1);
            ASSERT_EQ(sent.size(), secure_before + 1);
            const SeenRequest& upgraded = sent.back();
            EXPECT_EQ(upgraded.method, op.method);
            EXPECT_EQ(upgraded.target, std::string(kPluginBase) + op.path);
            if (op.path == "/media" || op.path.ends_with("/replace")) {
                EXPECT_NE(upgraded.body.find(bytes), std::string::npos);
                EXPECT_EQ(upgraded.body.size(), plain.requests().back().body.size());
            }
            if (op.method == "PATCH") {
                EXPECT_EQ(upgraded.body, models::json_text(testing::kMetadata));
            }
        }
    }
}

TEST(WriteRedirects, AChangeIsNeverSentToAnotherAddress)
{
    Scratch scratch;
    const auto file = scratch.write("photo.jpg", "jpeg bytes");
    fake::PluginServer server, other;  // the same account on both: only the address differs
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(other.start());
    other.add(attachment_seven());
    auto client = make_client();
    const fake::Options account;
    for (int status : kRedirects) {
        for (const auto& op : testing::write_operations(file, 7, account.user, account.password)) {
            SCOPED_TRACE(std::to_string(status) + " " + op.method + " " + op.path);
            server.clear_requests();
            fake::Rule away;
            away.path = std::string(kPluginBase) + op.path;
            away.status = status;
            away.location = other.plugin_url(op.path);
            away.times = 1;
            server.add_rule(away);

            auto done = op.call(*client, server.base_url());
            ASSERT_FALSE(done);
            EXPECT_EQ(done.error(), moved_site_message(server.base_url(), other.base_url()));
            EXPECT_EQ(server.requests().size(), 1u);
        }
    }
    EXPECT_TRUE(other.requests().empty());
    EXPECT_EQ(other.attachment(7)->bytes, "old");
    client.reset();
}

} // namespace
} // namespace ambrel::wp
