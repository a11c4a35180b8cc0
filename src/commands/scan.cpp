#include "commands/scan.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <functional>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "commands/item_guard.hpp"
#include "commands/listing.hpp"
#include "commands/local_item.hpp"
#include "commands/scaled_originals.hpp"
#include "commands/sync_folder.hpp"
#include "commands/sync_rules.hpp"
#include "db/events.hpp"
#include "db/media.hpp"
#include "db/sites.hpp"
#include "files/change_time.hpp"
#include "files/content.hpp"
#include "files/io_error.hpp"
#include "files/paths.hpp"
#include "files/whole_file.hpp"
#include "files/workers.hpp"
#include "state/scan_index.hpp"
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

// A media file the walk accepted: its path, its path below the root (names joined with "/", as
// they are on disk) and its metadata (links followed).
struct WalkedFile {
    fs::path path;
    std::string relative;
    struct stat info {};
};

struct WalkFindings {
    std::vector<WalkedFile> media;
    std::vector<fs::path> temp_files;
    std::size_t settled = 0; // media files the walk's filter took as they were
    bool links = false;      // a media file was met through a link
};

// Tells that a media file needs nothing: the walk then only counts it. Asked once for each folder
// the walk enters (`here` for its files), then for each media file there by its name.
class SettledFilter {
public:
    virtual ~SettledFilter() = default;
    virtual const void* enter(const fs::path& folder) = 0;
    virtual bool settled(const void* here, const fs::path& folder, std::string_view name, const struct stat& info) = 0;
};

// The name part of the media candidate test; the file-type part is the caller's.
bool media_candidate_name(std::string_view name)
{
    return !name.empty() && name.front() != '.' && name != "Thumbs.db" && files::is_valid_utf8(name);
}

void walk_into(const fs::path& folder, const std::string& relative, Visit visit, const FolderRule& rule,
               SettledFilter* settled, WalkFindings& found)
{
    DirHandle dir(::opendir(folder.c_str()));
    if (!dir)
        return; // unreadable: skipped
    const int dir_fd = ::dirfd(dir.get());
    const bool media = visit == Visit::media;
    const void* here = settled && media ? settled->enter(folder) : nullptr;
    while (true) {
        errno = 0;
        const dirent* entry = ::readdir(dir.get());
        if (!entry)
            return; // the end, or a read error that ends this folder
        const char* name = entry->d_name;
        const std::string_view name_view = name;
        if (name_view == "." || name_view == "..")
            continue;
        struct stat info {};
        unsigned char type = entry->d_type;
        if (type == DT_UNKNOWN) {
            if (::fstatat(dir_fd, name, &info, AT_SYMLINK_NOFOLLOW) != 0)
                continue; // vanished while the walk ran
            type = S_ISDIR(info.st_mode) ? DT_DIR : S_ISLNK(info.st_mode) ? DT_LNK : S_ISREG(info.st_mode) ? DT_REG : DT_UNKNOWN;
        }
        if (type == DT_DIR) {
            if (!media)
                continue; // the application writes no temporary file below the "Trash" folder
            fs::path path = folder / name_view;
            if (const Visit next = rule ? rule(path) : Visit::media; next != Visit::skip)
                walk_into(path, relative.empty() ? std::string(name_view) : relative + "/" + name, next, rule, settled,
                          found);
        } else if (type == DT_REG || type == DT_LNK) {
            if (media && media_candidate_name(name_view)) {
                // A link counts as the regular file it leads to.
                found.links = found.links || type == DT_LNK;
                if (::fstatat(dir_fd, name, &info, type == DT_LNK ? 0 : AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode))
                    continue;
                if (here && settled->settled(here, folder, name_view, info)) {
                    ++found.settled;
                    continue;
                }
                found.media.push_back(
                    {folder / name_view, relative.empty() ? std::string(name_view) : relative + "/" + name, info});
            } else if (type == DT_REG && files::is_whole_file_temp_name(name_view)) {
                found.temp_files.push_back(folder / name_view);
            }
        }
    }
}

WalkFindings walk(const fs::path& root, const FolderRule& rule, SettledFilter* settled = nullptr)
{
    WalkFindings found;
    walk_into(root, "", Visit::media, rule, settled, found);
    return found;
}

std::int64_t nanoseconds(const timespec& time)
{
    return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

// ---- The site's rows ----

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

// Sorts rows (and what lies beside them) into listing order. The rows are large: their order is
// worked out on indices, then each row moves once along its cycle. Equal rows keep their order.
void sort_in_listing_order(std::vector<models::MediaItem>& items,
                           std::vector<std::optional<db::FileStamp>>* beside = nullptr)
{
    std::vector<std::size_t> order(items.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::ranges::stable_sort(order, [&](std::size_t a, std::size_t b) { return listed_before(items[a], items[b]); });
    for (std::size_t start = 0; start < order.size(); ++start) {
        if (order[start] == start)
            continue;
        models::MediaItem held = std::move(items[start]);
        std::optional<db::FileStamp> held_beside = beside ? (*beside)[start] : std::nullopt;
        std::size_t to = start;
        while (order[to] != start) {
            const std::size_t from = order[to];
            items[to] = std::move(items[from]);
            if (beside)
                (*beside)[to] = (*beside)[from];
            order[to] = to;
            to = from;
        }
        items[to] = std::move(held);
        if (beside)
            (*beside)[to] = held_beside;
        order[to] = to;
    }
}

// The site's rows in listing order, found by local path, with the run's changes applied in place;
// they become the answer.
class SiteRows {
public:
    explicit SiteRows(db::StampedMediaList list)
        : items_(std::move(list.items)), stamps_(std::move(list.stamps)), gone_(items_.size(), false)
    {
        sort_in_listing_order(items_, &stamps_);
        by_path_.reserve(items_.size());
        for (std::size_t i = 0; i < items_.size(); ++i)
            if (const auto& path = items_[i].local_path)
                by_path_.emplace(*path, i);
    }

    // Room for this many more rows, so that adding them never moves the rows already held.
    void reserve_more(std::size_t more)
    {
        items_.reserve(items_.size() + more);
        stamps_.reserve(stamps_.size() + more);
        gone_.reserve(gone_.size() + more);
        by_path_.reserve(by_path_.size() + more);
    }

    std::optional<std::size_t> find(const std::string& path) const
    {
        auto found = by_path_.find(path);
        return found == by_path_.end() ? std::nullopt : std::optional(found->second);
    }
    std::size_t size() const { return items_.size(); }
    bool gone(std::size_t i) const { return gone_[i]; }
    const models::MediaItem& item(std::size_t i) const { return items_[i]; }
    const std::optional<db::FileStamp>& stamp(std::size_t i) const { return stamps_[i]; }
    // Whether row i here is the same as row j there, stamp included.
    bool same_row(std::size_t i, const SiteRows& other, std::size_t j) const
    {
        return items_[i] == other.items_[j] && stamps_[i] == other.stamps_[j];
    }

    // A row the store now holds: written at its index, or added.
    void put(std::optional<std::size_t> at, models::MediaItem item, std::optional<db::FileStamp> stamp)
    {
        reordered_ = true;
        if (at) {
            items_[*at] = std::move(item);
            stamps_[*at] = std::move(stamp);
            return;
        }
        by_path_.emplace(*item.local_path, items_.size());
        items_.push_back(std::move(item));
        stamps_.push_back(std::move(stamp));
        gone_.push_back(false);
    }
    // Row i now stands at another path (it was linked to a file found there).
    void move(std::size_t i, models::MediaItem item, std::optional<db::FileStamp> stamp)
    {
        if (const auto& old = items_[i].local_path)
            if (auto found = by_path_.find(*old); found != by_path_.end() && found->second == i)
                by_path_.erase(found);
        by_path_[*item.local_path] = i;
        put(i, std::move(item), std::move(stamp));
    }
    // Row i, to be changed in place and then stored().
    models::MediaItem& row_to_change(std::size_t i) { return items_[i]; }
    void stored(std::size_t i, std::optional<db::FileStamp> stamp, bool reorders)
    {
        stamps_[i] = std::move(stamp);
        reordered_ = reordered_ || reorders;
    }
    void remove(const std::string& path)
    {
        auto found = by_path_.find(path);
        if (found == by_path_.end())
            return;
        gone_[found->second] = true;
        by_path_.erase(found);
    }

    // The rows as db::list_media would answer them now.
    std::vector<models::MediaItem> answer() &&
    {
        std::size_t kept = 0;
        for (std::size_t i = 0; i < items_.size(); ++i)
            if (!gone_[i]) {
                if (kept != i)
                    items_[kept] = std::move(items_[i]);
                ++kept;
            }
        items_.resize(kept);
        if (reordered_)
            sort_in_listing_order(items_);
        return std::move(items_);
    }

private:
    std::vector<models::MediaItem> items_;
    std::vector<std::optional<db::FileStamp>> stamps_;
    std::vector<bool> gone_;
    std::unordered_map<std::string, std::size_t> by_path_;
    bool reordered_ = false;
};

// Removes the application's temporary files that an earlier run left (one killed part-way): older
// than this state, since every run still going started after it, and tracked by no row (a file
// stored under such a name before names of that shape were kept for temporary files).
void remove_stale_temp_files(const std::vector<fs::path>& temp_files, std::int64_t started_ns,
                             const std::function<bool(const std::string&)>& tracked)
{
    for (const auto& path : temp_files) {
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
            continue;
        if (nanoseconds(info.st_mtim) >= started_ns || nanoseconds(info.st_ctim) >= started_ns)
            continue;
        if (tracked(files::path_to_string(path)))
            continue;
        ::unlink(path.c_str()); // a failure leaves it for the next scan
    }
}

// ---- Reading the files ----

// One media file the walk accepted, with what the run needs to know of it.
struct ScanEntry {
    WalkedFile file;
    std::string text;                        // the path as the store keeps it
    std::string relative;                    // the relative path as the store keeps it
    std::optional<std::size_t> stored;       // its row when the run began
    std::unique_ptr<models::MediaItem> scaled; // for an unscaled original: the "-scaled" file's linked row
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

// The stored hash while the file's metadata from the walk matches the stamp it was read with.
std::optional<FileReading> reuse_stored_hash(const ScanEntry& entry, const SiteRows& rows)
{
    if (!entry.stored)
        return std::nullopt;
    const auto& stamp = rows.stamp(*entry.stored);
    const auto& hash = rows.item(*entry.stored).local_hash;
    if (!stamp || !hash || *stamp != stamp_of(entry.file.info))
        return std::nullopt;
    return FileReading{local_file_facts(*hash, entry.file.info), stamp};
}

// Hashes the file. `settled_before_ns`: a file with times from then on is racy and gets no stamp.
FileReading hash_file(const fs::path& path, std::int64_t settled_before_ns)
{
    FileReading reading;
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

// Reads the entries on threads of its own while the caller goes on (storing the rows of the
// entries read so far): the stored hash where it still holds, the others hashed on every core, in
// walk order. Past the first failure (in walk order) nothing more is read: the run ends there.
class EntryReader {
public:
    EntryReader(const std::vector<ScanEntry>& entries, const SiteRows& rows)
        : entries_(entries), readings_(entries.size()), ready_(std::make_unique<std::atomic<bool>[]>(entries.size()))
    {
        files::ChangeTimeKeepers keepers;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            // An unscaled original is settled under the lock first. Where the file system keeps
            // no change time, a stamp cannot show a same-size edit whose modification time was set
            // back: such files are read again on every scan.
            const WalkedFile& file = entries[i].file;
            if (entries[i].scaled) {
                ready_[i].store(true);
            } else if (!keepers.keeps(file.info.st_dev, file.path)) {
                to_hash_.push_back(i);
            } else if (auto reused = reuse_stored_hash(entries[i], rows)) {
                readings_[i] = std::move(*reused);
                ready_[i].store(true);
            } else {
                to_hash_.push_back(i);
            }
        }
        if (to_hash_.empty())
            return;
        std::uint64_t bytes = 0;
        for (const std::size_t i : to_hash_)
            bytes += file_bytes(i);
        bytes_left_.store(bytes);
        settled_before_ns_ = files::file_clock_now_ns() - kRacyWindowNs;
        // The caller stores meanwhile: one thread fewer than the cores, but one at least.
        const std::size_t wanted = std::min<std::size_t>(std::max(2u, std::thread::hardware_concurrency()) - 1,
                                                         to_hash_.size() / kBatch + 1);
        try {
            for (std::size_t i = 0; i < wanted; ++i)
                threads_.emplace_back([this] { work(); });
        } catch (const std::system_error&) {
        }
        if (threads_.empty())
            work(); // no thread to be had: read them all now
    }
    EntryReader(const EntryReader&) = delete;
    EntryReader& operator=(const EntryReader&) = delete;
    ~EntryReader()
    {
        stopping_.store(true);
        threads_.clear(); // joins
    }

    // Returns once at most `bytes` of the files are still to be read. The caller takes the store's
    // lock after it: the rows are stored while the last files are read, and a folder of large
    // files keeps no other command waiting while most of its bytes are read.
    void wait_until_left(std::uint64_t bytes)
    {
        for (auto left = bytes_left_.load(); left > bytes; left = bytes_left_.load())
            bytes_left_.wait(left);
    }

    // The reading of entry i, once there; a failure for an entry not read.
    FileReading& take(std::size_t i)
    {
        ready_[i].wait(false);
        return readings_[i];
    }

private:
    static constexpr std::size_t kBatch = 16;

    std::uint64_t file_bytes(std::size_t i) const
    {
        return static_cast<std::uint64_t>(std::max<off_t>(entries_[i].file.info.st_size, 0));
    }

    void work()
    {
        for (;;) {
            const std::size_t start = next_.fetch_add(kBatch, std::memory_order_relaxed);
            if (start >= to_hash_.size())
                return;
            for (std::size_t k = start; k < std::min(start + kBatch, to_hash_.size()); ++k) {
                const std::size_t i = to_hash_[k];
                // Past a failure, or once the caller is gone, an entry is left unread.
                if (!stopping_.load(std::memory_order_relaxed) && i < first_failure_.load(std::memory_order_relaxed)) {
                    readings_[i] = hash_file(entries_[i].file.path, settled_before_ns_);
                    if (!readings_[i].facts) {
                        std::size_t seen = first_failure_.load();
                        while (i < seen && !first_failure_.compare_exchange_weak(seen, i)) {
                        }
                    }
                }
                ready_[i].store(true, std::memory_order_release);
                ready_[i].notify_one();
                bytes_left_.fetch_sub(file_bytes(i));
                bytes_left_.notify_all();
            }
        }
    }

    const std::vector<ScanEntry>& entries_;
    std::vector<FileReading> readings_;
    std::unique_ptr<std::atomic<bool>[]> ready_;
    std::vector<std::size_t> to_hash_;
    std::int64_t settled_before_ns_ = 0;
    std::atomic<std::size_t> next_{0};
    std::atomic<std::size_t> first_failure_{std::numeric_limits<std::size_t>::max()};
    std::atomic<bool> stopping_{false};
    std::atomic<std::uint64_t> bytes_left_{0};
    std::vector<std::jthread> threads_; // last: joined before the rest goes
};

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

bool nothing_at(const std::string& path);

// The linked rows whose file is missing from the folder, by the hash of their attachment's bytes:
// a file the walk finds with those bytes is theirs (moved, renamed, or put back from a backup)
// and is linked to them instead of being uploaded as another attachment.
class FilesWanted {
public:
    FilesWanted(const models::SiteRecord& site, const SiteRows& rows, const std::vector<ScanEntry>& entries,
                std::function<bool(const std::string&)> busy)
        : busy_(std::move(busy))
    {
        std::unordered_set<std::string> walked;
        for (const auto& entry : entries)
            walked.insert(entry.text);
        const files::TrashFolder trash(site.local_root);
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const models::MediaItem& row = rows.item(i);
            if (!row.wp_attachment_id || !row.remote_hash || row.sync_status == "trashed" ||
                row.sync_status == "ignored")
                continue;
            if (row.local_path && (walked.contains(*row.local_path) ||
                                   trash.contains(*row.local_path) ||
                                   !nothing_at(*row.local_path)))
                continue;
            if (!busy_(row.id))
                by_hash_.emplace(*row.remote_hash, i);
        }
    }

    // Whether an upload or a replacement of the item runs now: its row is left to it.
    bool busy(const std::string& id) const { return busy_(id); }

    // A row that wants a file with these bytes, taken (each is given one file).
    std::optional<std::size_t> take(const std::string& hash)
    {
        auto found = by_hash_.find(hash);
        if (found == by_hash_.end())
            return std::nullopt;
        const std::size_t row = found->second;
        by_hash_.erase(found);
        return row;
    }

private:
    std::function<bool(const std::string&)> busy_;
    std::unordered_multimap<std::string, std::size_t> by_hash_;
};

// Stores the row of every file the walk accepted; an unchanged file leaves its row untouched.
// `written_meanwhile`: rows another command wrote while the files were read, left to the next scan.
Status store_files(db::Connection& conn, const models::SiteRecord& site, const std::vector<ScanEntry>& entries,
                   EntryReader& readings, const std::vector<bool>& written_meanwhile, SiteRows& rows,
                   std::unordered_set<std::string>& seen, FilesWanted& wanted)
{
    const std::string now = models::utc_now();
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const ScanEntry& entry = entries[i];
        if (entry.scaled) {
            if (AMBREL_TRY(cleanup_unlinked_scaled_original_sibling(conn, site, *entry.scaled, entry.text,
                                                                     entry.file.path))) {
                rows.remove(entry.text);
                continue;
            }
            // Owned by a linked row: read now, and not stamped (it was left out of the reading ahead).
            readings.take(i) = hash_file(entry.file.path, std::numeric_limits<std::int64_t>::min());
        }
        seen.insert(entry.text);
        if (written_meanwhile[i])
            continue;
        FileReading& reading = readings.take(i);
        if (!reading.facts)
            return fail(std::move(reading.facts).error());

        const std::optional<std::size_t> at = rows.find(entry.text);
        // A new file, or one only waiting to be uploaded, that holds the bytes of an attachment
        // whose own file is missing: it is that attachment's file.
        if (!at || (!rows.item(*at).wp_attachment_id && rows.item(*at).sync_status == "pending_upload" &&
                    !wanted.busy(rows.item(*at).id)))
            if (const auto owner = wanted.take(reading.facts->hash)) {
                if (at) {
                    AMBREL_TRY(db::delete_media(conn, site.id, rows.item(*at).id));
                    rows.remove(entry.text);
                }
                models::MediaItem item = media_item_from_facts(site.id, entry.file.path, entry.relative,
                                                               rows.item(*owner), std::move(*reading.facts), now);
                AMBREL_TRY(db::upsert_media_with_stamp(conn, item, reading.stamp));
                rows.move(*owner, std::move(item), reading.stamp);
                continue;
            }
        if (at) {
            models::MediaItem& row = rows.row_to_change(*at);
            const bool changed =
                reevaluate_local_item(row, site.id, entry.file.path, entry.relative, std::move(*reading.facts), now);
            if (changed || rows.stamp(*at) != reading.stamp) {
                AMBREL_TRY(db::upsert_media_with_stamp(conn, row, reading.stamp));
                rows.stored(*at, reading.stamp, changed);
            }
            continue;
        }
        models::MediaItem item = media_item_from_facts(site.id, entry.file.path, entry.relative, std::nullopt,
                                                       std::move(*reading.facts), now);
        AMBREL_TRY(db::upsert_media_with_stamp(conn, item, reading.stamp));
        AMBREL_TRY(record_event(conn, item, "local_media_added", "Added " + item.filename + " locally", now));
        rows.put(std::nullopt, std::move(item), reading.stamp);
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

// Whether a linked row changes when its file is gone: one with a local hash that is not already
// "pending_delete", and one without a base that is (it waits for WordPress's file instead).
bool changes_when_gone(const models::MediaItem& row)
{
    if (row.sync_status == "pending_delete")
        return !row.file_hash;
    return row.local_hash.has_value();
}

// Settles the rows whose file has gone, in listing order.
Status settle_missing_files(db::Connection& conn, const models::SiteRecord& site, SiteRows& rows,
                            const std::unordered_set<std::string>& seen)
{
    const std::string now = models::utc_now();
    const files::TrashFolder trash(site.local_root);
    std::vector<std::size_t> candidates;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const models::MediaItem& row = rows.item(i);
        if (rows.gone(i) || row.sync_status == "trashed" || !row.local_path || seen.contains(*row.local_path) ||
            trash.contains(*row.local_path))
            continue;
        candidates.push_back(i);
    }
    std::ranges::stable_sort(candidates,
                             [&](std::size_t a, std::size_t b) { return listed_before(rows.item(a), rows.item(b)); });
    for (const std::size_t i : candidates) {
        const models::MediaItem& found = rows.item(i);
        if (!nothing_at(*found.local_path))
            continue; // still there, just not a media file the walk accepted
        if (!found.wp_attachment_id) {
            const models::MediaItem row = found;
            AMBREL_TRY(db::delete_media(conn, site.id, row.id));
            AMBREL_TRY(record_event(conn, row, "local_media_removed", row.filename + " was removed locally", now));
            rows.remove(*row.local_path);
            continue;
        }
        if (!changes_when_gone(found))
            continue;
        models::MediaItem row = found;
        row.local_hash.reset();
        row.local_modified_at.reset();
        clear_accepted_difference(row);
        row.updated_at = now;
        // Never in step with WordPress (no base), the file was the user's own, not WordPress's, and
        // WordPress has no deletion to follow: the item waits for WordPress's file again, as it did
        // before that file appeared.
        const bool in_step_once = row.file_hash.has_value();
        row.sync_status = in_step_once ? "pending_delete" : "pending_download";
        AMBREL_TRY(db::upsert_media(conn, row));
        if (in_step_once)
            AMBREL_TRY(record_event(conn, row, "local_delete_detected",
                                    row.filename +
                                        " was removed locally and is waiting for WordPress trash confirmation",
                                    now));
        rows.put(i, std::move(row), std::nullopt); // the store forgot the stamp with the hash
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

} // namespace

std::vector<fs::path> media_candidates_below(const fs::path& root, const std::function<bool(const fs::path&)>& enter)
{
    FolderRule rule;
    if (enter)
        rule = [&](const fs::path& folder) { return enter(folder) ? Visit::media : Visit::skip; };
    std::vector<fs::path> paths;
    for (auto& file : walk(root, rule).media)
        paths.push_back(std::move(file.path));
    return paths;
}

namespace {

// ---- The index of the last scan ----

ScanIndexEntry index_entry(const models::MediaItem& row, const std::optional<db::FileStamp>& stamp, bool watched)
{
    ScanIndexEntry entry;
    entry.stamp = row.local_hash ? stamp : std::nullopt;
    entry.linked = row.wp_attachment_id.has_value();
    entry.watched = watched;
    entry.changes_when_gone = !entry.linked || changes_when_gone(row);
    return entry;
}

bool watched_by_missing_pass(const files::TrashFolder& trash, const models::MediaItem& row)
{
    return row.sync_status != "trashed" && row.local_path && !trash.contains(*row.local_path);
}

// The index of every row as the run leaves them.
std::shared_ptr<ScanIndex> index_of(const models::SiteRecord& site, const SiteRows& rows, db::Connection::ChangeMark mark)
{
    auto index = std::make_shared<ScanIndex>();
    index->local_root = site.local_root;
    index->mark = mark;
    const files::TrashFolder trash(site.local_root);
    for (std::size_t i = 0; i < rows.size(); ++i)
        if (!rows.gone(i) && rows.item(i).local_path)
            index->add(*rows.item(i).local_path,
                       index_entry(rows.item(i), rows.stamp(i), watched_by_missing_pass(trash, rows.item(i))));
    index->finish();
    return index;
}

// The rows a run over part of the site changed, written into the index.
void update_index(ScanIndex& index, const models::SiteRecord& site, const SiteRows& rows,
                  const std::vector<std::string>& paths)
{
    for (const auto& path : paths)
        index.erase(path);
    const files::TrashFolder trash(site.local_root);
    for (std::size_t i = 0; i < rows.size(); ++i)
        if (!rows.gone(i) && rows.item(i).local_path)
            index.put(*rows.item(i).local_path,
                      index_entry(rows.item(i), rows.stamp(i), watched_by_missing_pass(trash, rows.item(i))));
}

// Which files a walk must hand over against the index: the media files whose rows the index
// vouches for (a stamp that matches, on a file system that keeps change times) are only counted,
// their stamps noted in `seen` when one is given.
class IndexFilter : public SettledFilter {
public:
    IndexFilter(const ScanIndex& index, WalkedStamps* seen) : index_(index), seen_(seen) {}

    // The folder's entries in the index; none where no row lies, or where its path is not UTF-8
    // (its files' rows are kept under another text).
    const void* enter(const fs::path& folder) override
    {
        std::string_view text = folder.native();
        if (text.size() > 1 && text.back() == '/')
            text.remove_suffix(1);
        else if (text == "/")
            text = {};
        if (!files::is_valid_utf8(text))
            return nullptr;
        const ScanIndexFolder* in = index_.folder(text);
        if (!in)
            return nullptr;
        folders_.push_back(Here{in, std::string(text)});
        return &folders_.back();
    }
    bool settled(const void* here, const fs::path& folder, std::string_view name, const struct stat& info) override
    {
        const Here& at = *static_cast<const Here*>(here);
        const ScanIndexEntry* entry = at.index->find(name);
        if (!entry)
            return false;
        if (entry->watched)
            ++watched_seen_;
        const db::FileStamp stamp = db::stamp_of(info);
        if (!entry->stamp || *entry->stamp != stamp)
            return false;
        const auto known = keepers_.known(info.st_dev);
        if (!(known ? *known : keepers_.keeps(info.st_dev, folder / name)))
            return false;
        if (seen_)
            seen_->add(at.folder, name, stamp);
        return true;
    }
    // Watched rows whose file the walk met, handed over or not.
    std::size_t watched_seen() const { return watched_seen_; }

private:
    struct Here {
        const ScanIndexFolder* index;
        std::string folder; // its path text
    };
    const ScanIndex& index_;
    WalkedStamps* seen_;
    std::deque<Here> folders_; // where each folder entered is found (kept in place)
    files::ChangeTimeKeepers keepers_;
    std::size_t watched_seen_ = 0;
};

// What the files the walk handed over and the rows it did not meet need.
struct IndexComparison {
    std::vector<std::string> gone; // watched rows whose file has gone
    bool whole_run = false;        // something only a run over every row settles
};

IndexComparison compare_with_index(const WalkFindings& found, const ScanIndex& index, std::size_t watched_seen)
{
    IndexComparison comparison;
    std::unordered_set<std::string> handed_over;
    handed_over.reserve(found.media.size());
    for (const auto& file : found.media) {
        std::string text = files::path_to_string(file.path);
        const ScanIndexEntry* entry = index.find(text);
        // A new file, or a changed one of an unlinked row, may be an unscaled original to settle
        // or the file of an attachment whose own file is missing: that takes every row.
        if (!entry || !entry->linked) {
            comparison.whole_run = true;
            return comparison;
        }
        handed_over.insert(std::move(text));
    }
    if (watched_seen == index.watched)
        return comparison;
    // Some watched row's file was not walked: look for which. A file the walk counted as settled
    // is there.
    index.for_each([&](const std::string& path, const ScanIndexEntry& entry) {
        if (entry.watched && entry.changes_when_gone && !handed_over.contains(path) && nothing_at(path))
            comparison.gone.push_back(path);
    });
    return comparison;
}

// The removals of a site kept for pages that hold an earlier change counter: a page older than
// that many removals reads the whole list again, which then costs little more.
constexpr std::size_t kKeptRemovals = 10000;

// The bytes still to be read when the run takes the store's lock to store its rows meanwhile: the
// longest other commands wait for files being read (well under a second on a local disk).
constexpr std::uint64_t kBytesReadUnderLock = 256ull << 20;

// At most this many rows are read one by one for a run over the changed files only; more make it
// a run over every row.
constexpr std::size_t kMaxPartialRows = 2000;

// The run, over every row or over the rows of `paths` only (a site whose index still holds).
// Puts the site's list into `answer` when one is given.
Status scan_rows(AppState& state, const std::string& site_id, std::vector<models::MediaItem>* answer)
{
    // One scan of a site at a time: a second one waits, then finds the work done.
    const auto running = state.scans.acquire(site_id);

    models::SiteRecord site;
    std::vector<models::SiteRecord> sites;
    std::shared_ptr<ScanIndex> index;
    std::shared_ptr<const WatchedWalk> last_walk;
    {
        auto guard = AMBREL_TRY(state.db.lock());
        site = AMBREL_TRY(db::get_site(guard.conn(), site_id));
        sites = AMBREL_TRY(db::list_sites(guard.conn()));
        AMBREL_TRY(check_sync_folder(site, sites));
        AMBREL_TRY(check_sync_folder_holds_its_files(guard.conn(), site));
        const auto mark = AMBREL_TRY(guard.conn().change_mark());
        if (auto known = state.scan_indexes.find(site.id); known != state.scan_indexes.end()) {
            if (known->second->mark == mark && known->second->local_root == site.local_root) {
                index = known->second;
                last_walk = index->walk;
            } else
                state.scan_indexes.erase(known);
        }
    }
    const fs::path root(site.local_root);
    const fs::path trash = root / files::kTrashFolder;
    // The end of a run that changes nothing: the list as it stands, when asked for.
    const auto unchanged = [&]() -> Status {
        if (answer) {
            auto guard = AMBREL_TRY(state.db.lock());
            *answer = AMBREL_TRY(db::list_media(guard.conn(), site.id));
        }
        return {};
    };
    // Nothing changed since a walk that found nothing to do: the rows stand as they are.
    if (last_walk && last_walk->unchanged())
        return unchanged();
    last_walk.reset();

    // Walk and read the files without the lock: other commands go on meanwhile. Another site's
    // folder met on the way (a bind mount made inside this one) ends the run before any change.
    // Against the last scan's index only the files that changed are handed over, and only their
    // rows are read.
    const OtherSiteFolders others(site, sites);
    const files::TrashFolder in_trash(site.local_root);
    Status apart;
    // Watched from before the walk: a change made while it runs makes the next scan walk again.
    auto watch = index ? std::make_unique<files::FolderWatch>(root) : nullptr;
    const FolderRule rule = [&](const fs::path& folder) {
        if (apart)
            apart = others.check(folder);
        const Visit visit = !apart                              ? Visit::skip
                            : !in_trash.contains(folder.native()) ? Visit::media
                            : folder == trash                   ? Visit::temp_files
                                                                : Visit::skip;
        if (watch && visit != Visit::skip)
            watch->add(folder);
        return visit;
    };
    std::optional<IndexFilter> filter;
    WalkedStamps walked_stamps;
    if (index)
        filter.emplace(*index, &walked_stamps);
    WalkFindings found = walk(root, rule, filter ? &*filter : nullptr);
    AMBREL_TRY(apart);
    AMBREL_TRY(create_folder_all(trash));

    std::optional<std::vector<std::string>> only_paths;
    if (index) {
        IndexComparison comparison = compare_with_index(found, *index, filter->watched_seen());
        if (!comparison.whole_run && found.media.size() + comparison.gone.size() <= kMaxPartialRows) {
            remove_stale_temp_files(found.temp_files, state.started_ns,
                                    [&](const std::string& path) { return index->find(path) != nullptr; });
            if (found.media.empty() && comparison.gone.empty()) {
                if (found.links)
                    watch->distrust();
                walked_stamps.finish();
                auto walked =
                    std::make_shared<const WatchedWalk>(site.local_root, std::move(watch), std::move(walked_stamps));
                {
                    auto guard = AMBREL_TRY(state.db.lock());
                    index->walk = std::move(walked);
                    state.scanned_folders.emplace(site.id, site.local_root);
                }
                return unchanged();
            }
            only_paths = std::move(comparison.gone);
            for (const auto& file : found.media)
                only_paths->push_back(files::path_to_string(file.path));
        } else {
            // Every file is needed: walk again, handing all over.
            index.reset();
            found = walk(root, rule);
            AMBREL_TRY(apart);
        }
    }

    // The rows as they stand before the files are read, and a mark to tell whether anyone writes
    // meanwhile.
    const auto read_rows = [&](db::Connection& conn) {
        return only_paths ? db::media_with_stamps_at(conn, site.id, *only_paths)
                          : db::list_media_with_stamps(conn, site.id);
    };
    std::optional<SiteRows> rows;
    db::Connection::ChangeMark mark;
    {
        auto guard = AMBREL_TRY(state.db.lock());
        rows.emplace(AMBREL_TRY(read_rows(guard.conn())));
        mark = AMBREL_TRY(guard.conn().change_mark());
    }
    if (!only_paths)
        remove_stale_temp_files(found.temp_files, state.started_ns,
                                [&](const std::string& path) { return rows->find(path).has_value(); });

    // The unscaled originals of the linked rows, each with the row of its "-scaled" file.
    std::unordered_map<std::string, std::size_t> unscaled;
    for (std::size_t i = 0; i < rows->size(); ++i) {
        const models::MediaItem& row = rows->item(i);
        if (row.wp_attachment_id && row.local_path)
            if (auto sibling = scaled_original_sibling_path(*row.local_path))
                unscaled.emplace(files::path_to_string(*sibling), i);
    }
    std::vector<ScanEntry> entries;
    entries.reserve(found.media.size());
    for (auto& file : found.media) {
        ScanEntry entry;
        entry.text = files::path_to_string(file.path);
        entry.relative = files::to_utf8_lossy(file.relative);
        entry.stored = rows->find(entry.text);
        if (auto owner = unscaled.find(entry.text); owner != unscaled.end())
            entry.scaled = std::make_unique<models::MediaItem>(rows->item(owner->second));
        entry.file = std::move(file);
        entries.push_back(std::move(entry));
    }
    // Read on other threads while the rows of the files read so far are stored; the lock is
    // taken for the last 256 MiB at most.
    EntryReader readings(entries, *rows);
    readings.wait_until_left(kBytesReadUnderLock);

    auto guard = AMBREL_TRY(state.db.lock());
    db::Connection& conn = guard.conn();
    site = AMBREL_TRY(db::get_site(conn, site.id));
    // Rows another command wrote while the files were read are taken as they now stand, and
    // their files are left to the next scan.
    std::vector<bool> written_meanwhile(entries.size(), false);
    const bool others_wrote = AMBREL_TRY(conn.change_mark()) != mark;
    if (others_wrote) {
        SiteRows now(AMBREL_TRY(read_rows(conn)));
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const auto current = now.find(entries[i].text);
            const auto& earlier = entries[i].stored;
            written_meanwhile[i] = current.has_value() != earlier.has_value() ||
                                   (current && !now.same_row(*current, *rows, *earlier));
        }
        rows.emplace(std::move(now));
    }

    // Files found in a folder put in the folder's place while the run read it are not the site's:
    // it is looked at again before any row is stored.
    AMBREL_TRY(check_sync_folder_holds_its_files(conn, site));
    std::unordered_set<std::string> seen;
    seen.reserve(entries.size());
    WriteBatch batch(conn);
    AMBREL_TRY(batch.begin());
    FilesWanted wanted(site, *rows, entries,
                       [&](const std::string& id) { return item_busy(state, site.id, id); });
    rows->reserve_more(entries.size());
    AMBREL_TRY(store_files(conn, site, entries, readings, written_meanwhile, *rows, seen, wanted));
    // A folder that went away while the run read it, or an empty one put in its place, is no
    // reason to settle every row as gone.
    if (auto there = check_sync_folder_holds_its_files(conn, site); !there) {
        batch.rollback();
        return fail(std::move(there).error());
    }
    AMBREL_TRY(settle_missing_files(conn, site, *rows, seen));
    AMBREL_TRY(db::prune_media_removals(conn, site.id, kKeptRemovals));
    AMBREL_TRY(batch.commit());

    state.scanned_folders.emplace(site.id, site.local_root);
    // What the next scan compares with. Rows others wrote meanwhile were not evaluated by this
    // run: the next one then goes over every row.
    const auto after = AMBREL_TRY(conn.change_mark());
    if (others_wrote)
        state.scan_indexes.erase(site.id);
    else if (index) {
        update_index(*index, site, *rows, *only_paths);
        index->mark = after;
        index->walk.reset(); // it found something to do: its notices have spoken
    } else if (!only_paths) {
        state.scan_indexes.insert_or_assign(site.id, index_of(site, *rows, after));
    }
    if (answer)
        *answer = only_paths ? AMBREL_TRY(db::list_media(conn, site.id)) : std::move(*rows).answer();
    return {};
}

} // namespace

Result<std::vector<models::MediaItem>> scan_local_folder(AppState& state, const std::string& site_id)
{
    std::vector<models::MediaItem> answer;
    AMBREL_TRY(scan_rows(state, site_id, &answer));
    return answer;
}

Status scan_folder_rows(AppState& state, const std::string& site_id)
{
    return scan_rows(state, site_id, nullptr);
}

Result<bool> scan_before_download(AppState& state, const std::string& site_id)
{
    {
        auto guard = AMBREL_TRY(state.db.lock());
        const auto site = AMBREL_TRY(db::get_site(guard.conn(), site_id));
        if (state.scanned_folders.contains({site.id, site.local_root}))
            return false;
    }
    AMBREL_TRY(scan_rows(state, site_id, nullptr));
    return true;
}

Result<MediaListAnswer> scan_local_folder_answer(AppState& state, const std::string& site_id,
                                                 std::optional<std::int64_t> since)
{
    if (!since)
        return MediaListAnswer(AMBREL_TRY(scan_local_folder(state, site_id)));
    AMBREL_TRY(scan_folder_rows(state, site_id));
    return MediaListAnswer(AMBREL_TRY(list_media_changes(state, site_id, *since, std::nullopt, kChangesFirstPart)));
}

} // namespace ambrel::commands
