#pragma once
// Reading a site's WordPress library for the refresh: the listing of live attachments, then
// that of trashed ones, page by page on a thread of its own, one page ahead of the merge,
// with the local copies that each page's attachments are known to have hashed on worker
// threads meanwhile.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "files/file_version.hpp"
#include "models/plugin.hpp"
#include "models/records.hpp"
#include "models/result.hpp"
#include "wp/http_client.hpp"

namespace ambrel::commands {

inline constexpr std::uint32_t kRefreshPageSize = 100;

struct ListingPage {
    std::string listing;      // "active" or "trash"
    std::uint32_t number = 1; // from 1
    models::MediaListResponse answer;
    files::KnownHashes local_hashes; // of the files at the local paths known for its attachments
    // For attachments listed without a hash that no row knows and whose name in the folder holds
    // a file of their size: the hash of their bytes, read from WordPress.
    std::unordered_map<std::int64_t, std::string> fetched_hashes;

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
    // `local_paths`: where the site's rows said each attachment's file lies when the refresh
    // began. A path that changed since only costs a second read of that file.
    ListingReader(wp::HttpClient& client, models::SiteRecord site, std::string password,
                  std::unordered_map<std::int64_t, std::string> local_paths);
    ListingReader(const ListingReader&) = delete;
    ListingReader& operator=(const ListingReader&) = delete;
    // Waits for a request under way; no further one is sent.
    ~ListingReader();

    // The next pages, in order, at least one and at most `most` of those already read: every
    // page of "active", then every page of "trash". A listing ends at its last page by the
    // latest `total_pages`, or at a page without items; one that still reports more pages at
    // its last_page_allowed() fails. Empty once both are read; the first failure ends the
    // reading and is answered after the pages read before it.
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
    // The page after this one: the next of its listing, the first of "trash", or none.
    static Result<std::optional<Place>> following(const Place& place, const models::MediaListResponse& answer);
    // The answer with the hashes of its attachments' local files, read on worker threads.
    ListingPage page_of(Place place, models::MediaListResponse answer) const;
    void run();
    // Hands a page, the end (none) or the failure over, waiting while kPagesAhead wait;
    // false when the reader is being destroyed.
    bool deliver(Result<std::optional<ListingPage>> item);

    wp::HttpClient& client_;
    const models::SiteRecord site_;
    const std::string password_;
    const std::unordered_map<std::int64_t, std::string> local_paths_;
    std::optional<Place> inline_place_ = Place{"active", 1}; // without a thread: the next request
    std::optional<std::string> inline_failure_;              // ... or the failure to answer next

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Result<std::optional<ListingPage>>> ready_;
    bool stopping_ = false;
    bool ended_ = false; // the last page or the failure was handed over
    std::thread thread_; // none when no thread could be started: pages are then read on demand
};

} // namespace ambrel::commands
