// Benchmark of the push road: wall time and peak memory of uploading a 200 MB file as a new
// attachment, of replacing that attachment's file with another 200 MB file, and of converting a
// 24-megapixel PNG to JPEG. Figures, never pass/fail.
//
// Every measured operation runs in a child process of its own (this program again, with a
// subcommand), and the fake plugin runs as a program of its own too, so the parent stays small
// and each figure of peak resident memory is the operation's own (a child's peak counts what it
// inherited before exec).
// Beside each figure it prints the floor measured in the same run: curl sending the same file to
// the same fake plugin, and decoding the PNG alone.
//
// Usage (the site's password lives in the keychain, so run it inside a Secret Service):
//   dbus-run-session -- sh -c
//       'echo | gnome-keyring-daemon --unlock --components=secrets >/dev/null && exec bench_push [--mb N]'

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "commands/image_convert.hpp"
#include "commands/replace.hpp"
#include "commands/replacement.hpp"
#include "commands/upload.hpp"
#include "credentials/keychain.hpp"
#include "db/media.hpp"
#include "db/sites.hpp"
#include "files/paths.hpp"
#include "bench_child.hpp"
#include "state/app_state.hpp"

namespace fs = std::filesystem;
using namespace ambrel;

using bench::FakePlugin;
using bench::Measured;
using bench::run_child;

namespace {

// The parent and its children agree on these without passing them as arguments: the parent stores
// the site row, the item row and the keychain entry under them, starts the fake plugin with the
// same login and gives it to curl. A child, being this same program, then finds the site by
// kSiteId.
constexpr const char* kSiteId = "bench-site";
constexpr const char* kUser = "editor";
constexpr const char* kPassword = "abcd efgh ijkl mnop";

// A xorshift generator fills the buffer eight bytes at a time. A tail shorter than eight bytes
// would keep its old content; the one caller passes 1 MiB, which divides evenly.
void fill(std::vector<char>& buffer, std::uint64_t seed)
{
    // Xorshift never leaves a state of zero, so the + 1 lets seed 0 start from 1 instead of
    // producing only zero bytes.
    std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (std::size_t i = 0; i + 8 <= buffer.size(); i += 8) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        std::memcpy(buffer.data() + i, &x, 8);
    }
}

// One chunk of 1 MiB is refilled for each megabyte, so the parent's own memory stays small
// whatever the file size, and the children inherit little.
void write_random_file(const fs::path& path, std::size_t megabytes, std::uint64_t seed)
{
    std::vector<char> chunk(1 << 20);
    std::ofstream out(path, std::ios::binary);
    for (std::size_t i = 0; i < megabytes; ++i) {
        // Gives each chunk of each file its own seed: file 1, chunk 5 uses 1000008 and file 2,
        // chunk 0 uses 2000006. The ranges stay apart as long as a file has no more than 1000003
        // chunks.
        fill(chunk, seed * 1000003 + i);
        out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    }
}

void report(const char* what, const Measured& m, const char* floor_name, const Measured& floor)
{
    std::printf("%-34s %8.3f s  peak %7.1f MB%s\n", what, m.wall, m.peak_mb, m.ok() ? "" : "  (FAILED)");
    // The ratio is the operation's wall time over the floor's: 1.2 s against 0.8 s prints 1.50x. A
    // floor time of zero prints 0.00x instead of dividing by it.
    std::printf("  floor: %-26s %8.3f s  peak %7.1f MB   ratio %.2fx\n", floor_name, floor.wall, floor.peak_mb,
                floor.wall > 0 ? m.wall / floor.wall : 0.0);
}

// ---- children ------------------------------------------------------------------------------

int child_upload(const fs::path& data, const std::string& item_id)
{
    // Opens the store the parent filled beforehand, which is how the site and the item reach this
    // process. On an error the comma expression prints the reason, then returns 1 as the exit
    // status.
    auto state = init_app_state(data);
    if (!state)
        return std::fprintf(stderr, "%s\n", state.error().c_str()), 1;
    auto done = commands::upload_media(**state, kSiteId, item_id);
    if (!done)
        return std::fprintf(stderr, "upload: %s\n", done.error().c_str()), 1;
    return 0;
}

int child_replace(const fs::path& data, const std::string& item_id, const fs::path& replacement)
{
    auto state = init_app_state(data);
    if (!state)
        return std::fprintf(stderr, "%s\n", state.error().c_str()), 1;
    auto done = commands::replace_remote(**state, kSiteId, item_id, replacement.string(), false);
    if (!done)
        return std::fprintf(stderr, "replace: %s\n", done.error().c_str()), 1;
    return 0;
}

int child_convert(const fs::path& png)
{
    auto converted = commands::convert_replacement_image(png, "jpg");
    if (!converted)
        return std::fprintf(stderr, "convert: %s\n", converted.error().c_str()), 1;
    // The cleanup runs inside the measured process, so its time is part of the conversion figure.
    commands::cleanup_prepared_replacement(*converted);
    return 0;
}

int child_decode(const fs::path& png)
{
    auto decoded = commands::decode_image(png, commands::ImageFormat::png);
    if (!decoded)
        return std::fprintf(stderr, "decode: %s\n", decoded.error().c_str()), 1;
    return 0;
}

// A 6000 x 4000 RGB photograph-like PNG: smooth gradients with noise.
bool write_24mp_png(const fs::path& path)
{
    commands::DecodedImage image;
    image.width = 6000;
    image.height = 4000;
    image.channels = 3;
    // 6000 x 4000 x 3 comes to 72,000,000 bytes, held whole in memory; the loop below fills it row
    // by row.
    image.pixels.resize(std::size_t(image.width) * image.height * 3);
    std::uint32_t noise = 12345;
    std::size_t i = 0;
    for (std::uint32_t y = 0; y < image.height; ++y)
        for (std::uint32_t x = 0; x < image.width; ++x) {
            // A linear congruential step that relies on unsigned wraparound. Its low bits repeat
            // quickly, so the next line takes the top four: 0 to 15, less 8, gives noise from -8
            // to 7, shared by the pixel's three channels.
            noise = noise * 1664525u + 1013904223u;
            const int n = int(noise >> 28) - 8;
            // Without the clamp the cast to a byte would wrap: at x = 0 with noise -8 the sum is
            // -8, which would become 248 rather than 0. At x = 5999 the gradient is 254, and noise
            // 7 makes 261, held to 255.
            image.pixels[i++] = std::uint8_t(std::clamp(int(x * 255 / image.width) + n, 0, 255));
            image.pixels[i++] = std::uint8_t(std::clamp(int(y * 255 / image.height) + n, 0, 255));
            image.pixels[i++] = std::uint8_t(std::clamp(int((x + y) % 256) + n, 0, 255));
        }
    auto written = commands::encode_image(image, commands::ImageFormat::png, path);
    if (!written)
        std::fprintf(stderr, "cannot write the PNG: %s\n", written.error().c_str());
    return written.has_value();
}

models::MediaItem local_item(const std::string& id, const fs::path& path)
{
    models::MediaItem item;
    item.id = id;
    item.site_id = kSiteId;
    item.local_path = files::path_to_string(path);
    item.filename = path.filename().string();
    item.sync_status = "pending_upload";
    item.created_at = item.updated_at = "2026-01-01T00:00:00Z";
    return item;
}

} // namespace

int main(int argc, char** argv)
{
    // The resolved path lets run_child start this same program again, whatever argv[0] or the
    // working directory is.
    const std::string self = fs::canonical("/proc/self/exe").string();
    // Child modes return from here, before the set-up below, so a child creates no folder and
    // starts no plugin of its own.
    if (argc >= 2) {
        const std::string mode = argv[1];
        if (mode == "--child-upload" && argc == 4)
            return child_upload(argv[2], argv[3]);
        if (mode == "--child-replace" && argc == 5)
            return child_replace(argv[2], argv[3], argv[4]);
        if (mode == "--child-convert" && argc == 3)
            return child_convert(argv[2]);
        if (mode == "--child-decode" && argc == 3)
            return child_decode(argv[2]);
        if (mode == "--child-make-png" && argc == 3)
            return write_24mp_png(argv[2]) ? 0 : 1;
    }
    std::size_t megabytes = 200;
    if (argc == 3 && std::string(argv[1]) == "--mb")
        megabytes = std::strtoul(argv[2], nullptr, 10);

    // A writable array, because mkdtemp puts the real name over the X characters in place.
    char pattern[] = "/tmp/ambrel-bench-push-XXXXXX";
    if (!mkdtemp(pattern))
        return 1;
    const fs::path dir = pattern;
    const fs::path data = dir / "data", root = dir / "sync", tmp = dir / "tmp";
    fs::create_directories(root);
    fs::create_directories(tmp);
    // Set before the plugin and the children start, since they take their environment from this
    // process.
    setenv("TMPDIR", tmp.c_str(), 1);

    FakePlugin server;
    if (!server.start(AMBREL_FAKE_PLUGIN_SERVER, kUser, kPassword))
        return std::fprintf(stderr, "the fake plugin cannot start\n"), 1;
    {
        // The inner scope ends the lock and then the state before any child opens the same data
        // folder.
        auto state = init_app_state(data);
        if (!state)
            return std::fprintf(stderr, "%s\n", state.error().c_str()), 1;
        models::SiteRecord site{kSiteId,    "Bench",   server.url, root.string(), kUser, std::nullopt,
                                "2026-01-01T00:00:00Z", "2026-01-01T00:00:00Z"};
        auto guard = (*state)->db.lock();
        if (!guard || !db::upsert_site(guard->conn(), site))
            return std::fprintf(stderr, "cannot store the site\n"), 1;
        write_random_file(root / "big.jpg", megabytes, 1);
        if (!db::upsert_media(guard->conn(), local_item("big", root / "big.jpg")))
            return std::fprintf(stderr, "cannot store the item\n"), 1;
    }
    // Needed before the first measured child: a separate process sees only what was stored, not
    // this one's memory.
    if (auto saved = credentials::save(kSiteId, kUser, kPassword); !saved)
        return std::fprintf(stderr, "%s\n(run inside a Secret Service; see the usage above)\n", saved.error().c_str()),
               1;
    write_random_file(dir / "replacement.jpg", megabytes, 2);
    write_random_file(dir / "floor.jpg", megabytes, 3);

    std::printf("push road, %zu MB files, fake plugin at %s\n", megabytes, server.url.c_str());
    // Must come before the GET further down, which fetches the floor.jpg this POST leaves on the
    // plugin.
    const Measured curl_floor =
        run_child({"curl", "-s", "-o", "/dev/null", "-u", std::string(kUser) + ":" + kPassword, "-F",
                   "file=@" + (dir / "floor.jpg").string(), server.url + "/wp-json/ambrel/v1/media"});
    const Measured upload = run_child({self, "--child-upload", data.string(), "big"});
    report("upload_media", upload, "curl multipart POST", curl_floor);
    // Runs after the upload child, because it replaces the file of the attachment that one
    // created.
    const Measured replace = run_child({self, "--child-replace", data.string(), "big", (dir / "replacement.jpg").string()});
    Measured round_trip = run_child({"curl", "-s", "-o", "/dev/null", server.url + "/uploads/2026/12/floor.jpg"});
    // The two curl runs follow one another, so their times add up while the peak is the larger of
    // the two: 0.5 s and 0.3 s with peaks of 12 and 10 MB make 0.8 s and 12 MB.
    round_trip.wall += curl_floor.wall;
    round_trip.peak_mb = std::max(round_trip.peak_mb, curl_floor.peak_mb);
    report("replace_remote (upload + download)", replace, "curl POST + GET", round_trip);

    // Built in a child so that the 72 MB of pixels never sit in the parent, where they would count
    // towards the peaks of the children started next.
    run_child({self, "--child-make-png", (dir / "photo.png").string()});
    std::printf("24-megapixel PNG: %.1f MB on disk\n", fs::file_size(dir / "photo.png") / 1048576.0);
    const Measured decode = run_child({self, "--child-decode", (dir / "photo.png").string()});
    const Measured convert = run_child({self, "--child-convert", (dir / "photo.png").string()});
    report("PNG -> JPEG conversion", convert, "PNG decode alone", decode);

    (void)credentials::remove(kSiteId, kUser);
    fs::remove_all(dir);
    return upload.ok() && replace.ok() && convert.ok() ? 0 : 1;
}
