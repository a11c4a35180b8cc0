#include "commands/scan.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include "commands/local_item.hpp"
#include "commands/scaled_originals.hpp"
#include "commands/sync_rules.hpp"
#include "db/events.hpp"
#include "db/media.hpp"
#include "db/sites.hpp"
#include "files/content.hpp"
#include "files/io_error.hpp"
#include "files/paths.hpp"
#include "files/whole_file.hpp"
#include "models/ids.hpp"

namespace ambrel::commands {

namespace fs = std::filesystem;

namespace {

// A file whose times are not older than this before its hashing may have been written again
// within the resolution of its times (a coarse clock tick, or the whole seconds some file
// systems keep), so its stamp is not kept and the next scan reads it again.
constexpr std::int64_t kRacyWindowNs = 2'000'000'000;

// ---- The walk ----

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// What the walk does in a folder: walk it for media files, look only for the application's own
// temporary files in it (the "Trash" folder), or leave it.
enum class Visit { media, temp_files, skip };
using FolderRule = std::function<Visit(const fs::path&)>;

struct WalkFindings {
    std::vector<fs::path> media;
    std::vector<fs::path> temp_files;
};

// The name part of the media candidate test; the file-type part is the caller's.
bool media_candidate_name(std::string_view name)
{
    return !name.empty() && name.front() != '.' && name != "Thumbs.db" && files::is_valid_utf8(name);
}

void walk_into(const fs::path& folder, Visit visit, const FolderRule& rule, WalkFindings& found)
{
    DirHandle dir(::opendir(folder.c_str()));
    if (!dir)
        return; // unreadable: skipped
    while (true) {
        errno = 0;
        const dirent* entry = ::readdir(dir.get());
        if (!entry)
            return; // the end, or a read error that ends this folder
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        fs::path path = folder / name;
        unsigned char type = entry->d_type;
        if (type == DT_UNKNOWN) {
            struct stat info {};
            if (::lstat(path.c_str(), &info) != 0)
                continue; // vanished while the walk ran
            type = S_ISDIR(info.st_mode) ? DT_DIR : S_ISLNK(info.st_mode) ? DT_LNK : S_ISREG(info.st_mode) ? DT_REG : DT_UNKNOWN;
        }
        const bool media = visit == Visit::media;
        if (type == DT_DIR) {
            if (!media)
                continue; // the application writes no temporary file below the "Trash" folder
            if (const Visit next = rule ? rule(path) : Visit::media; next != Visit::skip)
                walk_into(path, next, rule, found);
        } else if (type == DT_REG) {
            if (media && media_candidate_name(name))
                found.media.push_back(std::move(path));
            else if (files::is_whole_file_temp_name(name))
                found.temp_files.push_back(std::move(path));
        } else if (type == DT_LNK) {
            if (media && files::is_media_candidate(path)) // follows the link to a regular file
                found.media.push_back(std::move(path));
        }
    }
}

WalkFindings walk(const fs::path& root, const FolderRule& rule)
{
    WalkFindings found;
    walk_into(root, Visit::media, rule, found);
    return found;
}

std::int64_t nanoseconds(const timespec& time)
{
    return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

// Removes the application's temporary files that are older than this state: whatever wrote them
// has ended (a run killed part-way), since every run still going started after it.
void remove_stale_temp_files(const std::vector<fs::path>& temp_files, std::int64_t started_ns)
{
    for (const auto& path : temp_files) {
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
            continue;
        if (nanoseconds(info.st_mtim) < started_ns && nanoseconds(info.st_ctim) < started_ns)
            ::unlink(path.c_str()); // a failure leaves it for the next scan
    }
}

// ---- The site's rows ----

// The site's rows in listing order, found by local path, with the run's changes applied in place.
class SiteRows {
public:
    explicit SiteRows(std::vector<db::StampedMedia> rows) : rows_(std::move(rows)), gone_(rows_.size(), false)
    {
        by_path_.reserve(rows_.size());
        for (std::size_t i = 0; i < rows_.size(); ++i)
            if (const auto& path = rows_[i].item.local_path)
                by_path_.emplace(*path, i);
    }

    const db::StampedMedia* find(const std::string& path) const
    {
        auto found = by_path_.find(path);
        return found == by_path_.end() ? nullptr : &rows_[found->second];
    }

    // Stores a row (new or changed) as the store now holds it.
    void put(db::StampedMedia row)
    {
        reordered_ = true;
        if (auto found = by_path_.find(*row.item.local_path); found != by_path_.end()) {
            rows_[found->second] = std::move(row);
            return;
        }
        by_path_.emplace(*row.item.local_path, rows_.size());
        rows_.push_back(std::move(row));
        gone_.push_back(false);
    }
    void update_stamp(const std::string& path, std::optional<db::FileStamp> stamp)
    {
        rows_[by_path_.at(path)].stamp = std::move(stamp);
    }
    void remove(const std::string& path)
    {
        auto found = by_path_.find(path);
        if (found == by_path_.end())
            return;
        gone_[found->second] = true;
        by_path_.erase(found);
    }
    void mark_changed(std::size_t i, models::MediaItem item)
    {
        rows_[i].item = std::move(item);
        rows_[i].stamp.reset();
        reordered_ = true;
    }

    std::size_t size() const { return rows_.size(); }
    bool gone(std::size_t i) const { return gone_[i]; }
    const models::MediaItem& item(std::size_t i) const { return rows_[i].item; }

    // The rows as db::list_media would answer them now.
    std::vector<models::MediaItem> answer() &&;

private:
    std::vector<db::StampedMedia> rows_;
    std::vector<bool> gone_;
    std::unordered_map<std::string, std::size_t> by_path_;
    bool reordered_ = false;
};

// The place of a status in the media listing's order.
int listing_rank(const std::string& status)
{
    static constexpr std::array<std::string_view, 5> ranked = {"conflict", "error", "pending_upload",
                                                               "pending_replace", "pending_download"};
    for (std::size_t i = 0; i < ranked.size(); ++i)
        if (status == ranked[i])
            return static_cast<int>(i);
    return static_cast<int>(ranked.size());
}

// A byte of a file name as the listing compares it: unsigned, ASCII letters folded to lower case.
unsigned char nocase_byte(char c)
{
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 'A' && byte <= 'Z' ? static_cast<unsigned char>(byte - 'A' + 'a') : byte;
}

// The order of db::list_media: by status group, then by file name without regard to ASCII case.
bool listed_before(const models::MediaItem& a, const models::MediaItem& b)
{
    const int ra = listing_rank(a.sync_status), rb = listing_rank(b.sync_status);
    if (ra != rb)
        return ra < rb;
    return std::ranges::lexicographical_compare(a.filename, b.filename, {}, nocase_byte, nocase_byte);
}

std::vector<models::MediaItem> SiteRows::answer() &&
{
    std::vector<models::MediaItem> listed;
    listed.reserve(rows_.size());
    for (std::size_t i = 0; i < rows_.size(); ++i)
        if (!gone_[i])
            listed.push_back(std::move(rows_[i].item));
    // Unchanged rows keep the store's order, ties included.
    if (reordered_)
        std::ranges::stable_sort(listed, listed_before);
    return listed;
}

// ---- Reading the files ----

// One media file the walk accepted, with what the run needs to know of it.
struct ScanEntry {
    fs::path path;
    std::string text;
    std::optional<std::string> relative;
    const db::StampedMedia* stored = nullptr; // its row when the run began, while those rows are read
    std::optional<models::MediaItem> scaled;  // for an unscaled original: the "-scaled" file's linked row
    bool read_ahead() const { return !scaled && relative; }
};

// What the run learnt of one file while holding no lock.
struct FileReading {
    Result<LocalFileFacts> facts = fail("not read");
    std::optional<db::FileStamp> stamp; // kept with the hash; none while the file is racy
};

db::FileStamp stamp_of(const struct stat& info)
{
    return {static_cast<std::int64_t>(info.st_size), nanoseconds(info.st_mtim), nanoseconds(info.st_ctim),
            static_cast<std::int64_t>(info.st_ino)};
}

// The stored hash when the file's metadata still matches the stamp it was read with, else a
// fresh read. `settled_before_ns`: a file with times from then on is racy and gets no stamp.
FileReading read_file(const fs::path& path, const db::StampedMedia* stored, std::int64_t settled_before_ns)
{
    FileReading reading;
    if (stored && stored->stamp && stored->item.local_hash) {
        struct stat info {};
        if (::stat(path.c_str(), &info) == 0 && stamp_of(info) == *stored->stamp) {
            reading.facts = local_file_facts(*stored->item.local_hash, info);
            reading.stamp = stored->stamp;
            return reading;
        }
    }
    auto hashed = files::sha256_file_and_stat(path);
    if (!hashed) {
        reading.facts = fail(std::move(hashed).error());
        return reading;
    }
    if (const auto& info = hashed->info;
        info && nanoseconds(info->st_mtim) < settled_before_ns && nanoseconds(info->st_ctim) < settled_before_ns)
        reading.stamp = stamp_of(*info);
    reading.facts = local_file_facts(std::move(hashed->hash), hashed->info);
    return reading;
}

// Reads the entries on every core. Past the first failure (in walk order) nothing more is read:
// the run ends there.
std::vector<FileReading> read_entries(const std::vector<ScanEntry>& entries)
{
    std::vector<FileReading> readings(entries.size());
    const std::int64_t settled_before_ns = files::file_clock_now_ns() - kRacyWindowNs;
    constexpr std::size_t kBatch = 16;
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> first_failure{std::numeric_limits<std::size_t>::max()};
    auto work = [&] {
        for (;;) {
            const std::size_t start = next.fetch_add(kBatch, std::memory_order_relaxed);
            if (start >= entries.size())
                return;
            for (std::size_t i = start; i < std::min(start + kBatch, entries.size()); ++i) {
                if (i > first_failure.load(std::memory_order_relaxed))
                    return;
                if (!entries[i].read_ahead())
                    continue;
                readings[i] = read_file(entries[i].path, entries[i].stored, settled_before_ns);
                if (!readings[i].facts) {
                    std::size_t seen = first_failure.load();
                    while (i < seen && !first_failure.compare_exchange_weak(seen, i)) {
                    }
                }
            }
        }
    };
    std::vector<std::thread> helpers;
    const std::size_t wanted = std::min<std::size_t>(std::max(1u, std::thread::hardware_concurrency()),
                                                     entries.size() / kBatch + 1);
    // Fewer helpers than asked for (none, even) only means more reading on this thread.
    try {
        for (std::size_t i = 1; i < wanted; ++i)
            helpers.emplace_back(work);
    } catch (const std::system_error&) {
    }
    work();
    for (auto& helper : helpers)
        helper.join();
    return readings;
}

// ---- Writing ----

// Gathers the run's writes into one transaction, committed on every way out, a failure
// included: what was stored before a failure stays, as it would row by row.
class WriteBatch {
public:
    explicit WriteBatch(db::Connection& conn) : conn_(conn) {}
    WriteBatch(const WriteBatch&) = delete;
    WriteBatch& operator=(const WriteBatch&) = delete;
    ~WriteBatch() { (void)commit(); }

    Status begin()
    {
        AMBREL_TRY(conn_.execute_batch("BEGIN"));
        open_ = true;
        return {};
    }
    Status commit()
    {
        if (!open_)
            return {};
        open_ = false;
        auto committed = conn_.execute_batch("COMMIT");
        if (!committed) // a refused COMMIT (busy) leaves the transaction open: end it
            (void)conn_.execute_batch("ROLLBACK");
        return committed;
    }
    void rollback()
    {
        if (std::exchange(open_, false))
            (void)conn_.execute_batch("ROLLBACK");
    }

private:
    db::Connection& conn_;
    bool open_ = false;
};

Status record_event(db::Connection& conn, const models::MediaItem& item, const std::string& type,
                    const std::string& message, const std::string& at)
{
    AMBREL_TRY(db::insert_event(conn, item.site_id, item.id, type, "success", message, at));
    return {};
}

// Whether an evaluation leaves the stored row as it was, but for the times a write stamps.
bool same_but_write_times(const models::MediaItem& stored, models::MediaItem& evaluated)
{
    std::string updated_at = std::exchange(evaluated.updated_at, stored.updated_at);
    std::optional<std::string> last_synced_at = std::exchange(evaluated.last_synced_at, stored.last_synced_at);
    const bool same = evaluated == stored;
    evaluated.updated_at = std::move(updated_at);
    evaluated.last_synced_at = std::move(last_synced_at);
    return same;
}

// Stores the row of every file the walk accepted; an unchanged file leaves its row untouched.
Status store_files(db::Connection& conn, const models::SiteRecord& site, const std::vector<ScanEntry>& entries,
                   std::vector<FileReading>& readings, const std::vector<bool>& written_meanwhile, SiteRows& rows,
                   std::unordered_set<std::string>& seen)
{
    const std::string now = models::utc_now();
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const ScanEntry& entry = entries[i];
        if (entry.scaled) {
            if (AMBREL_TRY(cleanup_unlinked_scaled_original_sibling(conn, site, *entry.scaled, entry.text, entry.path))) {
                rows.remove(entry.text);
                continue;
            }
            // Owned by a linked row: read now, and not stamped (it was left out of the reading ahead).
            readings[i] = read_file(entry.path, nullptr, std::numeric_limits<std::int64_t>::min());
        }
        seen.insert(entry.text);
        // A row another command wrote while the file was read is left to the next scan.
        if (!entry.relative || written_meanwhile[i])
            continue;
        FileReading& reading = readings[i];
        if (!reading.facts)
            return fail(std::move(reading.facts).error());

        const db::StampedMedia* existing = rows.find(entry.text);
        models::MediaItem item =
            media_item_from_facts(site.id, entry.path, *entry.relative,
                                  existing ? std::optional(existing->item) : std::nullopt, std::move(*reading.facts), now);
        if (existing && same_but_write_times(existing->item, item)) {
            if (existing->stamp != reading.stamp) {
                AMBREL_TRY(db::upsert_media_with_stamp(conn, existing->item, reading.stamp));
                rows.update_stamp(entry.text, reading.stamp);
            }
            continue;
        }
        AMBREL_TRY(db::upsert_media_with_stamp(conn, item, reading.stamp));
        if (!existing)
            AMBREL_TRY(record_event(conn, item, "local_media_added", "Added " + item.filename + " locally", now));
        rows.put({std::move(item), reading.stamp});
    }
    return {};
}

// Whether nothing lies at the path. Only "no such file" counts: a path that cannot be looked at
// (permissions) is not known to be gone.
bool nothing_at(const std::string& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

// Settles the rows whose file has gone, in listing order.
Status settle_missing_files(db::Connection& conn, const models::SiteRecord& site, SiteRows& rows,
                            const std::unordered_set<std::string>& seen)
{
    const std::string now = models::utc_now();
    std::vector<std::size_t> candidates;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const models::MediaItem& row = rows.item(i);
        if (rows.gone(i) || row.sync_status == "trashed" || !row.local_path || seen.contains(*row.local_path) ||
            files::is_in_trash(site.local_root, fs::path(*row.local_path)))
            continue;
        candidates.push_back(i);
    }
    std::ranges::stable_sort(candidates, [&](std::size_t a, std::size_t b) {
        return listed_before(rows.item(a), rows.item(b));
    });
    for (const std::size_t i : candidates) {
        models::MediaItem row = rows.item(i);
        if (!nothing_at(*row.local_path))
            continue; // still there, just not a media file the walk accepted
        if (!row.wp_attachment_id) {
            AMBREL_TRY(db::delete_media(conn, site.id, row.id));
            AMBREL_TRY(record_event(conn, row, "local_media_removed", row.filename + " was removed locally", now));
            rows.remove(*row.local_path);
            continue;
        }
        if (!row.local_hash || row.sync_status == "pending_delete")
            continue;
        row.local_hash.reset();
        row.local_modified_at.reset();
        clear_accepted_difference(row);
        row.sync_status = "pending_delete";
        row.updated_at = now;
        AMBREL_TRY(db::upsert_media(conn, row));
        AMBREL_TRY(record_event(conn, row, "local_delete_detected",
                                row.filename + " was removed locally and is waiting for WordPress trash confirmation",
                                now));
        rows.mark_changed(i, std::move(row));
    }
    return {};
}

// ---- The sync folder ----

// Creates the folder with every missing parent. Something else in the way is reported as
// mkdir reports it ("File exists"), not as the library's "Not a directory".
Status create_folder_all(const fs::path& folder)
{
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (!ec)
        return {};
    std::error_code ignored;
    if (fs::symlink_status(folder, ignored).type() != fs::file_type::not_found && !fs::is_directory(folder, ignored))
        return fail(files::os_error_text(EEXIST));
    return fail(files::os_error_text(ec));
}

// The sync folder must be there as a folder: a missing one is an unplugged drive or a renamed
// folder, never a sign that the user deleted every file.
Status check_sync_folder(const models::SiteRecord& site)
{
    struct stat info {};
    if (::stat(site.local_root.c_str(), &info) != 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            return fail("The sync folder " + site.local_root +
                        " is missing. Reconnect its drive or restore it; nothing was changed.");
        return fail(files::os_error_text(errno));
    }
    if (!S_ISDIR(info.st_mode))
        return fail("The sync folder " + site.local_root + " is not a folder. Restore it; nothing was changed.");
    return {};
}

} // namespace

std::vector<fs::path> media_candidates_below(const fs::path& root, const std::function<bool(const fs::path&)>& enter)
{
    FolderRule rule;
    if (enter)
        rule = [&](const fs::path& folder) { return enter(folder) ? Visit::media : Visit::skip; };
    return walk(root, rule).media;
}

Status ensure_sync_folders(const fs::path& local_root)
{
    AMBREL_TRY(create_folder_all(local_root));
    AMBREL_TRY(create_folder_all(local_root / files::kTrashFolder));
    return {};
}

Result<std::vector<models::MediaItem>> scan_local_folder(AppState& state, const std::string& site_id)
{
    // One scan of a site at a time: a second one waits, then finds the work done.
    const auto running = state.scans.acquire(site_id);

    // The rows as they stand before the walk, and a mark to tell whether anyone writes meanwhile.
    models::SiteRecord site;
    std::vector<db::StampedMedia> before;
    db::Connection::ChangeMark mark;
    {
        auto guard = AMBREL_TRY(state.db.lock());
        site = AMBREL_TRY(db::get_site(guard.conn(), site_id));
        before = AMBREL_TRY(db::list_media_with_stamps(guard.conn(), site.id));
        mark = AMBREL_TRY(guard.conn().change_mark());
    }
    AMBREL_TRY(check_sync_folder(site));
    const fs::path root(site.local_root);
    AMBREL_TRY(create_folder_all(root / files::kTrashFolder));

    // Walk and read the files without the lock: other commands go on meanwhile.
    const fs::path trash = root / files::kTrashFolder;
    WalkFindings found = walk(root, [&](const fs::path& folder) {
        return !files::is_in_trash(site.local_root, folder) ? Visit::media
               : folder == trash                             ? Visit::temp_files
                                                             : Visit::skip;
    });
    remove_stale_temp_files(found.temp_files, state.started_ns);

    SiteRows rows(std::move(before));
    // The unscaled originals of the linked rows, each with the row of its "-scaled" file.
    std::unordered_map<std::string, const models::MediaItem*> unscaled;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const models::MediaItem& row = rows.item(i);
        if (row.wp_attachment_id && row.local_path)
            if (auto sibling = scaled_original_sibling_path(*row.local_path))
                unscaled.emplace(files::path_to_string(*sibling), &row);
    }
    std::vector<ScanEntry> entries;
    entries.reserve(found.media.size());
    for (auto& path : found.media) {
        ScanEntry entry;
        entry.text = files::path_to_string(path);
        entry.relative = files::relative_upload_path(root, path);
        entry.stored = rows.find(entry.text);
        if (auto owner = unscaled.find(entry.text); owner != unscaled.end())
            entry.scaled = *owner->second;
        entry.path = std::move(path);
        entries.push_back(std::move(entry));
    }
    std::vector<FileReading> readings = read_entries(entries);

    auto guard = AMBREL_TRY(state.db.lock());
    db::Connection& conn = guard.conn();
    site = AMBREL_TRY(db::get_site(conn, site.id));
    // Rows another command wrote while the files were read are taken as they now stand, and
    // their files are left to the next scan.
    std::vector<bool> written_meanwhile(entries.size(), false);
    if (AMBREL_TRY(conn.change_mark()) != mark) {
        SiteRows now(AMBREL_TRY(db::list_media_with_stamps(conn, site.id)));
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const db::StampedMedia* current = now.find(entries[i].text);
            const db::StampedMedia* earlier = entries[i].stored;
            written_meanwhile[i] = (current == nullptr) != (earlier == nullptr) || (current && *current != *earlier);
        }
        rows = std::move(now);
    }
    for (auto& entry : entries)
        entry.stored = nullptr; // the rows change from here on

    std::unordered_set<std::string> seen;
    seen.reserve(entries.size());
    WriteBatch batch(conn);
    AMBREL_TRY(batch.begin());
    AMBREL_TRY(store_files(conn, site, entries, readings, written_meanwhile, rows, seen));
    // A folder that went away while the run read it is no reason to settle every row as gone.
    if (auto there = check_sync_folder(site); !there) {
        batch.rollback();
        return fail(std::move(there).error());
    }
    AMBREL_TRY(settle_missing_files(conn, site, rows, seen));
    AMBREL_TRY(batch.commit());
    return std::move(rows).answer();
}

} // namespace ambrel::commands
