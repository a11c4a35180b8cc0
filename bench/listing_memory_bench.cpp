// Benchmark of the memory one media-list page costs: a listing page of about 10 MB (written to
// this benchmark's own scratch folder, served from 127.0.0.1) read by `wp::list_media_page`.
// Figures, never pass/fail.
//
// Each reading runs in a child process of its own (this program again, with a subcommand), so
// its peak resident memory is its own. Printed beside it, from the same run and the same page:
//   - a child that only starts and builds the client (what every child costs before the page);
//   - the same page fetched whole into memory and not read (the floor: the page itself);
//   - the same page fetched and read into a JSON document tree (the usual way to read it).
// The figure that counts is the growth over the idle child, as a multiple of the page size
// (goal: at most 5 times the page).
//
// Usage: bench_listing_memory [--mb N]   (the page's size in megabytes, 10 by default)

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "bench_child.hpp"
#include "wp/client.hpp"

namespace fs = std::filesystem;
using namespace ambrel;

namespace {

// One attachment as a plugin lists it, about 800 bytes of JSON.
std::string item_json(std::size_t index)
{
    const std::string n = std::to_string(index);
    const std::string path = "2026/12/holiday-photo-from-the-beach-number-" + n + ".jpg";
    std::string hash = "sha256:";
    for (std::size_t i = 0; i < 64; ++i)
        hash += "0123456789abcdef"[(index * 7 + i * 13) % 16];
    return R"({"id":)" + n + R"(,"status":"inherit","filename":"holiday-photo-from-the-beach-number-)" + n +
           R"(.jpg","mime_type":"image/jpeg","url":"https://www.example.com/wp-content/uploads/)" + path +
           R"(","relative_path":")" + path + R"(","filesize":)" + std::to_string(100000 + index) + R"(,"hash":")" +
           hash + R"(","modified_at":"2026-12-01T10:00:00","alt_text":"A family on the beach at sunset, photo )" + n +
           R"(","caption":"Summer holiday, day )" + std::to_string(index % 30) +
           R"(","description":"Taken with the small camera on the last evening of the holiday; the light was just right.",)"
           R"("width":4032,"height":3024,"thumbnail_url":"https://www.example.com/wp-content/uploads/2026/12/)"
           R"(holiday-photo-from-the-beach-number-)" + n + R"(-150x150.jpg"})";
}

// Writes a listing page of at least `bytes` bytes; returns its size.
std::size_t write_page(const fs::path& file, std::size_t bytes)
{
    std::string page = R"({"items":[)";
    std::size_t count = 0;
    while (page.size() < bytes) {
        if (count > 0)
            page += ',';
        page += item_json(count++);
    }
    page += R"(],"pagination":{"page":1,"per_page":)" + std::to_string(count) + R"(,"total":)" +
            std::to_string(count) + R"(,"total_pages":1}})";
    std::ofstream(file, std::ios::binary) << page;
    return page.size();
}

// Serves the page file to every request, one connection at a time, until the process ends.
int serve_page(const fs::path& file)
{
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener, 4);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    std::thread([listener, file] {
        std::ifstream in(file, std::ios::binary);
        const std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n"
                                 "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
        for (;;) {
            int connection = ::accept(listener, nullptr, nullptr);
            if (connection < 0)
                return;
            std::string request;
            char buffer[4096];
            while (request.find("\r\n\r\n") == std::string::npos) {
                ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
                if (got <= 0)
                    break;
                request.append(buffer, static_cast<std::size_t>(got));
            }
            const std::string answer = head + body;
            for (std::size_t sent = 0; sent < answer.size();) {
                ssize_t wrote = ::send(connection, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
                if (wrote <= 0)
                    break;
                sent += static_cast<std::size_t>(wrote);
            }
            ::close(connection);
        }
    }).detach();
    return ntohs(address.sin_port);
}

// The children. Each builds the client first, so the idle child's peak is every child's start.
int child(const std::string& what, const std::string& site)
{
    auto client = wp::HttpClient::create();
    if (!client)
        return 2;
    if (what == "idle")
        return 0;
    if (what == "list") {
        auto page = wp::list_media_page(**client, site, "editor", "secret", 1, 100, "active");
        if (!page) {
            std::fprintf(stderr, "%s\n", page.error().c_str());
            return 1;
        }
        return page->items.empty() ? 1 : 0;
    }
    wp::Request request;
    request.url = wp::endpoint_url(site, "/media?page=1&per_page=100&status=active");
    auto answer = (*client)->send(request);
    if (!answer || answer->status != 200)
        return 1;
    if (what == "fetch")
        return answer->body.empty() ? 1 : 0;
    if (what == "tree") {
        auto tree = nlohmann::json::parse(answer->body, nullptr, false);
        return tree.is_discarded() || tree["items"].empty() ? 1 : 0;
    }
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    const std::string self = argv[0];
    if (argc == 4 && std::string(argv[1]) == "child")
        return child(argv[2], argv[3]);
    std::size_t megabytes = 10;
    for (int i = 1; i + 1 < argc; i += 2)
        if (std::string(argv[i]) == "--mb")
            megabytes = std::strtoul(argv[i + 1], nullptr, 10);

    char pattern[] = "/tmp/ambrel-bench-listing-XXXXXX";
    if (!mkdtemp(pattern))
        return 1;
    const fs::path scratch = pattern;
    const fs::path file = scratch / "page.json";
    const std::size_t size = write_page(file, megabytes * 1000 * 1000);
    const double page_mb = static_cast<double>(size) / (1024.0 * 1024.0);
    const std::string site = "http://127.0.0.1:" + std::to_string(serve_page(file));

    std::printf("listing page: %.1f MB (%zu bytes) on disk in %s\n", page_mb, size, scratch.c_str());
    const bench::Measured idle = bench::run_child({self, "child", "idle", site});
    auto line = [&](const char* what, const bench::Measured& m) {
        const double growth = m.peak_mb - idle.peak_mb;
        std::printf("%-44s peak %7.1f MB  growth %7.1f MB  = %4.2f x the page  wall %6.3f s%s\n", what, m.peak_mb,
                    growth, growth / page_mb, m.wall, m.ok() ? "" : "  (FAILED)");
    };
    std::printf("%-44s peak %7.1f MB\n", "idle child (start, client)", idle.peak_mb);
    line("floor: page fetched whole, not read", bench::run_child({self, "child", "fetch", site}));
    line("baseline: page read into a JSON tree", bench::run_child({self, "child", "tree", site}));
    line("wp::list_media_page (records)", bench::run_child({self, "child", "list", site}));

    std::error_code ignored;
    fs::remove_all(scratch, ignored);
    return 0;
}
