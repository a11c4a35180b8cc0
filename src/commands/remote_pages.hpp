#pragma once
// Reading a site's WordPress library for the refresh: the listing of live attachments, then
// that of trashed ones, page by page on a thread of its own, one page ahead of the merge,
// with the local copies that each page's attachments are known to have hashed meanwhile on
// worker threads started once for the whole reading. A copy whose metadata still matches the
// stamp stored with its hash is not read again.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "db/media.hpp"
#include "files/change_time.hpp"
#include "files/file_version.hpp"
#include "files/workers.hpp"
#include "models/plugin.hpp"
#include "models/records.hpp"
#include "models/result.hpp"
#include "state/refresh_links.hpp"
#include "state/scan_index.hpp"
#include "wp/http_client.hpp"

namespace ambrel::commands {

inline constexpr std::uint32_t kRefreshPageSize = 100;

// A stamp for a local file this reading hashed, to be kept with the row's hash when the merge
// leaves the row at that path with that hash.
struct FreshStamp {
    std::string path;
    std::string hash;
    db::FileStamp stamp;
};

// The digest a refresh keeps for an attachment's record as listed into a site's sync folder
// (db::RefreshCert): every member of the record, and the folder.
db::RefreshCert refresh_fingerprint(const std::string& local_root, const models::RemoteMediaItem& remote);

struct ListingPage {
    std::string listing;      // "active" or "trash"
    std::uint32_t number = 1; // from 1
    models::MediaListResponse answer;
    // Beside each item of the answer: its refresh_fingerprint ...
    std::vector<db::RefreshCert> fingerprints;
    // ... and, when the file of its row matched the stamp stored with the row's local hash (on a
    // file system that keeps change times), that row as read: its hash was not read again.
    std::vector<const db::MediaLink*> vouched;
    files::KnownHashes local_hashes; // of the files at the local paths known for its attachments
    // For attachments listed without a hash that no row knows and whose name in the folder holds
    // a file of their size, or whose place in WordPress's layout a file waits at: the hash of
    // their bytes, read from WordPress.
    std::unordered_map<std::int64_t, std::string> fetched_hashes;
    std::unordered_map<std::int64_t, FreshStamp> fresh_stamps; // by attachment id

    // The hash of the attachment's bytes: reported, or read from WordPress; none when unknown.
    std::optional<std::string> bytes_hash(const models::RemoteMediaItem& remote) const;

    // Whether the page holds fewer records than its own pagination promises: it is not the
    // last page it reports, yet not full. A listing with such a page is missing records.
    bool cut_short() const;
};

// The last page of a listing that the refresh asks for: the page count its first page reported
// (no more than its total fills), and a small margin for attachments added while it pages.
std::uint32_t last_page_allowed(const models::MediaListPagination& first);

class ListingReader {
public:
    // `links`: the site's rows when the refresh began; where each attachment's file lies, with
    // its hash and stamp. A path that changed since only costs a second read of that file.
    // `walk`: the scan's last walk of `site`'s local_root that found nothing to do, if any; while
    // its notices tell that nothing changed since, the stamp it saw on a file is taken for the
    // file's own instead of asking the file system.
    // `listings`: the listings read, in order ("active", "trash", or both).
    ListingReader(wp::HttpClient& client, models::SiteRecord site, std::string password,
                  std::shared_ptr<const SiteLinks> links, std::shared_ptr<const WatchedWalk> walk = nullptr,
                  std::vector<std::string> listings = {"active", "trash"});
    ListingReader(const ListingReader&) = delete;
    ListingReader& operator=(const ListingReader&) = delete;
    // Waits for a request under way; no further one is sent.
    ~ListingReader();

    // The next pages, in order: `most` of them (no more than are read ahead), or fewer when the
    // reading ended before: every page of each listing in turn. A listing ends at
    // its last page by the latest `total_pages`, or at a page without items; one that still
    // reports more pages at its last_page_allowed() fails. Empty once both are read; the first
    // failure ends the reading and is answered after the pages read before it.
    Result<std::vector<ListingPage>> next_pages(std::size_t most);

private:
    struct Place {
        std::string listing;
        std::uint32_t number = 1;
        std::uint32_t last_allowed = 1; // set from the listing's first page
    };
    struct Answer {
        Place place;
        Result<models::MediaListResponse> answer;
    };

    // One request; the network is waited for here.
    Answer ask(Place place) const;
    // The page after this one: the next of its listing, the first of the next listing, or none.
    Result<std::optional<Place>> following(const Place& place, const models::MediaListResponse& answer) const;
    // The answer with the hashes of its attachments' local files, read on worker threads.
    ListingPage page_of(Place place, models::MediaListResponse answer);
    // For an attachment that no row knows: the file at its place in WordPress's layout
    // (laid_out_file) when no row tracks it or an unlinked row waits to upload it.
    std::optional<std::filesystem::path> waiting_laid_out_file(const models::RemoteMediaItem& item);
    void run();
    // Hands a page, the end (none) or the failure over, waiting while kPagesAhead wait;
    // false when the reader is being destroyed.
    bool deliver(Result<std::optional<ListingPage>> item);

    wp::HttpClient& client_;
    const models::SiteRecord site_;
    const std::string password_;
    // Whether the file system of a device keeps change times (files::ChangeTimeKeepers), asked
    // once per device.
    bool keeps_change_times(dev_t device, const std::string& path);
    // Whether next_pages() has what it waits for: `wanted_` pages, the last one or a failure (under mutex_).
    bool pages_awaited() const;

    const std::shared_ptr<const SiteLinks> links_;
    const std::shared_ptr<const WatchedWalk> walk_;
    const std::vector<std::string> listings_;
    std::shared_ptr<const std::vector<bool>> seen_by_walk_; // links_->seen_by(walk_), once asked
    // links_'s rows by local path, made when first asked.
    std::optional<std::unordered_map<std::string_view, const db::MediaLink*>> rows_by_path_;
    std::optional<files::WorkerPool> hashers_; // started when a page first has files to read
    files::ChangeTimeKeepers change_times_; // read by the thread that reads the pages
    std::vector<std::pair<dev_t, bool>> devices_keeping_; // ... as answered
    std::optional<Place> inline_place_; // without a thread: the next request
    std::optional<std::string> inline_failure_;              // ... or the failure to answer next

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Result<std::optional<ListingPage>>> ready_;
    std::size_t wanted_ = 1; // the pages next_pages() waits for: fewer wake it only at the end
    bool stopping_ = false;
    bool ended_ = false; // the last page or the failure was handed over
    std::thread thread_; // none when no thread could be started: pages are then read on demand
};

} // namespace ambrel::commands
