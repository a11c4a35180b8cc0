#include "commands/remote_pages.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string_view>
#include <system_error>
#include <utility>

#include "commands/adoption.hpp"
#include "commands/download.hpp"
#include "files/content.hpp"
#include "files/paths.hpp"
#include "files/unique_fd.hpp"
#include "wp/client.hpp"

namespace ambrel::commands {

namespace {

// Pages read ahead of the merge at most. When the merge falls behind (a slow disk), the pages
// that wait are merged together, with one commit.
constexpr std::size_t kPagesAhead = 8;

// The page size an answer's pagination counts in.
std::uint32_t page_size(const models::MediaListPagination& pagination)
{
    return pagination.per_page != 0 ? pagination.per_page : kRefreshPageSize;
}

// A file whose times are not older than this before its hashing may have been written again
// within the resolution of its times: its stamp is not kept.
constexpr std::int64_t kRacyWindowNs = 2'000'000'000;

// Runs one call at a time on a thread of its own, started once for many calls: the next page is
// asked for while this one's files are read, without a thread for each page. Without the thread
// (none could be started), a call runs when its answer is taken. Destroyed, it waits for the call
// under way.
template <typename In, typename Out>
class CallAhead {
public:
    explicit CallAhead(std::function<Out(In)> call) : call_(std::move(call))
    {
        try {
            thread_ = std::thread([this] { serve(); });
        } catch (const std::system_error&) {
        }
    }
    CallAhead(const CallAhead&) = delete;
    CallAhead& operator=(const CallAhead&) = delete;
    ~CallAhead()
    {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable())
            thread_.join();
    }

    // Starts the call; its answer is taken before the next one starts.
    void start(In in)
    {
        {
            std::lock_guard lock(mutex_);
            in_.emplace(std::move(in));
        }
        wake_.notify_all();
    }

    Out take()
    {
        if (!thread_.joinable())
            return call_(std::move(*std::exchange(in_, std::nullopt)));
        std::unique_lock lock(mutex_);
        done_.wait(lock, [this] { return out_.has_value(); });
        return std::move(*std::exchange(out_, std::nullopt));
    }

private:
    void serve()
    {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return stopping_ || in_.has_value(); });
            if (stopping_)
                return;
            In in = std::move(*std::exchange(in_, std::nullopt));
            lock.unlock();
            Out out = call_(std::move(in));
            lock.lock();
            out_.emplace(std::move(out));
            done_.notify_all();
        }
    }

    const std::function<Out(In)> call_;
    std::mutex mutex_;
    std::condition_variable wake_, done_;
    std::optional<In> in_;
    std::optional<Out> out_;
    bool stopping_ = false;
    std::thread thread_; // last: it starts once the rest is ready
};

} // namespace

bool ListingPage::cut_short() const
{
    const auto& pagination = answer.pagination;
    return number < pagination.total_pages && answer.items.size() < page_size(pagination);
}

std::uint32_t last_page_allowed(const models::MediaListPagination& first)
{
    const std::uint64_t size = page_size(first);
    const std::uint64_t filled = (std::uint64_t{first.total} + size - 1) / size;
    const std::uint64_t reported = std::max<std::uint64_t>(std::min<std::uint64_t>(first.total_pages, filled), 1);
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(reported + reported / 10 + 2, UINT32_MAX));
}

namespace {

// Feeds the digest each value with its length or its absence, so that no two records read alike.
// The values are gathered first and digested at once, with one context and one buffer per thread.
class Digest {
public:
    Digest() : buffer_(thread_buffer()) { buffer_.clear(); }
    Digest(const Digest&) = delete;
    Digest& operator=(const Digest&) = delete;

    void add(std::string_view text)
    {
        add(static_cast<std::uint64_t>(text.size()));
        buffer_.append(text);
    }
    void add(std::uint64_t number) { buffer_.append(reinterpret_cast<const char*>(&number), sizeof number); }
    template <class T>
    void add(const std::optional<T>& value)
    {
        add(std::uint64_t{value.has_value()});
        if (value)
            add(*value);
    }
    void add(std::int64_t number) { add(static_cast<std::uint64_t>(number)); }
    void add(std::uint32_t number) { add(static_cast<std::uint64_t>(number)); }

    // The digest; all zero bytes when the library failed, which no stored digest equals.
    db::RefreshCert finish()
    {
        static const EVP_MD* const method = [] {
            const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
            return fetched ? fetched : EVP_sha256();
        }();
        thread_local const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context{EVP_MD_CTX_new(),
                                                                                        &EVP_MD_CTX_free};
        db::RefreshCert cert{};
        unsigned int length = 0;
        unsigned char out[EVP_MAX_MD_SIZE];
        if (context && EVP_DigestInit_ex2(context.get(), method, nullptr) == 1 &&
            EVP_DigestUpdate(context.get(), buffer_.data(), buffer_.size()) == 1 &&
            EVP_DigestFinal_ex(context.get(), out, &length) == 1 && length == cert.size())
            std::copy(out, out + length, cert.begin());
        return cert;
    }

private:
    static std::string& thread_buffer()
    {
        thread_local std::string buffer;
        return buffer;
    }
    std::string& buffer_;
};

// The folders of one page's files, open while the page is read: each file is then looked up by
// its name alone instead of through every folder above it.
class PageFolders {
public:
    // What stat() tells of the file at `path` (links followed); false when it tells nothing.
    bool stat(const std::string& path, struct stat& info)
    {
        const auto slash = path.rfind('/');
        if (slash == std::string::npos || slash + 1 == path.size())
            return ::stat(path.c_str(), &info) == 0;
        const int fd = folder(std::string_view(path.data(), slash == 0 ? 1 : slash));
        if (fd < 0)
            return ::stat(path.c_str(), &info) == 0;
        return ::fstatat(fd, path.c_str() + slash + 1, &info, 0) == 0;
    }

private:
    static constexpr std::size_t kMostFolders = 16;

    int folder(std::string_view path)
    {
        for (const auto& [folder, fd] : open_)
            if (folder == path)
                return fd.get();
        if (open_.size() >= kMostFolders)
            return -1;
        std::string text(path);
        files::UniqueFd fd(::open(text.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        const int opened = fd.get();
        open_.emplace_back(std::move(text), std::move(fd));
        return opened;
    }

    std::vector<std::pair<std::string, files::UniqueFd>> open_;
};

} // namespace

db::RefreshCert refresh_fingerprint(const std::string& local_root, const models::RemoteMediaItem& remote)
{
    Digest digest;
    digest.add(std::string_view("ambrel refresh 1"));
    digest.add(local_root);
    digest.add(remote.id);
    digest.add(remote.status);
    digest.add(remote.filename);
    digest.add(remote.mime_type);
    digest.add(remote.url);
    digest.add(remote.relative_path);
    digest.add(remote.filesize);
    digest.add(remote.hash);
    digest.add(remote.modified_at);
    digest.add(remote.alt_text);
    digest.add(remote.caption);
    digest.add(remote.description);
    digest.add(remote.width);
    digest.add(remote.height);
    digest.add(remote.thumbnail_url);
    return digest.finish();
}

ListingReader::ListingReader(wp::HttpClient& client, models::SiteRecord site, std::string password,
                             std::shared_ptr<const SiteLinks> links, std::shared_ptr<const WatchedWalk> walk,
                             std::vector<std::string> listings)
    : client_(client), site_(std::move(site)), password_(std::move(password)), links_(std::move(links)),
      walk_(std::move(walk)), listings_(std::move(listings))
{
    if (!listings_.empty())
        inline_place_ = Place{listings_.front(), 1};
    try {
        thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
    }
}

ListingReader::~ListingReader()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

ListingReader::Answer ListingReader::ask(Place place) const
{
    auto answer = wp::list_media_page(client_, site_.url, site_.username, password_, place.number,
                                      kRefreshPageSize, place.listing);
    return Answer{std::move(place), std::move(answer)};
}

Result<std::optional<ListingReader::Place>> ListingReader::following(const Place& place,
                                                                     const models::MediaListResponse& answer) const
{
    const std::uint32_t last_page = std::max<std::uint32_t>(answer.pagination.total_pages, 1);
    const std::uint32_t last_allowed = place.number == 1 ? last_page_allowed(answer.pagination) : place.last_allowed;
    // A page without items ends the listing whatever the total says: a wrong total must not
    // start an endless run of requests.
    if (!answer.items.empty() && place.number < last_page) {
        if (place.number >= last_allowed)
            return fail("WordPress kept reporting more pages of its " + place.listing +
                        " media list; the refresh stopped after page " + std::to_string(place.number) + ".");
        return std::optional<Place>(Place{place.listing, place.number + 1, last_allowed});
    }
    const auto next = std::ranges::find(listings_, place.listing);
    if (next != listings_.end() && next + 1 != listings_.end())
        return std::optional<Place>(Place{*(next + 1), 1});
    return std::optional<Place>();
}

std::optional<std::string> ListingPage::bytes_hash(const models::RemoteMediaItem& remote) const
{
    if (remote.hash)
        return remote.hash;
    if (auto fetched = fetched_hashes.find(remote.id); fetched != fetched_hashes.end())
        return fetched->second;
    return std::nullopt;
}

bool ListingReader::keeps_change_times(dev_t device, const std::string& path)
{
    for (const auto& [known, keeps] : devices_keeping_)
        if (known == device)
            return keeps;
    const bool keeps = change_times_.keeps(device, path);
    devices_keeping_.emplace_back(device, keeps);
    return keeps;
}

ListingPage ListingReader::page_of(Place place, models::MediaListResponse answer)
{
    ListingPage page{std::move(place.listing), place.number, {}, {}, {}, {}, {}, {}};
    page.fingerprints.reserve(answer.items.size());
    page.vouched.assign(answer.items.size(), nullptr);
    // A known file whose metadata matches its stamp holds the stored hash; the others are read.
    // Where the file system keeps no change time of its own, a stamp cannot tell an edit: those
    // are read.
    std::vector<std::pair<std::int64_t, std::string>> to_hash;
    PageFolders folders;
    // The last clean walk of the folder, while nothing changed since: the stamps it saw are still
    // the files' own (as far as the scan trusts them too).
    const bool walk_holds = walk_ && walk_->unchanged();
    if (walk_holds && !seen_by_walk_)
        seen_by_walk_ = links_->seen_by(walk_);
    for (std::size_t i = 0; i < answer.items.size(); ++i) {
        const auto& item = answer.items[i];
        page.fingerprints.push_back(refresh_fingerprint(site_.local_root, item));
        if (const db::MediaLink* link = links_->find(item.id); link && link->local_path) {
            const std::string& path = *link->local_path;
            // A row passed over (its certificate is this record's) whose file the walk saw with the
            // row's stamp: nothing to ask the file system.
            if (walk_holds && link->local_hash && link->cert == page.fingerprints[i] &&
                (*seen_by_walk_)[static_cast<std::size_t>(link - links_->rows.data())]) {
                page.vouched[i] = link;
                continue;
            }
            struct stat info;
            if (link->stamp && link->local_hash && path.find('\0') == std::string::npos &&
                folders.stat(path, info) && S_ISREG(info.st_mode) && db::stamp_of(info) == *link->stamp &&
                keeps_change_times(info.st_dev, path)) {
                // A row whose certificate is this record's is passed over: its hash is not needed.
                if (link->cert != page.fingerprints[i])
                    page.local_hashes.insert_or_assign(files::version_of(info), *link->local_hash);
                page.vouched[i] = link;
            } else {
                to_hash.emplace_back(item.id, path);
            }
            continue;
        }
        // No row knows the attachment: a file at its name may already hold it (adoption.hpp),
        // or, for one listed without a hash, a file waiting at its place in WordPress's layout.
        std::filesystem::path named = attachment_name_path(site_, item);
        const auto version = files::file_version(named);
        const auto laid_out = item.hash ? std::optional<std::filesystem::path>() : waiting_laid_out_file(item);
        if (!version && !laid_out)
            continue;
        if (!item.hash && (laid_out || !item.filesize || *item.filesize == version->size))
            if (auto hash = wordpress_attachment_hash(client_, site_, password_, item.id))
                page.fetched_hashes.emplace(item.id, std::move(*hash)); // unread, it is simply not adopted
        if (laid_out)
            to_hash.emplace_back(item.id, files::path_to_string(*laid_out));
        if (version)
            to_hash.emplace_back(item.id, files::path_to_string(named));
    }
    if (!to_hash.empty()) {
        const std::int64_t settled_before_ns = files::file_clock_now_ns() - kRacyWindowNs;
        std::mutex found_mutex;
        std::atomic<std::size_t> next{0};
        if (!hashers_)
            hashers_.emplace(files::hash_thread_count());
        hashers_->run([&] {
            for (std::size_t i = next.fetch_add(1); i < to_hash.size(); i = next.fetch_add(1)) {
                const auto& [id, path] = to_hash[i];
                // A file that cannot be read is left out: the merge reads it again and meets the failure.
                auto hashed = files::sha256_file_and_stat(path);
                if (!hashed || !hashed->info || !S_ISREG(hashed->info->st_mode))
                    continue;
                const auto stamp = db::settled_stamp(*hashed->info, settled_before_ns);
                std::lock_guard lock(found_mutex);
                page.local_hashes.insert_or_assign(files::version_of(*hashed->info), hashed->hash);
                if (stamp)
                    page.fresh_stamps.insert_or_assign(id, FreshStamp{path, std::move(hashed->hash), *stamp});
            }
        });
    }
    page.answer = std::move(answer);
    return page;
}

std::optional<std::filesystem::path> ListingReader::waiting_laid_out_file(const models::RemoteMediaItem& item)
{
    auto laid_out = laid_out_file(site_, item);
    if (!laid_out)
        return std::nullopt;
    if (!rows_by_path_) {
        rows_by_path_.emplace();
        for (const auto& row : links_->rows)
            if (row.local_path)
                rows_by_path_->emplace(*row.local_path, &row);
    }
    const auto row = rows_by_path_->find(files::path_to_string(*laid_out));
    if (row != rows_by_path_->end() &&
        (row->second->wp_attachment_id || row->second->sync_status != "pending_upload"))
        return std::nullopt; // its row decides
    return laid_out;
}

void ListingReader::run()
{
    if (listings_.empty()) {
        deliver(std::optional<ListingPage>());
        return;
    }
    CallAhead<Place, Answer> ahead([this](Place place) { return ask(std::move(place)); });
    Answer current = ask(Place{listings_.front(), 1});
    for (;;) {
        if (!current.answer) {
            deliver(fail(std::move(current.answer).error()));
            return;
        }
        // The next request goes out while this page's local files are read.
        auto following_place = following(current.place, *current.answer);
        if (!following_place) {
            if (deliver(page_of(std::move(current.place), std::move(*current.answer))))
                deliver(fail(std::move(following_place).error()));
            return;
        }
        auto after = std::move(*following_place);
        if (after)
            ahead.start(*after);
        if (!deliver(page_of(std::move(current.place), std::move(*current.answer))))
            return;
        if (!after) {
            deliver(std::optional<ListingPage>());
            return;
        }
        current = ahead.take();
    }
}

bool ListingReader::deliver(Result<std::optional<ListingPage>> item)
{
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return stopping_ || ready_.size() < kPagesAhead; });
    if (stopping_)
        return false;
    ready_.push_back(std::move(item));
    const bool awaited = pages_awaited();
    lock.unlock();
    if (awaited)
        changed_.notify_all();
    return true;
}

bool ListingReader::pages_awaited() const
{
    return ready_.size() >= wanted_ || (!ready_.empty() && (!ready_.back() || !*ready_.back()));
}

Result<std::vector<ListingPage>> ListingReader::next_pages(std::size_t most)
{
    std::vector<ListingPage> pages;
    if (!thread_.joinable()) {
        // No thread of its own: one request at a time, here.
        if (inline_failure_)
            return fail(*std::exchange(inline_failure_, std::nullopt));
        if (!inline_place_)
            return pages;
        auto current = ask(*inline_place_);
        if (!current.answer)
            return fail(std::move(current.answer).error());
        auto after = following(current.place, *current.answer);
        // After a failure no further request: the failure is answered next time.
        inline_place_ = after ? std::move(*after) : std::nullopt;
        if (!after)
            inline_failure_ = std::move(after).error();
        pages.push_back(page_of(std::move(current.place), std::move(*current.answer)));
        return pages;
    }
    std::unique_lock lock(mutex_);
    if (ended_)
        return pages;
    // As many pages as asked for, unless the listing ends (or fails) before: each batch costs the
    // merge a hold of the lock and a look at the folder, whatever it holds.
    wanted_ = std::min(most, kPagesAhead);
    changed_.wait(lock, [&] { return pages_awaited(); });
    // The pages read so far, up to the first failure or the end: that is answered next time.
    while (!ready_.empty() && pages.size() < most && ready_.front() && *ready_.front()) {
        pages.push_back(std::move(**ready_.front()));
        ready_.pop_front();
    }
    if (pages.empty()) {
        auto last = std::move(ready_.front());
        ready_.pop_front();
        ended_ = true;
        if (!last)
            return fail(std::move(last).error());
    }
    lock.unlock();
    changed_.notify_all();
    return pages;
}

} // namespace ambrel::commands
