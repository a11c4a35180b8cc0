// Seeds a data folder with one site holding N synced media items, for the bridge benchmark.
//
//   bench_bridge_seed DATA_DIR COUNT

#include <cstdio>
#include <cstdlib>
#include <string>

#include "db/media.hpp"
#include "db/sites.hpp"
#include "state/app_state.hpp"

using namespace ambrel;

// Opens the state in the given folder, stores one site, then inserts its items in a single
// transaction while holding the database lock. It exits with 2 on a wrong argument count and 1
// when a checked step fails.
int main(int argc, char** argv)
{
    if (argc != 3)
        return 2;
    auto state = init_app_state(argv[1]);
    if (!state) {
        std::fprintf(stderr, "%s\n", state.error().c_str());
        return 1;
    }
    auto guard = (*state)->db.lock();
    auto& conn = guard->conn();
    const std::string t = "2026-01-01T00:00:00Z";
    // The site row goes in before BEGIN, outside the items' transaction; `||` stops at the first
    // failure.
    if (!db::upsert_site(conn, {"bench-site", "Bench", "https://bench.test", "/tmp/bench", "u", std::nullopt, t, t}) ||
        !conn.execute_batch("BEGIN"))
        return 1;
    // Text without a leading number gives 0, so the loop adds nothing.
    const long count = std::strtol(argv[2], nullptr, 10);
    for (long i = 0; i < count; ++i) {
        models::MediaItem item;
        item.id = "item-" + std::to_string(i);
        item.site_id = "bench-site";
        // Attachment ids start at 1: "item-0" gets 1, "item-1" gets 2.
        item.wp_attachment_id = i + 1;
        item.local_path = "/tmp/bench/2026/01/photo-" + std::to_string(i) + ".jpg";
        item.remote_url = "https://bench.test/wp-content/uploads/2026/01/photo-" + std::to_string(i) + ".jpg";
        item.filename = "photo-" + std::to_string(i) + ".jpg";
        item.mime_type = "image/jpeg";
        // One shared value keeps the three hashes equal, matching the "synced" status below; no
        // file is read.
        item.file_hash = item.local_hash = item.remote_hash =
            "sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
        item.filesize = 123456;
        item.sync_status = "synced";
        item.alt_text = "An alternative text";
        item.width = 1920;
        item.height = 1080;
        item.created_at = item.updated_at = t;
        if (auto stored = db::upsert_media(conn, item); !stored) {
            std::fprintf(stderr, "%s\n", stored.error().c_str());
            return 1;
        }
    }
    return conn.execute_batch("COMMIT") ? 0 : 1;
}
