#include "commands/scan.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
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

#include "commands/local_item.hpp"
#include "commands/scaled_originals.hpp"
#include "commands/sync_rules.hpp"
#include "db/events.hpp"
#include "db/media.hpp"
#include "db/sites.hpp"
#include "files/io_error.hpp"
#include "files/paths.hpp"
#include "models/ids.hpp"

namespace ambrel::commands {

namespace fs = std::filesystem;

namespace {

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// The name part of the media candidate test; the file-type part is the caller's.
bool media_candidate_name(std::string_view name)
{
    return !name.empty() && name.front() != '.' && name != "Thumbs.db" && files::is_valid_utf8(name);
}

void walk_into(const fs::path& folder, const std::function<bool(const fs::path&)>& enter,
               std::vector<fs::path>& found)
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
        if (type == DT_DIR) {
            if (!enter || enter(path))
                walk_into(path, enter, found);
        } else if (type == DT_REG) {
            if (media_candidate_name(name))
                found.push_back(std::move(path));
        } else if (type == DT_LNK) {
            if (files::is_media_candidate(path)) // follows the link to a regular file
                found.push_back(std::move(path));
        }
    }
}

// One media file the walk accepted, with what the run needs to know of it.
struct ScanEntry {
    fs::path path;
    std::string text;
    std::optional<std::string> relative;
    bool unscaled_original = false; // in the unscaled-original set: settled before it is read
};

// Reads (hashes) the walk's files on several threads ahead of the run, which takes the results in
// walk order. Stopped and joined on destruction.
class FileReader {
public:
    explicit FileReader(const std::vector<ScanEntry>& entries)
        : entries_(entries), results_(entries.size()), ready_(new std::atomic<bool>[entries.size()])
    {
        for (std::size_t i = 0; i < entries.size(); ++i)
            ready_[i].store(false, std::memory_order_relaxed);
        unsigned count = std::max(1u, std::thread::hardware_concurrency());
        count = std::min<std::size_t>(count, std::max<std::size_t>(entries.size(), 1));
        // Fewer threads than asked for (none, even) only means more reading on the caller's thread.
        try {
            for (unsigned i = 0; i < count; ++i)
                workers_.emplace_back([this] { work(); });
        } catch (const std::system_error&) {
        }
    }
    FileReader(const FileReader&) = delete;
    FileReader& operator=(const FileReader&) = delete;
    ~FileReader()
    {
        stop_.store(true);
        for (auto& worker : workers_)
            worker.join();
    }

    // The facts of entry i, waiting for its read when needed.
    Result<LocalFileFacts> take(std::size_t i)
    {
        if (wanted(i) && !workers_.empty()) {
            ready_[i].wait(false, std::memory_order_acquire);
            return std::move(results_[i]);
        }
        return read_local_file(entries_[i].path);
    }

private:
    bool wanted(std::size_t i) const { return !entries_[i].unscaled_original && entries_[i].relative; }

    void work()
    {
        while (!stop_.load(std::memory_order_relaxed)) {
            const std::size_t i = next_.fetch_add(1);
            if (i >= entries_.size())
                return;
            if (!wanted(i))
                continue;
            results_[i] = read_local_file(entries_[i].path);
            ready_[i].store(true, std::memory_order_release);
            ready_[i].notify_one();
        }
    }

    const std::vector<ScanEntry>& entries_;
    std::vector<Result<LocalFileFacts>> results_;
    std::unique_ptr<std::atomic<bool>[]> ready_;
    std::atomic<std::size_t> next_{0};
    std::atomic<bool> stop_{false};
    std::vector<std::thread> workers_;
};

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

using RowsByPath = std::unordered_map<std::string, models::MediaItem>;

// Walks the folder and stores a row for every media file; answers the site's rows that have a
// local path, kept in step with every write of the walk.
Result<RowsByPath> walk_and_evaluate(db::Connection& conn, const models::SiteRecord& site, const fs::path& root,
                                     std::unordered_set<std::string>& seen)
{
    // Rows by local path, and the unscaled originals of the linked rows as they stood before the walk.
    RowsByPath by_path;
    std::unordered_set<std::string> unscaled;
    for (auto& row : AMBREL_TRY(db::list_media(conn, site.id))) {
        if (!row.local_path)
            continue;
        if (row.wp_attachment_id)
            if (auto sibling = scaled_original_sibling_path(*row.local_path))
                unscaled.insert(files::path_to_string(*sibling));
        std::string key = *row.local_path;
        by_path.emplace(std::move(key), std::move(row));
    }

    std::vector<ScanEntry> entries;
    const std::string root_text = site.local_root;
    for (auto& path : media_candidates_below(root, [&](const fs::path& folder) {
             return !files::is_in_trash(root_text, folder);
         })) {
        if (files::is_in_trash(root_text, path))
            continue;
        ScanEntry entry;
        entry.text = files::path_to_string(path);
        entry.relative = files::relative_upload_path(root, path);
        entry.unscaled_original = unscaled.contains(entry.text);
        entry.path = std::move(path);
        entries.push_back(std::move(entry));
    }

    FileReader reader(entries);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const ScanEntry& entry = entries[i];
        if (entry.unscaled_original) {
            if (AMBREL_TRY(cleanup_unlinked_scaled_original_sibling(conn, site.id, entry.text, entry.path))) {
                by_path.erase(entry.text);
                continue;
            }
        }
        seen.insert(entry.text);
        if (!entry.relative)
            continue;
        std::optional<models::MediaItem> existing;
        if (auto found = by_path.find(entry.text); found != by_path.end())
            existing = found->second;
        const bool is_new = !existing;
        auto facts = AMBREL_TRY(reader.take(i));
        models::MediaItem item =
            media_item_from_facts(site.id, entry.path, *entry.relative, std::move(existing), std::move(facts),
                                  models::utc_now());
        AMBREL_TRY(db::upsert_media(conn, item));
        if (is_new)
            AMBREL_TRY(record_event(conn, item, "local_media_added", "Added " + item.filename + " locally",
                                    models::utc_now()));
        by_path.insert_or_assign(entry.text, std::move(item));
    }
    return by_path;
}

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

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The rows in the order of db::list_media: by status group, then by file name without regard to
// ASCII case.
std::vector<models::MediaItem> in_listing_order(RowsByPath rows)
{
    std::vector<models::MediaItem> ordered;
    ordered.reserve(rows.size());
    for (auto& [path, row] : rows)
        ordered.push_back(std::move(row));
    std::ranges::sort(ordered, [](const models::MediaItem& a, const models::MediaItem& b) {
        const int ra = listing_rank(a.sync_status), rb = listing_rank(b.sync_status);
        if (ra != rb)
            return ra < rb;
        return std::ranges::lexicographical_compare(a.filename, b.filename, {}, ascii_lower, ascii_lower);
    });
    return ordered;
}

// Settles the rows whose file has gone; `rows` are the site's rows with a local path as the walk
// left them.
Status settle_missing_files(db::Connection& conn, const models::SiteRecord& site, RowsByPath rows,
                            const std::unordered_set<std::string>& seen)
{
    const std::string now = models::utc_now();
    // Only the rows the walk did not see can have lost their file; the rest are dropped before
    // the ordering, which then covers just these.
    std::erase_if(rows, [&](const auto& entry) {
        const models::MediaItem& row = entry.second;
        return row.sync_status == "trashed" || !row.local_path || seen.contains(*row.local_path) ||
               files::is_in_trash(site.local_root, fs::path(*row.local_path));
    });
    for (auto& row : in_listing_order(std::move(rows))) {
        const fs::path path(*row.local_path);
        struct stat info {};
        if (::stat(path.c_str(), &info) == 0)
            continue; // still there, just not a media file the walk accepted
        if (!row.wp_attachment_id) {
            AMBREL_TRY(db::delete_media(conn, site.id, row.id));
            AMBREL_TRY(record_event(conn, row, "local_media_removed", row.filename + " was removed locally", now));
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
    }
    return {};
}

} // namespace

std::vector<fs::path> media_candidates_below(const fs::path& root, const std::function<bool(const fs::path&)>& enter)
{
    std::vector<fs::path> found;
    walk_into(root, enter, found);
    return found;
}

namespace {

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

Status ensure_sync_folders(const fs::path& local_root)
{
    AMBREL_TRY(create_folder_all(local_root));
    AMBREL_TRY(create_folder_all(local_root / files::kTrashFolder));
    return {};
}

Result<std::vector<models::MediaItem>> scan_local_folder(AppState& state, const std::string& site_id)
{
    auto guard = AMBREL_TRY(state.db.lock());
    db::Connection& conn = guard.conn();
    const models::SiteRecord site = AMBREL_TRY(db::get_site(conn, site_id));
    const fs::path root(site.local_root);
    AMBREL_TRY(ensure_sync_folders(root));

    std::unordered_set<std::string> seen;
    {
        WriteBatch batch(conn);
        AMBREL_TRY(batch.begin());
        RowsByPath rows = AMBREL_TRY(walk_and_evaluate(conn, site, root, seen));
        AMBREL_TRY(settle_missing_files(conn, site, std::move(rows), seen));
        AMBREL_TRY(batch.commit());
    }
    return db::list_media(conn, site.id);
}

} // namespace ambrel::commands
