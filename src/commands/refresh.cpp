#include "commands/refresh.hpp"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <unordered_map>
#include <system_error>
#include <utility>

#include "commands/adoption.hpp"
#include "commands/common.hpp"
#include "commands/item_guard.hpp"
#include "commands/merge.hpp"
#include "commands/remote_pages.hpp"
#include "commands/sync_folder.hpp"
#include "db/events.hpp"
#include "db/media.hpp"
#include "db/sites.hpp"
#include "files/content.hpp"
#include "files/paths.hpp"
#include "wp/client.hpp"

namespace ambrel::commands {

namespace fs = std::filesystem;

namespace {

constexpr const char* kGoneEvent = "remote_permanent_delete_detected";
// Listing pages that were read while the last ones merged are merged together, up to this many.
constexpr std::size_t kPagesMergedTogether = 8;

// Whether the merge changed nothing but the times it stamps on every merge. Such a row is
// not written again: an unchanged library costs no writes, and its items stay as they were.
bool only_times_differ(const models::MediaItem& prior, models::MediaItem& merged)
{
    // Compared with the prior times lent to the merged row, which then takes its own back.
    auto updated_at = std::exchange(merged.updated_at, prior.updated_at);
    auto last_synced_at = std::exchange(merged.last_synced_at, prior.last_synced_at);
    const bool same = prior == merged;
    merged.updated_at = std::move(updated_at);
    merged.last_synced_at = std::move(last_synced_at);
    return same;
}

// The site's rows, read once for the refresh, by attachment id for the linked ones, and kept in
// step with what it writes. The store's change counter tells whether anyone else wrote a row
// meanwhile (another command between two pages): then they are read again. Rows this refresh
// writes take their place in the list (a new one goes to its end).
class LinkedRowMap {
public:
    // From the rows just read, with the store's counter as it stood then.
    void take(db::StampedMediaList list, std::int64_t counter, const std::string& site_id)
    {
        items_.clear();
        items_.reserve(list.items.size());
        for (auto& item : list.items)
            items_.emplace_back(std::move(item));
        stamps_ = std::move(list.stamps);
        index_.clear();
        index_.reserve(items_.size());
        for (std::size_t i = 0; i < items_.size(); ++i)
            if (const auto attachment = items_[i]->wp_attachment_id)
                index_.insert_or_assign(*attachment, i);
        counter_ = counter;
        site_id_ = site_id;
    }

    Status read(db::Connection& conn, const std::string& site_id)
    {
        auto list = AMBREL_TRY(db::list_media_with_stamps(conn, site_id));
        take(std::move(list), AMBREL_TRY(db::media_change_counter(conn)), site_id);
        return {};
    }

    // Under the lock, before the rows are used: read again when another writer moved the counter.
    Status keep_current(db::Connection& conn)
    {
        if (AMBREL_TRY(db::media_change_counter(conn)) == counter_)
            return {};
        return read(conn, site_id_);
    }

    // Under the same hold of the lock, after this refresh's own writes.
    Status wrote(db::Connection& conn)
    {
        counter_ = AMBREL_TRY(db::media_change_counter(conn));
        return {};
    }

    // The attachment's row; none when no row is linked to it. Valid until the next put.
    const std::optional<models::MediaItem>* find(std::int64_t attachment) const
    {
        const auto found = index_.find(attachment);
        return found == index_.end() ? nullptr : &items_[found->second];
    }

    void put(const models::MediaItem& item, std::optional<db::FileStamp> stamp)
    {
        if (!item.wp_attachment_id)
            return;
        if (const auto found = index_.find(*item.wp_attachment_id); found != index_.end()) {
            items_[found->second] = item;
            stamps_[found->second] = stamp;
            return;
        }
        index_.emplace(*item.wp_attachment_id, items_.size());
        items_.emplace_back(item);
        stamps_.push_back(stamp);
    }

    // Where each linked row's file lies, with the hash and the stamp stored for it.
    std::unordered_map<std::int64_t, KnownLocalFile> local_files() const
    {
        std::unordered_map<std::int64_t, KnownLocalFile> files;
        for (const auto& [attachment, i] : index_)
            if (const auto& item = *items_[i]; item.local_path)
                files.emplace(attachment, KnownLocalFile{*item.local_path, item.local_hash, stamps_[i]});
        return files;
    }

    // The rows as read, in the order they were read; the map is empty after.
    std::vector<models::MediaItem> release()
    {
        std::vector<models::MediaItem> rows;
        rows.reserve(items_.size());
        for (auto& item : items_)
            rows.push_back(std::move(*item));
        items_.clear();
        stamps_.clear();
        index_.clear();
        return rows;
    }

private:
    std::vector<std::optional<models::MediaItem>> items_; // each holds a row
    std::vector<std::optional<db::FileStamp>> stamps_;
    std::unordered_map<std::int64_t, std::size_t> index_; // attachment id -> place in items_
    std::int64_t counter_ = 0;
    std::string site_id_;
};

// The stamp read with the file's hash on this page, while the merged row keeps that file and hash.
std::optional<db::FileStamp> fresh_stamp(const ListingPage& page, const models::MediaItem& merged)
{
    const auto found = page.fresh_stamps.find(*merged.wp_attachment_id);
    if (found == page.fresh_stamps.end() || merged.local_path != found->second.path ||
        merged.local_hash != found->second.hash)
        return std::nullopt;
    return found->second.stamp;
}

// `local`: the sync folder can be used. Without it only WordPress's side of the known items is
// taken in: no file moves, no row's local side changes, and new attachments wait for the folder.
Status merge_items(db::Connection& conn, const models::SiteRecord& site, ListingPage& page, bool site_had_rows,
                   bool local, const ItemBusy& busy, LinkedRowMap& rows)
{
    const std::string now_text = now(); // the page's items merge at one time
    for (auto& remote : page.answer.items) {
        const auto* known = rows.find(remote.id);
        if (!local && !known)
            continue;
        // An attachment no row knows may already have its file in the folder.
        Adoption adoption;
        if (!known) {
            adoption = AMBREL_TRY(adoption_for(conn, site, remote, page.bytes_hash(remote), page.local_hashes, busy));
            known = &adoption.row;
        }
        const std::optional<models::MediaItem>& prior = *known; // used no more once rows.put runs
        auto merged = local ? AMBREL_TRY(merge_remote_media(conn, site, prior, std::move(remote), adoption.file,
                                                            &page.local_hashes, &now_text))
                            : merge_remote_fields(*prior, std::move(remote));
        const auto stamp = local ? fresh_stamp(page, merged) : std::nullopt;
        if (prior && only_times_differ(*prior, merged)) {
            // Unchanged: only a hash read afresh is noted, so that the next refresh need not read it.
            if (stamp)
                AMBREL_TRY(db::store_media_stamp(conn, site.id, prior->id, *stamp));
            continue;
        }
        auto event = remote_refresh_event(prior, merged, site_had_rows);
        if (stamp)
            AMBREL_TRY(db::upsert_media_with_stamp(conn, merged, stamp));
        else
            AMBREL_TRY(db::upsert_media(conn, merged));
        if (adoption.row) // an upload from it whose answer was lost is settled now
            AMBREL_TRY(db::set_in_flight_push(conn, site.id, merged.id, std::nullopt));
        rows.put(merged, stamp);
        if (event)
            AMBREL_TRY(db::insert_event(conn, site.id, merged.id, event->event_type, "success", event->message,
                                        now_text));
    }
    return {};
}

// Merges listing pages under one hold of the lock, with one commit. The rows handled before a
// failing attachment are committed all the same: they match the files the merge already moved.
Status merge_pages(AppState& state, const models::SiteRecord& site, std::vector<ListingPage>& pages,
                   bool site_had_rows, LinkedRowMap& rows)
{
    const ItemBusy busy = [&](const std::string& id) { return item_busy(state, site.id, id); };
    auto guard = AMBREL_TRY(state.db.lock());
    const bool local = check_sync_folder(guard.conn(), site).has_value();
    AMBREL_TRY(rows.keep_current(guard.conn()));
    auto transaction = AMBREL_TRY(db::Transaction::begin(guard.conn()));
    Status merged;
    for (auto& page : pages)
        if (merged)
            merged = merge_items(guard.conn(), site, page, site_had_rows, local, busy, rows);
    auto committed = transaction.commit();
    if (!merged)
        return merged;
    if (!committed)
        return committed;
    return rows.wrote(guard.conn());
}

// What the refresh saw of the listings: every attachment id, and how far they can be believed.
// A listing that misses records (a page that holds fewer than its pagination promises, or fewer
// records in all than its total) says nothing of the attachments it did not list. One that
// changed while it was paged (its total moved, an attachment came twice) may have moved an
// attachment onto a page already read: its absence counts only once a later listing confirms it.
class ListingWatch {
public:
    void note(const ListingPage& page)
    {
        auto& listing = listings_[page.listing];
        if (page.number == 1)
            listing.first_total = page.answer.pagination.total;
        else if (listing.first_total != page.answer.pagination.total)
            changed_ = true;
        if (page.cut_short())
            missing_records_ = true;
        for (const auto& item : page.answer.items) {
            if (seen_.insert(item.id).second)
                ++listing.records;
            else
                changed_ = true; // listed twice: it moved between the pages or the listings
        }
    }
    // A later look at a listing's total, after every page was read.
    void recheck(const std::string& listing, std::uint32_t total)
    {
        if (listings_[listing].first_total != total)
            changed_ = true;
    }
    const std::set<std::int64_t>& seen() const { return seen_; }

    ListingTrust trust() const
    {
        if (missing_records_)
            return ListingTrust::missing_records;
        if (changed_)
            return ListingTrust::shifted;
        for (const auto& [name, listing] : listings_)
            if (listing.records != listing.first_total)
                return ListingTrust::missing_records; // neither moved nor came twice: not all listed
        return ListingTrust::steady;
    }

private:
    struct Listing {
        std::uint32_t first_total = 0; // as its first page said
        std::uint32_t records = 0;     // attachments it listed that no page before had
    };
    std::set<std::int64_t> seen_;
    std::map<std::string, Listing> listings_; // by listing
    bool changed_ = false;
    bool missing_records_ = false;
};

bool exists_at(const fs::path& path)
{
    std::error_code ec;
    return fs::exists(path, ec);
}

std::optional<std::uint64_t> size_of(const fs::path& path)
{
    std::error_code ec;
    auto size = fs::file_size(path, ec);
    if (ec)
        return std::nullopt;
    return size;
}

// Turns a row whose attachment is gone into a local-only item; answers the event message.
Result<std::string> keep_as_local(db::Connection& conn, models::MediaItem row, const fs::path& path,
                                  std::string hash, const std::string& status, const std::string& now_text)
{
    row.wp_attachment_id.reset();
    row.remote_path.reset();
    row.remote_url.reset();
    row.thumbnail_url.reset();
    row.file_hash.reset();
    row.remote_hash.reset();
    row.remote_modified_at.reset();
    row.last_synced_at.reset();
    row.conflict_state.reset();
    row.ignored_local_hash.reset();
    row.ignored_remote_hash.reset();
    row.ignored_status.reset();
    row.ignored_at.reset();
    row.local_hash = std::move(hash);
    row.filesize = size_of(path);
    row.local_modified_at = files::modified_at(path);
    row.updated_at = now_text;
    row.sync_status = status;
    AMBREL_TRY(db::upsert_media(conn, row));
    const char* suffix = status == "pending_upload" ? " as local only" : " for confirmation";
    return row.filename + " was permanently deleted in WordPress; kept local copy" + suffix;
}

// Whether the file may go with the attachment: it holds bytes WordPress had (the attachment's
// last reported ones, or those of the last sync). A copy with bytes WordPress never had, an
// edit not yet pushed, is never removed.
bool holds_wordpress_bytes(const models::MediaItem& row, const std::string& hash)
{
    return (row.remote_hash && *row.remote_hash == hash) || (row.file_hash && *row.file_hash == hash);
}

// Handles one row whose attachment is gone; answers the event message.
Result<std::string> reconcile_row(db::Connection& conn, const models::SiteRecord& site,
                                  const std::string& behavior, const models::MediaItem& row,
                                  const std::string& now_text)
{
    const std::string removed = "Removed " + row.filename + " because the WordPress attachment no longer exists";
    if (!row.local_path) {
        AMBREL_TRY(db::delete_media(conn, site.id, row.id));
        return removed;
    }
    const fs::path path = *row.local_path;
    const bool in_trash = files::is_in_trash(site.local_root, path);
    if (!exists_at(path)) {
        AMBREL_TRY(db::delete_media(conn, site.id, row.id));
        if (in_trash)
            return "Removed local trash mirror for " + row.filename + " after WordPress permanent delete";
        return removed;
    }
    auto hash = AMBREL_TRY(files::sha256_file(path));
    const bool wordpress_bytes = holds_wordpress_bytes(row, hash);
    if (in_trash && wordpress_bytes) {
        AMBREL_TRY(remove_local_file_in_site(site, *row.local_path));
        AMBREL_TRY(db::delete_media(conn, site.id, row.id));
        return "Removed local trash mirror for " + row.filename + " after WordPress permanent delete";
    }
    if (!in_trash && behavior == "delete_local" && wordpress_bytes) {
        AMBREL_TRY(remove_local_file_in_site(site, *row.local_path));
        AMBREL_TRY(db::delete_media(conn, site.id, row.id));
        return "Deleted local copy of " + row.filename + " after WordPress permanent delete";
    }
    // Kept: "keep_local" makes a live copy a local-only file; any other copy, an edited one in
    // "Trash" or under "delete_local" too, waits for the user like under "ask".
    const std::string status = behavior == "keep_local" && !in_trash ? "pending_upload" : "deleted_on_remote";
    return keep_as_local(conn, row, path, std::move(hash), status, now_text);
}

} // namespace

namespace {

// The reconcile; answers the site's rows as it read them when it changed none of them, so the
// caller need not read the same list again.
// `current`: the site's rows in the list's order when the caller holds them as they stand.
Result<std::optional<std::vector<models::MediaItem>>> reconcile_rows(
    db::Connection& conn, const models::SiteRecord& site, const std::set<std::int64_t>& seen,
    const LinkedRows& linked_at_start, ListingTrust trust,
    std::optional<std::vector<models::MediaItem>> current = std::nullopt)
{
    const std::string now_text = now();
    auto settings = AMBREL_TRY(db::get_site_settings(conn, site.id));
    auto rows = current ? std::move(*current) : AMBREL_TRY(db::list_media(conn, site.id));
    bool changed = false;
    for (const auto& row : rows) {
        if (!row.wp_attachment_id)
            continue;
        auto start = linked_at_start.find(row.id);
        const bool marked = start != linked_at_start.end() && start->second.missing_remote &&
                            start->second.wp_attachment_id == *row.wp_attachment_id;
        if (seen.contains(*row.wp_attachment_id)) {
            if (marked)
                AMBREL_TRY(db::set_remote_missing_since(conn, site.id, row.id, std::nullopt));
            continue;
        }
        if (start == linked_at_start.end() || start->second.wp_attachment_id != *row.wp_attachment_id ||
            start->second.sync_status != row.sync_status)
            continue;
        if (trust == ListingTrust::missing_records)
            continue;
        if (trust == ListingTrust::shifted && !marked) {
            AMBREL_TRY(db::set_remote_missing_since(conn, site.id, row.id, now_text));
            continue;
        }
        changed = true;
        auto message = AMBREL_TRY(reconcile_row(conn, site, settings.remote_delete_behavior, row, now_text));
        AMBREL_TRY(db::insert_event(conn, site.id, row.id, kGoneEvent, "success", message, now_text));
    }
    if (changed)
        return std::optional<std::vector<models::MediaItem>>{};
    return std::optional<std::vector<models::MediaItem>>(std::move(rows));
}

// Whether a row linked when the refresh began is in neither listing: only then does the
// reconcile have work, and a steady listing's verdict is worth a second look.
bool some_linked_row_unseen(const LinkedRows& linked_at_start, const std::set<std::int64_t>& seen)
{
    return std::ranges::any_of(linked_at_start,
                               [&](const auto& entry) { return !seen.contains(entry.second.wp_attachment_id); });
}

} // namespace

Status reconcile_missing_remote_media(db::Connection& conn, const models::SiteRecord& site,
                                      const std::set<std::int64_t>& seen, const LinkedRows& linked_at_start,
                                      ListingTrust trust)
{
    AMBREL_TRY(reconcile_rows(conn, site, seen, linked_at_start, trust));
    return {};
}

Result<std::vector<models::MediaItem>> refresh_remote_media(AppState& state, const std::string& site_id)
{
    auto [site, password] = AMBREL_TRY(site_with_password(state, site_id));

    // The site's rows, read once in the list's order: by attachment for the merge, with the
    // stamps of their files, and as they began for the reconcile. While the store's change
    // counter stays where it was, they are also the answer.
    LinkedRowMap rows;
    LinkedRows linked_at_start;
    std::int64_t counter_at_start = 0;
    bool site_had_rows = false;
    {
        auto guard = AMBREL_TRY(state.db.lock());
        auto list = AMBREL_TRY(db::list_media_in_order_with_stamps(guard.conn(), site.id));
        counter_at_start = AMBREL_TRY(db::media_change_counter(guard.conn()));
        site_had_rows = !list.rows.items.empty();
        for (std::size_t i = 0; i < list.rows.items.size(); ++i) {
            const auto& row = list.rows.items[i];
            if (row.wp_attachment_id)
                linked_at_start.emplace(row.id, LinkedRow{*row.wp_attachment_id, row.sync_status,
                                                          list.missing_remote[i]});
        }
        rows.take(std::move(list.rows), counter_at_start, site.id);
    }

    ListingWatch watch;
    {
        ListingReader reader(*state.http, site, password, rows.local_files());
        for (;;) {
            auto pages = AMBREL_TRY(reader.next_pages(kPagesMergedTogether));
            if (pages.empty())
                break;
            for (const auto& page : pages)
                watch.note(page);
            AMBREL_TRY(merge_pages(state, site, pages, site_had_rows, rows));
        }
    }
    // An attachment restored from the trash after the live listing was read is in neither: a
    // steady listing that would reconcile a row looks at the live total once more.
    if (watch.trust() == ListingTrust::steady && some_linked_row_unseen(linked_at_start, watch.seen())) {
        const auto again = AMBREL_TRY(wp::list_media_page(*state.http, site.url, site.username, password, 1,
                                                          kRefreshPageSize, "active"));
        watch.recheck("active", again.pagination.total);
    }

    auto guard = AMBREL_TRY(state.db.lock());
    // The rows read at the start, while no media row changed since (neither the merge nor another
    // writer moved the counter, so neither wrote nor read them again): they stand as the store
    // holds them, in the list's order.
    std::optional<std::vector<models::MediaItem>> current;
    if (AMBREL_TRY(db::media_change_counter(guard.conn())) == counter_at_start)
        current = rows.release();
    // Rows are reconciled against the files only while the folder can be used.
    if (check_sync_folder(guard.conn(), site)) {
        // Both listings were read to their end, holding every record they promised, and merged
        // with the folder: from now on the site's new files may be uploaded.
        if (watch.trust() != ListingTrust::missing_records)
            AMBREL_TRY(db::mark_site_listed(guard.conn(), site.id, now()));
        if (auto unchanged = AMBREL_TRY(reconcile_rows(guard.conn(), site, watch.seen(), linked_at_start,
                                                       watch.trust(), std::move(current))))
            return std::move(*unchanged); // read under this same hold of the lock, nothing written since
        return db::list_media(guard.conn(), site.id);
    }
    if (current)
        return std::move(*current);
    return db::list_media(guard.conn(), site.id);
}

} // namespace ambrel::commands
