// The idle benchmark's helper (idle_bench.mjs runs it), three steps:
//
//   bench_idle_seed files SEEDS COUNT
//       writes COUNT small JPEGs, each with its own content, named photo-000001.jpg and on, for
//       the fake plugin to serve (fake_plugin_server --seed-dir SEEDS);
//   bench_idle_seed library DATA ROOT SEEDS URL REMOTE_ONLY
//       the data folder of a user whose library is synced: the site at URL (its password in the
//       keychain, so run it inside a Secret Service), its files in ROOT as the plugin lists them
//       but for the first REMOTE_ONLY ("Remote only", a difference whose icon breathes), the
//       library refreshed from the plugin, scanned and refreshed again, so every row is stored as
//       the application leaves it, stamps and refresh certificates included;
//   bench_idle_seed floor URL RUNS
//       the floor of a refresh: the plugin's pages fetched and parsed by the client alone (both
//       lists, 100 items a page, as the refresh asks), RUNS times; prints the processor seconds
//       and the wall seconds this took.

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "commands/refresh.hpp"
#include "credentials/keychain.hpp"
#include "db/sites.hpp"
#include "seed_library.hpp"
#include "state/app_state.hpp"
#include "wp/client.hpp"

using namespace ambrel;
namespace fs = std::filesystem;

namespace {

// The fake plugin's account (idle_bench.mjs starts it with these).
constexpr const char* kUser = "editor";
constexpr const char* kPassword = "abcd efgh ijkl mnop";
constexpr const char* kSiteId = "bench-site";
constexpr int kVariants = 8;

int failed(const std::string& what)
{
    std::fprintf(stderr, "%s\n", what.c_str());
    return 1;
}

int write_files(const fs::path& seeds, long count)
{
    fs::create_directories(seeds);
    auto pictures = bench::seed_pictures(seeds, kVariants);
    if (!pictures)
        return failed(pictures.error());
    for (long i = 1; i <= count; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "photo-%06ld.jpg", i);
        std::ofstream out(seeds / name, std::ios::binary);
        out << (*pictures)[i % kVariants] << "#" << i;
        if (!out)
            return failed(std::string("could not write ") + name);
    }
    return 0;
}

int make_library(const fs::path& data, const fs::path& root, const fs::path& seeds, const std::string& url,
                 long remote_only)
{
    auto state = init_app_state(data);
    if (!state)
        return failed(state.error());
    {
        auto guard = (*state)->db.lock();
        if (!guard)
            return failed(guard.error());
        const std::string t = "2026-01-01T00:00:00Z";
        if (auto stored = db::upsert_site(guard->conn(), {kSiteId, "Bench", url, root.string(), kUser, std::nullopt, t, t});
            !stored)
            return failed(stored.error());
    }
    if (auto saved = credentials::save(kSiteId, kUser, kPassword); !saved)
        return failed(saved.error());
    // The sync folder and its "Trash" subfolder, as connecting the site makes them.
    std::error_code made;
    fs::create_directories(root / "Trash", made);
    if (made)
        return failed("could not make " + root.string() + ": " + made.message());

    // The plugin's list, then each file where the row of its attachment expects it (a link to
    // the seed: the same bytes, no copy), then the list again: the files are found synced.
    auto listed = commands::refresh_remote_media(**state, kSiteId);
    if (!listed)
        return failed("refresh: " + listed.error());
    std::sort(listed->begin(), listed->end(), [](const auto& a, const auto& b) { return a.filename < b.filename; });
    const long seeded = static_cast<long>(listed->size());
    for (long i = std::max(0L, remote_only); i < seeded; ++i) {
        const auto& row = (*listed)[static_cast<std::size_t>(i)];
        const fs::path local = row.local_path.value_or("");
        std::error_code ec;
        fs::create_directories(local.parent_path(), ec);
        fs::create_hard_link(seeds / row.filename, local, ec);
        if (ec)
            return failed("could not place " + row.filename + ": " + ec.message());
    }
    if (auto again = commands::refresh_remote_media(**state, kSiteId); !again)
        return failed("refresh: " + again.error());
    if (auto scanned = bench::scan_keeping_stamps(**state, kSiteId); !scanned)
        return failed("scan: " + scanned.error());
    // Once the files' stamps are kept, a refresh certifies each row it finds unchanged, as the
    // window's first refresh would: the library as a window that ran before leaves it.
    if (auto certified = commands::refresh_remote_media(**state, kSiteId); !certified)
        return failed("refresh: " + certified.error());

    auto guard = (*state)->db.lock();
    if (!guard)
        return failed(guard.error());
    auto rows = db::list_media(guard->conn(), kSiteId);
    if (!rows)
        return failed(rows.error());
    std::map<std::string, long> statuses;
    for (const auto& row : *rows)
        ++statuses[row.sync_status];
    for (const auto& [status, count] : statuses)
        std::printf("%ld %s\n", count, status.c_str());
    auto links = db::list_media_links(guard->conn(), kSiteId);
    if (!links)
        return failed(links.error());
    std::printf("%ld certified by a refresh\n",
                static_cast<long>(std::ranges::count_if(*links, [](const auto& link) { return link.cert.has_value(); })));
    const long synced = statuses["synced"];
    const long expected = seeded - std::max(0L, remote_only);
    return synced == expected && statuses["pending_download"] == std::max(0L, remote_only)
               ? 0
               : failed("the library is not as seeded: " + std::to_string(synced) + " synced");
}

int floor_runs(const std::string& url, long runs)
{
    const auto start = std::chrono::steady_clock::now();
    auto client = wp::HttpClient::create();
    if (!client)
        return failed(client.error());
    std::size_t seen = 0;
    for (long run = 0; run < runs; ++run)
        for (const char* status : {"active", "trash"}) {
            std::uint32_t last = 1;
            for (std::uint32_t page = 1; page <= last; ++page) {
                auto answer = wp::list_media_page(**client, url, kUser, kPassword, page, 100, status);
                if (!answer)
                    return failed(answer.error());
                last = std::max<std::uint32_t>(answer->pagination.total_pages, 1);
                seen += answer->items.size();
            }
        }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const double cpu = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%.4f %.4f %zu\n", cpu, wall, seen);
    return seen > 0 ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    const std::string step = argc > 1 ? argv[1] : "";
    if (step == "files" && argc == 4)
        return write_files(argv[2], std::strtol(argv[3], nullptr, 10));
    if (step == "library" && argc == 7)
        return make_library(argv[2], argv[3], argv[4], argv[5], std::strtol(argv[6], nullptr, 10));
    if (step == "floor" && argc == 4)
        return floor_runs(argv[2], std::strtol(argv[3], nullptr, 10));
    std::fprintf(stderr, "usage: bench_idle_seed files SEEDS COUNT | library DATA ROOT SEEDS URL REMOTE_ONLY | "
                         "floor URL RUNS\n");
    return 2;
}
