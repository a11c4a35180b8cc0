// Benchmark of the folder scan: a first scan and re-scans of an unchanged generated folder. The
// first scan is printed beside `openssl dgst -sha256` over the same files in the same run, as one
// process and as one process per core (the scan hashes on every core). The re-scan's headline is a
// re-scan that walks the folder (as after a file notice, or once the last walk is no longer
// trusted), beside its floor: a walk of the same folder that stats every entry on one thread, as
// the scan's walk does. The re-scan that file notices let skip the walk has a line of its own. The
// ratios are the figures; nothing fails on them.
//
// Usage: bench_scan [--full] [--only large|small] [--dir PATH]
//   default: 1,000 files totalling ~100 MB and 10,000 small files
//   --full:  10,000 files totalling ~1 GB and 100,000 small files
//   --only:  one of the two sets

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "commands/scan.hpp"
#include "db/sites.hpp"
#include "state/app_state.hpp"

namespace fs = std::filesystem;
using namespace ambrel;

namespace {

struct Dataset {
    std::string name;
    std::size_t files;
    std::size_t bytes_each;
};

// Fast non-repeating content so no two files hash alike.
void fill(std::vector<char>& buffer, std::uint64_t seed)
{
    std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (std::size_t i = 0; i + 8 <= buffer.size(); i += 8) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        std::memcpy(buffer.data() + i, &x, 8);
    }
}

// Files spread over subfolders of 500, as a user's folder would hold them.
std::vector<fs::path> generate(const fs::path& root, const Dataset& set)
{
    std::vector<fs::path> paths;
    std::vector<char> buffer(set.bytes_each);
    for (std::size_t i = 0; i < set.files; ++i) {
        fs::path folder = root / ("folder-" + std::to_string(i / 500));
        if (i % 500 == 0)
            fs::create_directories(folder);
        fs::path path = folder / ("file-" + std::to_string(i) + ".jpg");
        fill(buffer, i + 1);
        std::ofstream(path, std::ios::binary).write(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        paths.push_back(std::move(path));
    }
    return paths;
}

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double time_command(const std::string& command)
{
    auto start = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0)
        std::fprintf(stderr, "command failed: %s\n", command.c_str());
    return seconds_since(start);
}

// The floor of a re-scan: the same walk of the folder (readdir, and a stat of every entry) on one
// thread, as the scan walks, with nothing done with what it finds.
std::size_t walk_and_stat(const fs::path& folder)
{
    std::size_t files = 0;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        return 0;
    const int fd = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        struct stat info {};
        if (::fstatat(fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (S_ISDIR(info.st_mode))
            files += walk_and_stat(folder / name);
        else if (S_ISREG(info.st_mode))
            ++files;
    }
    ::closedir(dir);
    return files;
}

double time_walk_and_stat(const fs::path& root, std::size_t expected)
{
    auto start = std::chrono::steady_clock::now();
    const std::size_t found = walk_and_stat(root);
    const double took = seconds_since(start);
    if (found != expected)
        std::fprintf(stderr, "the walk found %zu files, expected %zu\n", found, expected);
    return took;
}

// Makes the next scan walk the folder: the last walk that found nothing to do is dropped, as when
// a file notice came or the walk is no longer trusted. The rows and the index stay as they are.
void forget_last_walk(AppState& state, const std::string& site_id)
{
    auto guard = state.db.lock();
    if (!guard) {
        std::fprintf(stderr, "could not lock the store: %s\n", guard.error().c_str());
        return;
    }
    if (auto index = state.scan_indexes.find(site_id); index != state.scan_indexes.end())
        index->second->walk.reset();
}

// A re-scan as the pulse runs it: the rows brought in line, the page then asking for what changed.
double time_rescan(AppState& state, const std::string& site_id)
{
    auto start = std::chrono::steady_clock::now();
    auto scanned = commands::scan_folder_rows(state, site_id);
    double took = seconds_since(start);
    if (!scanned)
        std::fprintf(stderr, "scan failed: %s\n", scanned.error().c_str());
    return took;
}

double time_scan(AppState& state, const std::string& site_id, std::size_t expected)
{
    auto start = std::chrono::steady_clock::now();
    auto scanned = commands::scan_local_folder(state, site_id);
    double took = seconds_since(start);
    if (!scanned)
        std::fprintf(stderr, "scan failed: %s\n", scanned.error().c_str());
    else if (scanned->size() != expected)
        std::fprintf(stderr, "scan found %zu rows, expected %zu\n", scanned->size(), expected);
    return took;
}

int run(const fs::path& work, const Dataset& set)
{
    const fs::path root = work / (set.name + "-sync");
    const fs::path data = work / (set.name + "-data");
    fs::remove_all(root);
    fs::remove_all(data);
    auto paths = generate(root, set);

    const fs::path list = work / (set.name + "-files");
    {
        std::ofstream out(list, std::ios::binary);
        for (const auto& path : paths)
            out << path.native() << '\0';
    }
    auto started = init_app_state(data);
    if (!started) {
        std::fprintf(stderr, "start-up failed: %s\n", started.error().c_str());
        return 1;
    }
    AppState& state = **started;
    models::SiteRecord site{"bench", "Bench", "https://bench.test", root.string(), "admin", std::nullopt,
                            "2026-01-01T00:00:00Z", "2026-01-01T00:00:00Z"};
    {
        auto guard = state.db.lock();
        if (!guard || !db::upsert_site(guard->conn(), site)) {
            std::fprintf(stderr, "could not store the site\n");
            return 1;
        }
    }

    const std::string xargs = "xargs -0 -a '" + list.string() + "' ";
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const std::size_t per_core = (set.files + cores - 1) / cores;
    time_command(xargs + "cat > /dev/null"); // the same warm page cache for everyone
    // A user's files are older than the two seconds in which a file counts as just written.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    const double openssl = time_command(xargs + "openssl dgst -sha256 > /dev/null");
    const double openssl_cores = time_command(xargs + "-P " + std::to_string(cores) + " -n " +
                                              std::to_string(per_core) + " openssl dgst -sha256 > /dev/null");
    const double first = time_scan(state, site.id, set.files);
    // The local pulse re-scans every few seconds. Each figure is the median of several rounds; in
    // each, the floor (a walk + stat of the same folder) just before the re-scans:
    //   walking:   the last walk dropped, so the re-scan walks and compares with the index;
    //   skipped:   right after a walking one, with no file notice since: the walk is left out;
    //   answering: walking, and answering the whole list (the command as a page without a
    //              change counter calls it).
    std::vector<double> walks, walking, skipped, answered;
    for (int i = 0; i < 5; ++i) {
        walks.push_back(time_walk_and_stat(root, set.files));
        forget_last_walk(state, site.id);
        walking.push_back(time_rescan(state, site.id));
        skipped.push_back(time_rescan(state, site.id));
        forget_last_walk(state, site.id);
        answered.push_back(time_scan(state, site.id, set.files));
    }
    const auto median = [](std::vector<double>& runs) {
        std::ranges::sort(runs);
        return runs[runs.size() / 2];
    };
    const double walk = median(walks);
    const double again = median(walking);
    const double skip = median(skipped);
    const double with_list = median(answered);

    const double megabytes = static_cast<double>(set.files * set.bytes_each) / 1e6;
    std::printf("%-6s %7zu files %7.1f MB | openssl: one process %6.3f s, %u processes %6.3f s | "
                "first scan %6.3f s = %.2fx one, %.2fx per core\n",
                set.name.c_str(), set.files, megabytes, openssl, cores, openssl_cores, first, first / openssl,
                first / openssl_cores);
    std::printf("%-6s re-scan, walking (median of 5) %6.3f s = %.2fx its floor, walk + stat on one thread "
                "(median of 5) %6.3f s (target: 1.3x)\n",
                set.name.c_str(), again, again / walk, walk);
    std::printf("%-6s re-scan skipped by file notices (median of 5) %6.3f s = %.2fx walk + stat\n", set.name.c_str(),
                skip, skip / walk);
    std::printf("%-6s re-scan, walking, answering the whole list (median of 5) %6.3f s = %.2fx walk + stat\n",
                set.name.c_str(), with_list, with_list / walk);
    std::fflush(stdout);
    fs::remove_all(root);
    fs::remove_all(data);
    fs::remove(list);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    bool full = false;
    std::string only;
    fs::path work = fs::temp_directory_path() / ("ambrel-scan-bench-" + std::to_string(::getpid()));
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--full")
            full = true;
        else if (arg == "--only" && i + 1 < argc)
            only = argv[++i];
        else if (arg == "--dir" && i + 1 < argc)
            work = argv[++i];
        else {
            std::fprintf(stderr, "usage: %s [--full] [--only large|small] [--dir PATH]\n", argv[0]);
            return 2;
        }
    }
    fs::create_directories(work);
    const std::size_t scale = full ? 10 : 1;
    const std::vector<Dataset> sets = {
        {"large", 1000 * scale, 100 * 1000},
        {"small", 10000 * scale, 2 * 1000},
    };
    int status = 0;
    for (const auto& set : sets)
        if (only.empty() || only == set.name)
            status |= run(work, set);
    fs::remove_all(work);
    return status;
}
