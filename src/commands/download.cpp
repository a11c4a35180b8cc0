#include "commands/download.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/adoption.hpp"
#include "commands/common.hpp"
#include "commands/item_guard.hpp"
#include "commands/local_item.hpp"
#include "commands/scan.hpp"
#include "commands/sync_folder.hpp"
#include "commands/sync_rules.hpp"
#include "db/connection.hpp"
#include "db/events.hpp"
#include "db/media.hpp"
#include "files/content.hpp"
#include "files/moving.hpp"
#include "files/paths.hpp"
#include "files/whole_file.hpp"
#include "wp/answer.hpp"
#include "wp/client.hpp"

namespace ambrel::commands {

namespace fs = std::filesystem;

namespace {

constexpr const char* kUrlMismatch = "Downloaded file did not match the reported WordPress hash.";
constexpr const char* kAttachmentMismatch = "Downloaded WordPress file did not match the reported file hash.";

// A batch places and stores its downloads in groups: one flush of the disk and one commit for
// a group instead of one each per file. A group ends at whichever limit comes first.
constexpr std::size_t kGroupFiles = 256;
constexpr std::uint64_t kGroupBytes = 64 << 20;
constexpr auto kGroupTime = std::chrono::seconds(1);

// A download that arrived whole and matching, waiting beside its destination under a
// temporary name (removed if it is dropped), with the hash of its bytes.
struct Staged {
    files::WholeFileWriter file;
    std::string hash;
};

// Receives a download: the temporary file beside the destination is made when the first
// bytes arrive (so a refused request creates nothing) and the bytes are hashed as they pass.
// With `site`, the destination lies in its sync folder, which must still be there then: a drive
// unplugged while the request ran is not made again as an empty folder.
class DownloadTarget {
public:
    explicit DownloadTarget(fs::path destination, const models::SiteRecord* site = nullptr)
        : destination_(std::move(destination)), site_(site)
    {
    }

    Status write(std::string_view chunk)
    {
        AMBREL_TRY(open());
        hash_.update(chunk);
        return writer_->write(chunk);
    }

    wp::BodySink sink()
    {
        return [this](std::string_view chunk) { return write(chunk); };
    }

    // The staged file once its content matches `expected` (when given).
    Result<Staged> finish(const std::optional<std::string>& expected, const char* mismatch)
    {
        AMBREL_TRY(open());
        auto hash = hash_.finish();
        if (expected && (!hash || *hash != *expected))
            return fail(mismatch);
        if (!hash)
            return fail(std::move(hash).error());
        return Staged{std::move(*writer_), std::move(*hash)};
    }

private:
    Status open()
    {
        if (writer_)
            return {};
        if (site_)
            AMBREL_TRY(check_sync_folder_present(*site_));
        AMBREL_TRY(files::ensure_parent(destination_));
        writer_.emplace(AMBREL_TRY(files::WholeFileWriter::create(destination_)));
        return {};
    }

    fs::path destination_;
    const models::SiteRecord* site_;
    files::Sha256Stream hash_;
    std::optional<files::WholeFileWriter> writer_;
};

Result<Staged> fetch_url(wp::HttpClient& client, const std::string& url, const fs::path& destination,
                         const std::optional<std::string>& expected, const models::SiteRecord* site = nullptr)
{
    DownloadTarget target(destination, site);
    auto response = AMBREL_TRY(wp::fetch_url(client, url, target.sink()));
    if (response.status < 200 || response.status > 299)
        return fail("Download failed with HTTP " + wp::status_text(response.status));
    return target.finish(expected, kUrlMismatch);
}

Result<Staged> fetch_attachment(wp::HttpClient& client, const models::SiteRecord& site, const std::string& password,
                                std::int64_t attachment_id, const fs::path& destination,
                                const std::optional<std::string>& expected)
{
    DownloadTarget target(destination, &site);
    AMBREL_TRY(wp::download_file_to(client, site.url, site.username, password, attachment_id, target.sink()));
    return target.finish(expected, kAttachmentMismatch);
}

Status check_downloadable(const models::MediaItem& item)
{
    if (!item.remote_url)
        return fail("This item has no remote URL.");
    if (!item.local_path)
        return fail("This item has no local file path.");
    return {};
}

// The item's file fetched to a staged file beside its local path: the plugin endpoint first
// for a linked item, then the media URL.
Result<Staged> fetch_item(AppState& state, const SiteWithPassword& credentials, const models::MediaItem& item)
{
    const fs::path destination = *item.local_path;
    if (item.wp_attachment_id) {
        // The plugin endpoint's failure is not the item's: the media URL is tried next.
        auto fetched = fetch_attachment(*state.http, credentials.site, credentials.password, *item.wp_attachment_id,
                                        destination, item.remote_hash);
        if (fetched)
            return fetched;
    }
    const std::string url = cache_busted_url(*item.remote_url, item.remote_hash).value_or(*item.remote_url);
    return fetch_url(*state.http, url, destination, item.remote_hash, &credentials.site);
}

// Whether the file at the item's path may be written over: nothing is there, or what the
// row last saw there (its local_hash or file_hash), or the downloaded bytes themselves.
// Looked at just before the rename, so an edit saved while the bytes arrived is not lost.
Result<bool> may_replace(const models::MediaItem& item, const std::string& downloaded)
{
    const fs::path destination = *item.local_path;
    if (!files::something_at(destination))
        return true;
    const std::string current = AMBREL_TRY(files::sha256_file(destination));
    return current == downloaded || current == item.local_hash || current == item.file_hash;
}

// The item as a download of these bytes to its local path leaves it.
void mark_downloaded(models::MediaItem& item, const std::string& hash)
{
    const std::string now_text = now();
    item.local_hash = hash;
    item.file_hash = item.remote_hash ? item.remote_hash : item.local_hash;
    clear_accepted_difference(item);
    item.local_modified_at = files::modified_at(fs::path(*item.local_path));
    item.last_synced_at = now_text;
    item.sync_status = "synced";
    item.conflict_state.reset();
    item.updated_at = now_text;
}

// Whether the item is synced and its file still holds the bytes WordPress reports.
bool holds_reported_bytes(const models::MediaItem& item)
{
    if (item.sync_status != "synced" || !item.remote_hash || item.local_hash != item.remote_hash || !item.local_path)
        return false;
    const auto hash = files::sha256_file(*item.local_path);
    return hash && *hash == *item.remote_hash;
}

// Puts the staged file (flushed already, or flushed here) at the item's path and answers the
// item as the download leaves it: "synced", or, when the file there changed while the download
// ran, the file kept and the item judged from it as a folder scan would judge it.
Result<models::MediaItem> place(const models::SiteRecord& site, models::MediaItem item, Staged& staged)
{
    const fs::path destination = *item.local_path;
    if (!AMBREL_TRY(may_replace(item, staged.hash))) {
        auto facts = AMBREL_TRY(read_local_file(destination));
        const std::string relative = files::relative_upload_path(site.local_root, destination).value_or(item.filename);
        return media_item_from_facts(site.id, destination, relative, std::move(item), std::move(facts), now());
    }
    AMBREL_TRY(staged.file.rename_into_place());
    mark_downloaded(item, staged.hash);
    return item;
}

// An item never downloaded whose bytes lie in the folder already, in a file waiting to be
// uploaded (a copy of the library in another layout, listed without hashes the scan could link
// it by): the item takes that file, its row goes, and the download is dropped. Stored here, in
// one hold of the lock. None when no such file is there.
Result<std::optional<models::MediaItem>> take_waiting_file(AppState& state, const models::SiteRecord& site,
                                                           const models::MediaItem& item, const std::string& hash)
{
    if (item.local_hash)
        return std::optional<models::MediaItem>(); // its own file was there once: it is fetched again
    auto guard = AMBREL_TRY(state.db.lock());
    files::KnownHashes known;
    const auto waiting = AMBREL_TRY(waiting_file_with_bytes(
        guard.conn(), site, hash, known, [&](const std::string& id) { return item_busy(state, site.id, id); }));
    if (!waiting)
        return std::optional<models::MediaItem>();
    models::MediaItem taken = item;
    taken.local_path = waiting->local_path;
    mark_downloaded(taken, hash);
    auto transaction = AMBREL_TRY(db::Transaction::begin(guard.conn()));
    AMBREL_TRY(db::delete_media(guard.conn(), site.id, waiting->id));
    AMBREL_TRY(db::upsert_media(guard.conn(), taken));
    AMBREL_TRY(transaction.commit());
    return std::optional<models::MediaItem>(std::move(taken));
}

// Stores the items a download left, in one transaction.
Status store(AppState& state, const std::vector<models::MediaItem>& items)
{
    if (items.empty())
        return {};
    auto guard = AMBREL_TRY(state.db.lock());
    auto transaction = AMBREL_TRY(db::Transaction::begin(guard.conn()));
    for (const auto& item : items) {
        AMBREL_TRY(db::upsert_media(guard.conn(), item));
        // "downloaded" is not a type the activity log keeps; the store decides and drops it.
        if (item.sync_status == "synced")
            AMBREL_TRY(db::insert_event(guard.conn(), item.site_id, item.id, "downloaded", "success",
                                        "Downloaded " + item.filename, item.updated_at));
    }
    return transaction.commit();
}

// The downloads of a batch that arrived and wait to be placed and stored together.
class DownloadGroup {
public:
    DownloadGroup(AppState& state, const models::SiteRecord& site) : state_(state), site_(site) {}

    bool full() const
    {
        return entries_.size() >= kGroupFiles || bytes_ >= kGroupBytes ||
               (!entries_.empty() && std::chrono::steady_clock::now() - started_ >= kGroupTime);
    }

    void add(models::MediaItem item, Staged staged)
    {
        if (entries_.empty())
            started_ = std::chrono::steady_clock::now();
        bytes_ += staged.file.size();
        entries_.push_back({std::move(item), std::move(staged)});
    }

    // Flushes the group's files, places them, flushes their folders and stores their items.
    // Items placed before a failure are still stored.
    Status settle()
    {
        std::vector<Entry> entries = std::exchange(entries_, {});
        bytes_ = 0;
        // A drive unplugged while the files arrived may have left its empty mount point, where
        // they were staged: nothing is placed there.
        AMBREL_TRY(check_sync_folder(state_, site_));
        std::vector<files::WholeFileWriter*> files;
        for (auto& entry : entries)
            files.push_back(&entry.staged.file);
        AMBREL_TRY(files::WholeFileWriter::flush_together(files));

        std::vector<models::MediaItem> placed;
        std::vector<fs::path> folders;
        Status failure;
        for (auto& entry : entries) {
            auto taken = take_waiting_file(state_, site_, entry.item, entry.staged.hash);
            if (!taken) {
                failure = fail(std::move(taken).error());
                break;
            }
            if (*taken) {
                placed.push_back(std::move(**taken));
                continue;
            }
            auto item = place(site_, std::move(entry.item), entry.staged);
            if (!item) {
                failure = fail(std::move(item).error());
                break;
            }
            const fs::path folder = fs::path(*item->local_path).parent_path();
            if (std::ranges::find(folders, folder) == folders.end())
                folders.push_back(folder);
            placed.push_back(std::move(*item));
        }
        for (const auto& folder : folders)
            AMBREL_TRY(files::flush_folder(folder));
        AMBREL_TRY(store(state_, placed));
        return failure;
    }

private:
    struct Entry {
        models::MediaItem item;
        Staged staged;
    };
    AppState& state_;
    const models::SiteRecord& site_;
    std::vector<Entry> entries_;
    std::uint64_t bytes_ = 0;
    std::chrono::steady_clock::time_point started_;
};

} // namespace

std::optional<std::string> cache_busted_url(const std::string& url, const std::optional<std::string>& version)
{
    if (wp::is_blank(url))
        return std::nullopt;
    const char* separator = url.find('?') != std::string::npos ? "&" : "?";
    return url + separator + "amrl_v=" + version.value_or("replace");
}

Result<std::string> download_url_to_path(wp::HttpClient& client, const std::string& url,
                                         const fs::path& destination, const std::optional<std::string>& expected_hash)
{
    auto staged = AMBREL_TRY(fetch_url(client, url, destination, expected_hash));
    AMBREL_TRY(staged.file.commit());
    return std::move(staged.hash);
}

Result<std::string> download_wordpress_attachment_to_path(wp::HttpClient& client, const models::SiteRecord& site,
                                                          const std::string& password, std::int64_t attachment_id,
                                                          const fs::path& destination,
                                                          const std::optional<std::string>& expected_hash)
{
    auto staged = AMBREL_TRY(fetch_attachment(client, site, password, attachment_id, destination, expected_hash));
    AMBREL_TRY(staged.file.commit());
    return std::move(staged.hash);
}

Result<std::string> wordpress_attachment_hash(wp::HttpClient& client, const models::SiteRecord& site,
                                              const std::string& password, std::int64_t attachment_id)
{
    files::Sha256Stream hash;
    AMBREL_TRY(wp::download_file_to(client, site.url, site.username, password, attachment_id,
                                    [&](std::string_view chunk) -> Status {
                                        hash.update(chunk);
                                        return {};
                                    }));
    return hash.finish();
}

Result<models::MediaItem> download_item(AppState& state, models::MediaItem item)
{
    AMBREL_TRY(check_downloadable(item));
    const auto credentials = AMBREL_TRY(site_with_password(state, item.site_id));
    AMBREL_TRY(check_sync_folder(state, credentials.site));
    auto staged = AMBREL_TRY(fetch_item(state, credentials, item));
    AMBREL_TRY(check_sync_folder(state, credentials.site)); // a drive unplugged while the bytes came
    if (auto taken = AMBREL_TRY(take_waiting_file(state, credentials.site, item, staged.hash)))
        return std::move(*taken);
    auto placed = AMBREL_TRY(place(credentials.site, std::move(item), staged));
    AMBREL_TRY(files::flush_folder(fs::path(*placed.local_path).parent_path()));
    AMBREL_TRY(store(state, {placed}));
    return placed;
}

Result<models::MediaItem> download_media(AppState& state, const std::string& site_id,
                                         const std::string& media_item_id)
{
    const auto read_row = [&]() -> Result<models::MediaItem> {
        auto guard = AMBREL_TRY(state.db.lock());
        return db::get_media(guard.conn(), site_id, media_item_id);
    };
    models::MediaItem item = AMBREL_TRY(read_row());
    // The folder's files come first: the scan may have found this item's file already there.
    if (AMBREL_TRY(scan_before_download(state, site_id)))
        item = AMBREL_TRY(read_row());
    if (holds_reported_bytes(item))
        return item; // a download would write the same bytes again
    return download_item(state, std::move(item));
}

Status fetch_pending(AppState& state, const std::string& site_id)
{
    const auto read_pending = [&]() -> Result<std::vector<models::MediaItem>> {
        auto guard = AMBREL_TRY(state.db.lock());
        return db::list_media_by_status(guard.conn(), site_id, "pending_download");
    };
    std::vector<models::MediaItem> pending = AMBREL_TRY(read_pending());
    // The folder's files come first: those the scan links to their attachments need no download.
    if (!pending.empty() && AMBREL_TRY(scan_before_download(state, site_id)))
        pending = AMBREL_TRY(read_pending());
    // The site and its password are looked up once, when the first item needs them; a password
    // changed during the batch is used from the next batch on.
    std::optional<SiteWithPassword> credentials;
    std::optional<DownloadGroup> group;
    for (auto& item : pending) {
        auto staged = [&]() -> Result<Staged> {
            AMBREL_TRY(check_downloadable(item));
            if (!credentials) {
                credentials = AMBREL_TRY(site_with_password(state, site_id));
                AMBREL_TRY(check_sync_folder(state, credentials->site));
                group.emplace(state, credentials->site);
            } else {
                AMBREL_TRY(check_sync_folder(state, credentials->site)); // a drive unplugged meanwhile
            }
            return fetch_item(state, *credentials, item);
        }();
        if (!staged) {
            // What arrived before the failure is placed and stored first.
            if (group)
                AMBREL_TRY(group->settle());
            return fail(std::move(staged).error());
        }
        group->add(std::move(item), std::move(*staged));
        if (group->full())
            AMBREL_TRY(group->settle());
    }
    if (group)
        AMBREL_TRY(group->settle());
    return {};
}

Result<std::vector<models::MediaItem>> download_pending(AppState& state, const std::string& site_id)
{
    AMBREL_TRY(fetch_pending(state, site_id));
    auto guard = AMBREL_TRY(state.db.lock());
    return db::list_media(guard.conn(), site_id);
}

} // namespace ambrel::commands
