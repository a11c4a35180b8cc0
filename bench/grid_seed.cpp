// Seeds a data folder for the grid benchmark: an empty site, created first so that the window
// opens on it, and a site holding COUNT synced images whose files exist in SYNC_FOLDER (small
// JPEGs, each with its own content), stored with the facts the folder scan reads from them and,
// after one scan, with the stamps the scan keeps.
//
//   bench_grid_seed DATA_DIR SYNC_FOLDER COUNT

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "commands/local_item.hpp"
#include "db/media.hpp"
#include "db/sites.hpp"
#include "seed_library.hpp"
#include "state/app_state.hpp"

using namespace ambrel;
namespace fs = std::filesystem;

namespace {

constexpr int kVariants = 8;

int failed(const std::string& what)
{
    std::fprintf(stderr, "%s\n", what.c_str());
    return 1;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4)
        return 2;
    const fs::path data(argv[1]);
    const fs::path folder(argv[2]);
    const long count = std::strtol(argv[3], nullptr, 10);
    auto state = init_app_state(data);
    if (!state)
        return failed(state.error());

    auto made = bench::seed_pictures(data, kVariants);
    if (!made)
        return failed(made.error());
    const std::vector<std::string>& pictures = *made;

    auto guard = (*state)->db.lock();
    if (!guard)
        return failed(guard.error());
    auto& conn = guard->conn();
    const std::string earlier = "2026-01-01T00:00:00Z";
    const std::string t = "2026-01-02T00:00:00Z";
    const fs::path empty = folder.parent_path() / "empty-site";
    fs::create_directories(empty);
    if (!db::upsert_site(conn, {"bench-empty", "Empty", "http://127.0.0.1:9", empty.string(), "u", std::nullopt, earlier, earlier}) ||
        !db::upsert_site(conn, {"bench-site", "Bench", "http://127.0.0.1:9", folder.string(), "u", std::nullopt, t, t}) ||
        !conn.execute_batch("BEGIN"))
        return failed("could not store the sites");
    for (long i = 0; i < count; ++i) {
        // A thousand files to a folder, as a year of uploads spreads them.
        const std::string name = "photo-" + std::to_string(i) + ".jpg";
        const std::string relative = std::to_string(i / 1000) + "/" + name;
        const fs::path path = folder / relative;
        fs::create_directories(path.parent_path());
        {
            std::ofstream out(path, std::ios::binary);
            out << pictures[i % kVariants] << "#" << i;
            if (!out)
                return failed("could not write " + path.string());
        }
        auto facts = commands::read_local_file(path);
        if (!facts)
            return failed(facts.error());
        models::MediaItem item;
        item.id = "item-" + std::to_string(i);
        item.site_id = "bench-site";
        item.wp_attachment_id = i + 1;
        item.local_path = path.string();
        item.remote_path = relative;
        item.remote_url = "http://127.0.0.1:9/wp-content/uploads/" + relative;
        item.filename = name;
        item.mime_type = "image/jpeg";
        item.file_hash = item.local_hash = item.remote_hash = facts->hash;
        item.filesize = facts->filesize;
        item.local_modified_at = facts->modified_at;
        item.last_synced_at = t;
        item.sync_status = "synced";
        item.alt_text = "A picture";
        item.width = bench::kSeedPictureWidth;
        item.height = bench::kSeedPictureHeight;
        item.created_at = item.updated_at = t;
        if (auto stored = db::upsert_media(conn, item); !stored)
            return failed(stored.error());
    }
    if (!conn.execute_batch("COMMIT"))
        return failed("could not commit");
    guard->unlock();
    // The application has seen this library before: the scan's stamps are stored.
    auto scanned = bench::scan_keeping_stamps(**state, "bench-site");
    return scanned ? 0 : failed(scanned.error());
}
