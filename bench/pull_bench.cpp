// Benchmark of the pull road: `refresh_remote_media` over 10,000 attachments (100 listing pages
// from the fake plugin on 127.0.0.1) whose files are already synced locally, `download_pending`
// of 1,000 files, and `download_pending` of one large file (streamed: the peak memory should
// not grow with it). Wall time, CPU time and peak resident memory; figures, never pass/fail.
// Beside each download it prints `curl` fetching the same URLs (the plugin's file endpoint,
// with the same credentials) into files of the same scratch folder in one run, one after
// another as the batch does, and the ratio.
//
// Every measured operation runs in a child process of its own (this program again, with a
// subcommand) and the fake plugin runs as a program of its own, so each peak is the operation's.
// Beside the refresh it prints the floor measured in the same run: the same 100 pages fetched
// and parsed by the plugin client alone (the floor of a refresh of an unchanged library, whose
// files' stamps tell they need no reading), and that plus hashing every local file once, on as
// many threads as the refresh hashes on (the floor of a refresh that finds the files new).
//
// The unchanged refresh is measured twice: answering the whole list, and as the window asks for
// it (with the change counter it holds, answered with what changed since), --refreshes times,
// each beside the floor.
//
// Usage (the site's password lives in the keychain, so run it inside a Secret Service):
//   dbus-run-session -- sh -c 'echo | gnome-keyring-daemon --unlock --components=secrets
//       >/dev/null && exec bench_pull [--files N] [--kb N] [--downloads N] [--big-mb N] [--refreshes N]'
// (one line).

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <thread>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <variant>
#include <vector>

#include "commands/download.hpp"
#include "commands/listing.hpp"
#include "commands/refresh.hpp"
#include "credentials/keychain.hpp"
#include "db/media.hpp"
#include "db/sites.hpp"
#include "files/content.hpp"
#include "files/file_version.hpp"
#include "files/workers.hpp"
#include "bench_child.hpp"
#include "state/app_state.hpp"
#include "wp/client.hpp"

namespace fs = std::filesystem;
using namespace ambrel;

using bench::FakePlugin;
using bench::Measured;
using bench::run_child;

namespace {

constexpr const char* kSiteId = "bench-pull-site";
constexpr const char* kUser = "editor";
constexpr const char* kPassword = "abcd efgh ijkl mnop";

// Pseudo-random bytes, different for every seed.
void write_random_file(const fs::path& path, std::size_t bytes, std::uint64_t seed)
{
    std::vector<char> chunk(1 << 20);
    std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    std::ofstream out(path, std::ios::binary);
    while (bytes > 0) {
        for (std::size_t i = 0; i + 8 <= chunk.size(); i += 8) {
            x ^= x << 13, x ^= x >> 7, x ^= x << 17;
            std::memcpy(chunk.data() + i, &x, 8);
        }
        const std::size_t n = std::min(bytes, chunk.size());
        out.write(chunk.data(), static_cast<std::streamsize>(n));
        bytes -= n;
    }
}

void report(const char* what, const Measured& m)
{
    std::printf("%-46s wall %8.3f s  cpu %8.3f s  peak %7.1f MB%s\n", what, m.wall, m.cpu, m.peak_mb,
                m.ok() ? "" : "  (FAILED)");
}

// ---- children: each opens the state in `data`, with the site pointing at `url` --------------

Result<std::unique_ptr<AppState>> open_state(const fs::path& data, const std::string& url, const fs::path& root)
{
    auto state = AMBREL_TRY(init_app_state(data));
    {
        auto guard = AMBREL_TRY(state->db.lock());
        const models::SiteRecord site{kSiteId, "Bench", url, root.string(), kUser, std::nullopt,
                                      "2026-01-01T00:00:00Z", "2026-01-01T00:00:00Z"};
        AMBREL_TRY(db::upsert_site(guard.conn(), site));
    }
    AMBREL_TRY(credentials::save(kSiteId, kUser, kPassword));
    return state;
}

int failed(const char* what, const std::string& message)
{
    std::fprintf(stderr, "%s: %s\n", what, message.c_str());
    return 1;
}

int child_refresh(const fs::path& data, const std::string& url, const fs::path& root)
{
    auto state = open_state(data, url, root);
    if (!state)
        return failed("state", state.error());
    const auto start = std::chrono::steady_clock::now();
    auto listed = commands::refresh_remote_media(**state, kSiteId);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (!listed)
        return failed("refresh", listed.error());
    // The command alone, without the process's start and the state's opening.
    std::printf("  refresh_remote_media alone (no process start, no state opening): %.3f s\n", took.count());
    std::fflush(stdout);
    return 0;
}

// The refresh as the window asks for it: with the store's change counter it holds, answered with
// what changed since.
int child_refresh_changes(const fs::path& data, const std::string& url, const fs::path& root)
{
    auto state = open_state(data, url, root);
    if (!state)
        return failed("state", state.error());
    auto since = [&]() -> Result<std::int64_t> {
        auto guard = AMBREL_TRY((*state)->db.lock());
        return db::media_change_counter(guard.conn());
    }();
    if (!since)
        return failed("counter", since.error());
    const auto start = std::chrono::steady_clock::now();
    auto answered = commands::answering_changes_after(commands::refresh_remote_library)(**state, kSiteId, *since);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (!answered)
        return failed("refresh", answered.error());
    const auto* changes = std::get_if<models::MediaChanges>(&*answered);
    std::printf("  refresh_remote_media since the counter alone (no process start, no state opening): %.3f s, "
                "%zu rows changed\n",
                took.count(), changes ? changes->changed.size() : std::size_t{0});
    std::fflush(stdout);
    return 0;
}

// The site's rows (only those in `status` when one is given).
Result<std::vector<models::MediaItem>> site_rows(const fs::path& data, const std::string& url, const fs::path& root,
                                                 const char* status = nullptr)
{
    auto state = AMBREL_TRY(open_state(data, url, root));
    auto guard = AMBREL_TRY(state->db.lock());
    if (status)
        return db::list_media_by_status(guard.conn(), kSiteId, status);
    return db::list_media(guard.conn(), kSiteId);
}

// Puts each seed file at the local path its row names, so the next refresh finds them synced.
int child_place(const fs::path& data, const std::string& url, const fs::path& root, const fs::path& seeds)
{
    auto rows = site_rows(data, url, root);
    if (!rows)
        return failed("rows", rows.error());
    for (const auto& row : *rows) {
        std::error_code ec;
        fs::copy_file(seeds / row.filename, *row.local_path, fs::copy_options::overwrite_existing, ec);
        if (ec)
            return failed("copy", ec.message());
    }
    return 0;
}

int child_download(const fs::path& data, const std::string& url, const fs::path& root)
{
    auto state = open_state(data, url, root);
    if (!state)
        return failed("state", state.error());
    auto listed = commands::download_pending(**state, kSiteId);
    if (!listed)
        return failed("download", listed.error());
    for (const auto& item : *listed)
        if (item.sync_status != "synced")
            return failed("download", item.filename + " is " + item.sync_status);
    return 0;
}

// A curl config fetching what `download_pending` would fetch: every pending row's file from the
// plugin endpoint, into `out` under the row's file name.
int child_curl_config(const fs::path& data, const std::string& url, const fs::path& root, const fs::path& out,
                      const fs::path& config)
{
    auto rows = site_rows(data, url, root, "pending_download");
    if (!rows)
        return failed("rows", rows.error());
    std::ofstream text(config);
    text << "silent\nfail\nuser = \"" << kUser << ":" << kPassword << "\"\n";
    for (const auto& row : *rows) {
        if (!row.wp_attachment_id)
            return failed("curl config", row.filename + " is not linked");
        text << "url = \"" << url << "/wp-json/ambrel/v1/media/" << *row.wp_attachment_id << "/file\"\n"
             << "output = \"" << (out / row.filename).string() << "\"\n";
    }
    return text ? 0 : failed("curl config", "could not be written");
}

// The floor of the refresh: the same pages through the client alone, then hashing every file.
int child_floor(const std::string& url, const fs::path& root, bool with_hashing)
{
    auto client = wp::HttpClient::create();
    if (!client)
        return failed("client", client.error());
    std::size_t seen = 0;
    const auto start = std::chrono::steady_clock::now();
    for (const char* status : {"active", "trash"}) {
        std::uint32_t last = 1;
        for (std::uint32_t page = 1; page <= last; ++page) {
            auto answer = wp::list_media_page(**client, url, kUser, kPassword, page, 100, status);
            if (!answer)
                return failed("page", answer.error());
            last = std::max<std::uint32_t>(answer->pagination.total_pages, 1);
            seen += answer->items.size();
        }
    }
    if (with_hashing) {
        // Every file the refresh hashes: the local copies in the year/month folders.
        std::vector<fs::path> paths;
        for (const auto& entry : fs::recursive_directory_iterator(root))
            if (entry.is_regular_file())
                paths.push_back(entry.path());
        std::atomic<std::size_t> next{0}, unread{0};
        files::WorkerPool pool(files::hash_thread_count());
        pool.run([&] {
            for (std::size_t i = next.fetch_add(1); i < paths.size(); i = next.fetch_add(1))
                if (!files::sha256_file(paths[i]))
                    unread.fetch_add(1);
        });
        if (unread > 0 || paths.size() < seen)
            return failed("hash", std::to_string(paths.size()) + " files, " + std::to_string(unread.load()) +
                                      " unreadable, for " + std::to_string(seen) + " attachments");
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    std::printf("  the floor's work alone (no process start): %.3f s\n", took.count());
    std::fflush(stdout);
    return seen > 0 ? 0 : 1;
}

struct Scenario {
    fs::path dir;
    fs::path seeds;
    fs::path data;
    fs::path root;
};

Scenario make_scenario(const fs::path& base, const std::string& name)
{
    Scenario s{base / name, base / name / "seeds", base / name / "data", base / name / "sync"};
    fs::create_directories(s.seeds);
    fs::create_directories(s.root / "Trash");
    return s;
}

std::vector<fs::path> write_seeds(const Scenario& s, std::size_t count, std::size_t bytes, std::uint64_t salt)
{
    std::vector<fs::path> paths;
    for (std::size_t i = 0; i < count; ++i) {
        paths.push_back(s.seeds / ("media-" + std::to_string(i) + ".jpg"));
        write_random_file(paths.back(), bytes, salt + i);
    }
    return paths;
}

// `download_pending` of the scenario's pending rows beside curl fetching the same URLs into a
// folder of the same scratch space, curl first (the batch then writes over nothing).
void compare_with_curl(const std::string& self, const Scenario& s, const std::string& url)
{
    const fs::path out = s.dir / "curl";
    const fs::path config = s.dir / "curl.config";
    fs::create_directories(out);
    if (!run_child({self, "child", "curl-config", s.data.string(), url, s.root.string(), out.string(), config.string()})
             .ok()) {
        std::printf("  (curl config could not be written)\n");
        return;
    }
    const Measured curl = run_child({"curl", "--config", config.string()});
    fs::remove_all(out);
    const Measured batch = run_child({self, "child", "download", s.data.string(), url, s.root.string()});
    report("download_pending", batch);
    report("  baseline: curl, same URLs, one run", curl);
    if (batch.ok() && curl.ok() && curl.wall > 0)
        std::printf("  ratio: %.2fx curl (wall)\n", batch.wall / curl.wall);
}

} // namespace

int main(int argc, char** argv)
{
    const std::string self = argv[0];
    // Lines in the order they are written: the children print the time of their work alone.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc >= 2 && std::string(argv[1]) == "child") {
        const std::string mode = argc > 2 ? argv[2] : "";
        if (mode == "refresh" && argc == 6)
            return child_refresh(argv[3], argv[4], argv[5]);
        if (mode == "refresh-changes" && argc == 6)
            return child_refresh_changes(argv[3], argv[4], argv[5]);
        if (mode == "place" && argc == 7)
            return child_place(argv[3], argv[4], argv[5], argv[6]);
        if (mode == "download" && argc == 6)
            return child_download(argv[3], argv[4], argv[5]);
        if (mode == "curl-config" && argc == 8)
            return child_curl_config(argv[3], argv[4], argv[5], argv[6], argv[7]);
        if ((mode == "floor" || mode == "floor-hash") && argc == 5)
            return child_floor(argv[3], argv[4], mode == "floor-hash");
        return 2;
    }

    std::size_t files = 10'000, kb = 16, downloads = 1'000, big_mb = 1024, refreshes = 1;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        const std::size_t value = std::strtoull(argv[i + 1], nullptr, 10);
        if (key == "--files")
            files = value;
        else if (key == "--kb")
            kb = value;
        else if (key == "--downloads")
            downloads = value;
        else if (key == "--big-mb")
            big_mb = value;
        else if (key == "--refreshes")
            refreshes = std::max<std::size_t>(value, 1);
    }

    char pattern[] = "/tmp/ambrel-bench-pull-XXXXXX";
    if (!mkdtemp(pattern))
        return failed("temp", std::strerror(errno));
    const fs::path base = pattern;
    std::printf("pull road benchmark in %s\n", base.c_str());

    {
        // Refresh: every attachment already has its row and its synced local file.
        auto s = make_scenario(base, "refresh");
        auto seeds = write_seeds(s, files, kb * 1024, 1);
        FakePlugin server;
        if (!server.start(AMBREL_FAKE_PLUGIN_SERVER, kUser, kPassword, seeds))
            return failed("fake plugin", "did not start");
        const std::vector<std::string> refresh = {self, "child", "refresh", s.data.string(), server.url, s.root.string()};
        if (!run_child(refresh).ok() ||
            !run_child({self, "child", "place", s.data.string(), server.url, s.root.string(), s.seeds.string()}).ok())
            return failed("setup", "refresh or placing files failed");
        // As a user's files are: written a while ago, so the times a refresh stamps are settled.
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        std::printf("%zu attachments of %zu KiB in %zu pages, files synced locally\n", files, kb, (files + 99) / 100);
        report("refresh_remote_media (first, files found)", run_child(refresh));
        report("refresh_remote_media (again, unchanged)", run_child(refresh));
        // As the window asks for it on every pulse, beside the floor each time.
        const std::vector<std::string> changes = {self, "child", "refresh-changes", s.data.string(), server.url,
                                                  s.root.string()};
        for (std::size_t i = 0; i < refreshes; ++i) {
            const Measured refreshed = run_child(changes);
            report("refresh_remote_media (unchanged, changes since)", refreshed);
            const Measured floor = run_child({self, "child", "floor", server.url, s.root.string()});
            report("  floor: pages fetched and parsed", floor);
            if (refreshed.ok() && floor.ok() && floor.wall > 0)
                std::printf("  ratio: %.2fx the floor (wall), %.2fx (cpu)\n", refreshed.wall / floor.wall,
                            floor.cpu > 0 ? refreshed.cpu / floor.cpu : 0.0);
        }
        report("  floor: pages + every local file hashed",
               run_child({self, "child", "floor-hash", server.url, s.root.string()}));
    }
    {
        auto s = make_scenario(base, "download");
        auto seeds = write_seeds(s, downloads, kb * 1024, 100'000);
        FakePlugin server;
        if (!server.start(AMBREL_FAKE_PLUGIN_SERVER, kUser, kPassword, seeds))
            return failed("fake plugin", "did not start");
        if (!run_child({self, "child", "refresh", s.data.string(), server.url, s.root.string()}).ok())
            return failed("setup", "refresh failed");
        std::printf("%zu pending downloads of %zu KiB\n", downloads, kb);
        compare_with_curl(self, s, server.url);
    }
    if (big_mb > 0) {
        auto s = make_scenario(base, "large");
        fs::path big = s.seeds / "large.bin";
        write_random_file(big, big_mb << 20, 7);
        FakePlugin server;
        if (!server.start(AMBREL_FAKE_PLUGIN_SERVER, kUser, kPassword, {big}))
            return failed("fake plugin", "did not start");
        fs::remove(big); // the server holds the bytes; the disk keeps only the two downloads
        if (!run_child({self, "child", "refresh", s.data.string(), server.url, s.root.string()}).ok())
            return failed("setup", "refresh failed");
        std::printf("one pending download of %zu MiB (streamed to a temporary file)\n", big_mb);
        compare_with_curl(self, s, server.url);
    }
    fs::remove_all(base);
    return 0;
}
