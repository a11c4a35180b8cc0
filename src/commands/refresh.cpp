#include "commands/refresh.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <memory>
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

// The site's rows as the refresh knows them: read once when it begins (only their links,
// stamps and certificates), and again only when another writer changed the store meanwhile
// (between two pages). What this refresh writes itself is noted over them.
class RefreshRows {
public:
    // The rows the last refresh read while the store is unchanged since (`kept`), else read now.
    Status start(db::Connection& conn, const RefreshLinks& kept, const std::string& site_id)
    {
        site_id_ = site_id;
        mark_ = AMBREL_TRY(conn.change_mark());
        if (const auto found = kept.find(site_id); found != kept.end() && found->second.mark == mark_) {
            links_ = found->second.links;
            return {};
        }
        return read(conn, site_id);
    }

    // Under the lock, once the refresh is done: the rows read are kept for the next refresh while
    // they are the store's as it stands (neither this refresh nor another writer changed it since).
    Status keep(db::Connection& conn, RefreshLinks& kept) const
    {
        const auto mark = AMBREL_TRY(conn.change_mark());
        if (written_.empty() && mark == mark_)
            kept.insert_or_assign(site_id_, KeptSiteLinks{mark, links_});
        else
            kept.erase(site_id_);
        return {};
    }

    Status read(db::Connection& conn, const std::string& site_id)
    {
        links_ = std::make_shared<const SiteLinks>(AMBREL_TRY(db::list_media_links(conn, site_id)));
        written_.clear();
        mark_ = AMBREL_TRY(conn.change_mark());
        site_id_ = site_id;
        return {};
    }

    // Under the lock, before the rows are used: read again when the store changed since.
    Status keep_current(db::Connection& conn)
    {
        if (AMBREL_TRY(conn.change_mark()) == mark_)
            return {};
        return read(conn, site_id_);
    }

    // Under the same hold of the lock, after this refresh's own writes.
    Status wrote(db::Connection& conn)
    {
        mark_ = AMBREL_TRY(conn.change_mark());
        return {};
    }

    const std::shared_ptr<const SiteLinks>& links() const { return links_; }

    // The row linked to the attachment as it stands; none when no row is.
    const db::MediaLink* find(std::int64_t attachment) const
    {
        if (const auto found = written_.find(attachment); found != written_.end())
            return &found->second;
        return links_->find(attachment);
    }

    // What this refresh stored for the row of an attachment.
    void note(std::int64_t attachment, db::MediaLink link) { written_.insert_or_assign(attachment, std::move(link)); }

private:
    std::shared_ptr<const SiteLinks> links_;
    std::unordered_map<std::int64_t, db::MediaLink> written_; // by attachment id
    db::Connection::ChangeMark mark_;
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

// Whether merging the listed record would leave the row as it is: the row keeps the certificate
// of the same record (its record unchanged since), and, where the folder is used, its file
// still matches the stamp its hash was read with.
bool passes_over(const db::MediaLink& row, const db::RefreshCert& fingerprint, const db::MediaLink* vouched,
                 bool local)
{
    if (!row.cert || *row.cert != fingerprint)
        return false;
    if (!local)
        return true; // the folder unused, only WordPress's side is taken in: it is the row's already
    return vouched && row.local_path && vouched->local_path == row.local_path && vouched->stamp == row.stamp &&
           vouched->local_hash == row.local_hash;
}

// The stamp that vouches for the merged row's local hash, as the store now keeps it: the one
// stored with the row just now, or the row's own one when its file matched it on this page and
// neither the path nor the hash changed.
std::optional<db::FileStamp> vouching_stamp(const db::MediaLink* row, const db::MediaLink* vouched,
                                            const std::optional<db::FileStamp>& fresh, const models::MediaItem& merged)
{
    if (fresh)
        return fresh;
    if (row && vouched && row->stamp && vouched->stamp == row->stamp && vouched->local_path == row->local_path &&
        row->local_path == merged.local_path && row->local_hash == merged.local_hash)
        return row->stamp;
    return std::nullopt;
}

// Whether merging the same record again into the row just stored would leave it as it is: a
// live attachment whose file lies where the row says, matching the stamp that vouches for its
// hash. The merge is told that path, so it moves nothing, reads nothing of the store and hashes
// nothing.
bool merges_to_itself(db::Connection& conn, const models::SiteRecord& site, const models::MediaItem& stored,
                      models::RemoteMediaItem remote, const db::FileStamp& stamp, const std::string& now_text)
{
    if (remote.status == "trash" || !stored.local_path || !stored.local_hash ||
        files::is_in_trash(site.local_root, *stored.local_path) || stored.local_path->find('\0') != std::string::npos)
        return false;
    struct stat info;
    if (::stat(stored.local_path->c_str(), &info) != 0 || !S_ISREG(info.st_mode) || db::stamp_of(info) != stamp)
        return false;
    const files::KnownHashes known{{files::version_of(info), *stored.local_hash}};
    auto again = merge_remote_media(conn, site, stored, std::move(remote), fs::path(*stored.local_path), &known,
                                    &now_text);
    return again && only_times_differ(stored, *again);
}

// `local`: the sync folder can be used. Without it only WordPress's side of the known items is
// taken in: no file moves, no row's local side changes, and new attachments wait for the folder.
// A row whose certificate shows that the listed record would leave it unchanged is passed over
// without reading it. A row the merge leaves unchanged, or stores and would leave unchanged the
// next time, gets the certificate, while its local hash is vouched for by its file's stamp.
// `transaction`: begun here before the first item that is not passed over.
Status merge_items(db::Connection& conn, const models::SiteRecord& site, ListingPage& page, bool site_had_rows,
                   bool local, const ItemBusy& busy, RefreshRows& rows, std::optional<db::Transaction>& transaction)
{
    const std::string now_text = now(); // the page's items merge at one time
    for (std::size_t i = 0; i < page.answer.items.size(); ++i) {
        auto& remote = page.answer.items[i];
        const db::RefreshCert& fingerprint = page.fingerprints[i];
        const db::MediaLink* vouched = page.vouched[i];
        const db::MediaLink* row = rows.find(remote.id);
        if (row && passes_over(*row, fingerprint, vouched, local))
            continue;
        if (!transaction)
            transaction.emplace(AMBREL_TRY(db::Transaction::begin(conn)));
        auto stored = AMBREL_TRY(db::find_media_by_attachment_id(conn, site.id, remote.id));
        if (!local && !stored)
            continue;
        if (row && (!stored || stored->id != row->id))
            row = nullptr; // the links read say otherwise: nothing they say of the row is used
        // An attachment no row knows may already have its file in the folder.
        Adoption adoption;
        if (!stored)
            adoption = AMBREL_TRY(adoption_for(conn, site, remote, page.bytes_hash(remote), page.local_hashes, busy));
        const std::optional<models::MediaItem>& prior = stored ? stored : adoption.row;
        std::optional<models::RemoteMediaItem> listed;
        if (local)
            listed = remote; // for a second look at the stored row
        auto merged = local ? AMBREL_TRY(merge_remote_media(conn, site, prior, std::move(remote), adoption.file,
                                                            &page.local_hashes, &now_text))
                            : merge_remote_fields(*prior, std::move(remote));
        const auto stamp = local ? fresh_stamp(page, merged) : std::nullopt;
        if (prior && only_times_differ(*prior, merged)) {
            // Unchanged: only the certificate (with a hash read afresh, its stamp) is noted, so
            // that the next refresh need neither merge the row nor read its file.
            if (local && stored)
                if (const auto vouching = vouching_stamp(row, vouched, stamp, merged)) {
                    AMBREL_TRY(db::certify_media(conn, site.id, prior->id, fingerprint, stamp));
                    rows.note(merged.wp_attachment_id.value_or(0),
                              db::MediaLink{merged.id, merged.wp_attachment_id, merged.local_path, merged.local_hash,
                                            vouching, merged.sync_status, fingerprint});
                }
            continue;
        }
        auto event = remote_refresh_event(prior, merged, site_had_rows);
        if (stamp)
            AMBREL_TRY(db::upsert_media_with_stamp(conn, merged, stamp));
        else
            AMBREL_TRY(db::upsert_media(conn, merged));
        if (adoption.row) // an upload from it whose answer was lost is settled now
            AMBREL_TRY(db::set_in_flight_push(conn, site.id, merged.id, std::nullopt));
        db::MediaLink written{merged.id,    merged.wp_attachment_id, merged.local_path, merged.local_hash,
                              std::nullopt, merged.sync_status,      std::nullopt};
        if (local)
            if (const auto vouching = vouching_stamp(row, vouched, stamp, merged)) {
                written.stamp = vouching;
                if (merges_to_itself(conn, site, merged, std::move(*listed), *vouching, now_text)) {
                    AMBREL_TRY(db::certify_media(conn, site.id, merged.id, fingerprint, std::nullopt));
                    written.cert = fingerprint;
                }
            }
        rows.note(merged.wp_attachment_id.value_or(0), std::move(written));
        if (event)
            AMBREL_TRY(db::insert_event(conn, site.id, merged.id, event->event_type, "success", event->message,
                                        now_text));
    }
    return {};
}

// Merges listing pages under one hold of the lock, with one commit (none when every row was
// passed over). The rows handled before a failing attachment are committed all the same: they
// match the files the merge already moved.
Status merge_pages(AppState& state, const models::SiteRecord& site, std::vector<ListingPage>& pages,
                   bool site_had_rows, RefreshRows& rows)
{
    const ItemBusy busy = [&](const std::string& id) { return item_busy(state, site.id, id); };
    auto guard = AMBREL_TRY(state.db.lock());
    const bool local = check_sync_folder(guard.conn(), site).has_value();
    AMBREL_TRY(rows.keep_current(guard.conn()));
    std::optional<db::Transaction> transaction;
    Status merged;
    for (auto& page : pages)
        if (merged)
            merged = merge_items(guard.conn(), site, page, site_had_rows, local, busy, rows, transaction);
    if (!transaction)
        return merged;
    auto committed = transaction->commit();
    if (!merged)
        return merged;
    if (!committed)
        return committed;
    return rows.wrote(guard.conn());
}

// What the refresh saw of the listings: every attachment id, and whether each listing can be
// believed about the attachments it did not list. WordPress orders attachments by date, newest
// first: an attachment added while a listing is paged comes before the pages already read and
// moves the others down, so that one comes again on the next page, while one deleted moves them
// up past the page boundary, so that one is missed. A reading of a listing is whole when no page
// held fewer records than its pagination promised, its total never fell from one look to the
// next, and it held as many distinct attachments as its first page reported: then every
// attachment there when it began was listed, and an attachment listed twice (the order of
// attachments with tied dates can differ from page to page) stands for another that no page held.
// When the total only grew (others add attachments meanwhile) it may hold more: an order that
// lists the newest last lists some of them too. That a deletion meanwhile was hidden by them is
// not ruled out: such a reading is whole only by inference, and an absence it tells of waits for
// a later refresh to confirm it (see the reconcile and the site's first listing).
// A listing read twice is whole too when both readings kept one total and together held as many
// distinct attachments, but only while nothing shows that the library changed between them: an
// attachment deleted and another added would keep the total and make up for one that both
// readings missed. So every record listed by both must read the same, an attachment only the
// second reading held must not be numbered above every one of the first (WordPress numbers a new
// attachment above all the others), and no attachment may be in two listings.
class ListingWatch {
    static constexpr std::size_t kMostReserved = 1'000'000;

public:
    void note(const ListingPage& page)
    {
        auto& reads = listings_[page.listing];
        const std::uint32_t total = page.answer.pagination.total;
        if (page.number == 1 || reads.empty()) {
            reads.emplace_back(Read{total, total, total});
            // Room for the listing as its total promises (within reason: the total is WordPress's word).
            seen_.reserve(seen_.size() + std::min<std::size_t>(total, kMostReserved));
        }
        auto& read = reads.back();
        moved_to(read, total);
        if (page.cut_short())
            read.cut_short = true;
        for (std::size_t i = 0; i < page.answer.items.size(); ++i) {
            const std::int64_t id = page.answer.items[i].id;
            if (!read.ids.emplace(id, record_key(page.fingerprints[i])).second)
                read.repeated = true;
            seen_.insert(id);
        }
    }

    // A later look at a listing's total, after every page was read.
    void recheck(const std::string& listing, std::uint32_t total)
    {
        if (auto& reads = listings_[listing]; !reads.empty())
            moved_to(reads.back(), total);
    }

    const std::unordered_set<std::int64_t>& seen() const { return seen_; }

    bool whole() const
    {
        return std::ranges::all_of(listings_, [&](const auto& listing) { return whole(listing.first, listing.second); });
    }

    // Whether a listing is whole only by an inference: its last reading's total grew, or two
    // readings together held what neither held alone.
    bool inferred() const
    {
        return std::ranges::any_of(listings_, [](const auto& listing) {
            const Read& last = listing.second.back();
            return !(steady(last) && last.ids.size() == last.total);
        });
    }

    // The listings read once that a second reading may complete: each kept its total and listed
    // an attachment twice in place of one it missed.
    std::vector<std::string> worth_reading_again() const
    {
        std::vector<std::string> again;
        for (const auto& [name, reads] : listings_)
            if (reads.size() == 1 && !whole(name, reads) && steady(reads.back()) && reads.back().repeated)
                again.push_back(name);
        return again;
    }

    // The distinct attachments listed and the records reported, over every listing, and whether
    // a listing that is not whole changed while it was read.
    ShortListing counts() const
    {
        ShortListing counts;
        for (const auto& [name, reads] : listings_) {
            std::unordered_set<std::int64_t> listed;
            for (const auto& read : reads)
                for (const auto& entry : read.ids)
                    listed.insert(entry.first);
            counts.listed += listed.size();
            counts.reported += reads.back().most;
            if (!whole(name, reads) && (reads.back().moved || changed_between(name, reads)))
                counts.changed = true;
        }
        return counts;
    }

private:
    struct Read {
        std::uint32_t total = 0; // as its first page said
        std::uint32_t last = 0;  // as the latest look said
        std::uint32_t most = 0;  // the highest total it reported
        bool moved = false;      // a later page, or a later look, reported another total
        bool fell = false;       // ... a lower one than the look before
        bool cut_short = false;  // a page held fewer records than its pagination promised
        bool repeated = false;   // an attachment came twice
        // Each attachment listed, with the beginning of its record's digest.
        std::unordered_map<std::int64_t, std::uint64_t> ids;
    };

    static std::uint64_t record_key(const db::RefreshCert& fingerprint)
    {
        std::uint64_t key = 0;
        for (std::size_t i = 0; i < sizeof key; ++i)
            key = key << 8 | fingerprint[i];
        return key;
    }

    static void moved_to(Read& read, std::uint32_t total)
    {
        if (total != read.last)
            read.moved = true;
        if (total < read.last)
            read.fell = true;
        read.last = total;
        read.most = std::max(read.most, total);
    }
    static bool steady(const Read& read) { return !read.moved && !read.cut_short; }

    bool whole(const std::string& name, const std::vector<Read>& reads) const
    {
        const Read& last = reads.back();
        if (!last.cut_short && !last.fell &&
            (last.moved ? last.ids.size() >= last.total : last.ids.size() == last.total))
            return true;
        if (reads.size() < 2)
            return false;
        const Read& before = reads[reads.size() - 2];
        return steady(before) && steady(last) && before.total == last.total &&
               together(before, last) == last.total && !changed_between(name, reads);
    }

    // The distinct attachments of two readings.
    static std::size_t together(const Read& before, const Read& last)
    {
        std::size_t count = last.ids.size();
        for (const auto& entry : before.ids)
            count += !last.ids.contains(entry.first);
        return count;
    }

    // Whether the last two readings of a listing show that the library changed between them.
    bool changed_between(const std::string& name, const std::vector<Read>& reads) const
    {
        if (reads.size() < 2)
            return false;
        const Read& before = reads[reads.size() - 2];
        const Read& last = reads.back();
        std::int64_t highest_before = std::numeric_limits<std::int64_t>::min();
        for (const auto& [id, key] : before.ids)
            highest_before = std::max(highest_before, id);
        for (const auto& [id, key] : last.ids) {
            const auto earlier = before.ids.find(id);
            if (earlier == before.ids.end() ? id > highest_before : earlier->second != key)
                return true;
        }
        for (const auto& [other, other_reads] : listings_)
            if (other != name)
                for (const auto& other_read : other_reads)
                    for (const auto& read : {&before, &last})
                        for (const auto& entry : read->ids)
                            if (other_read.ids.contains(entry.first))
                                return true;
        return false;
    }

    std::unordered_set<std::int64_t> seen_;
    std::map<std::string, std::vector<Read>> listings_; // by listing, its readings in order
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
    // "Trash" or under "delete_local" too, waits for the user like under "ask". A file never in
    // step with WordPress (no base) that holds bytes WordPress never had is the user's own, met at
    // the attachment's name: it stays a file of theirs whatever the setting.
    const bool users_own = !row.file_hash && !wordpress_bytes;
    const std::string status =
        (behavior == "keep_local" || users_own) && !in_trash ? "pending_upload" : "deleted_on_remote";
    return keep_as_local(conn, row, path, std::move(hash), status, now_text);
}

} // namespace

Status reconcile_missing_remote_media(db::Connection& conn, const models::SiteRecord& site,
                                      const std::unordered_set<std::int64_t>& seen, const LinkedRows& linked_at_start)
{
    const std::string now_text = now();
    auto settings = AMBREL_TRY(db::get_site_settings(conn, site.id));
    auto rows = AMBREL_TRY(db::list_media(conn, site.id));
    for (const auto& row : rows) {
        if (!row.wp_attachment_id || seen.contains(*row.wp_attachment_id))
            continue;
        auto start = linked_at_start.find(row.id);
        if (start == linked_at_start.end() || start->second.wp_attachment_id != *row.wp_attachment_id ||
            start->second.sync_status != row.sync_status)
            continue;
        // The first whole listing that misses the attachment only marks it: a whole listing can
        // still miss one while the library changes. A later refresh that misses it too confirms it.
        if (!start->second.missing_before) {
            AMBREL_TRY(db::set_remote_missing_since(conn, site.id, row.id, now_text));
            continue;
        }
        auto message = AMBREL_TRY(reconcile_row(conn, site, settings.remote_delete_behavior, row, now_text));
        AMBREL_TRY(db::insert_event(conn, site.id, row.id, kGoneEvent, "success", message, now_text));
    }
    return {};
}

std::string short_listing_message(const models::SiteRecord& site, const ShortListing& counts)
{
    if (counts.read_whole_once)
        return "WordPress's library changed while it was read; " + site.name +
               " was read whole all the same, and new files wait until a later refresh reads it whole again.";
    if (counts.changed)
        return "WordPress's library changed while it was read; nothing was reconciled for " + site.name +
               ", and new files wait until a later refresh reads it whole.";
    return "WordPress listed " + std::to_string(counts.listed) + " of the " + std::to_string(counts.reported) +
           " media items it reported for " + site.name +
           "; nothing was reconciled and new files wait until a whole list is read.";
}

namespace {

// The linked rows as the refresh began, for the reconcile.
LinkedRows linked_rows(const SiteLinks& links)
{
    LinkedRows linked;
    for (const auto& row : links.rows)
        if (row.wp_attachment_id)
            linked.emplace(row.id, LinkedRow{*row.wp_attachment_id, row.sync_status, row.missing_remote});
    return linked;
}

// Clears the marks of the rows whose attachment a listing held after all, whole or not.
Status clear_missing_marks(db::Connection& conn, const std::string& site_id, const SiteLinks& links,
                           const std::unordered_set<std::int64_t>& seen)
{
    for (const auto& row : links.rows)
        if (row.missing_remote && row.wp_attachment_id && seen.contains(*row.wp_attachment_id))
            AMBREL_TRY(db::set_remote_missing_since(conn, site_id, row.id, std::nullopt));
    return {};
}

// Whether a row linked when the refresh began is in neither listing: only then does the
// reconcile have work, and a whole listing's verdict is worth a second look.
bool some_linked_row_unseen(const SiteLinks& links, const std::unordered_set<std::int64_t>& seen)
{
    return std::ranges::any_of(links.rows,
                               [&](const auto& row) { return row.wp_attachment_id && !seen.contains(*row.wp_attachment_id); });
}

// The scan's last walk of the site's folder that found nothing to do (under the lock).
std::shared_ptr<const WatchedWalk> last_clean_walk(const AppState& state, const models::SiteRecord& site)
{
    const auto found = state.scan_indexes.find(site.id);
    if (found == state.scan_indexes.end() || !found->second->walk || found->second->walk->root() != site.local_root)
        return nullptr;
    return found->second->walk;
}

} // namespace

namespace {

// Reads the listings in turn, merging their pages as they come, and notes them in `watch`.
Status read_listings(AppState& state, const models::SiteRecord& site, const std::string& password,
                     std::shared_ptr<const SiteLinks> links, std::shared_ptr<const WatchedWalk> walked,
                     std::vector<std::string> listings, bool site_had_rows, RefreshRows& rows, ListingWatch& watch)
{
    ListingReader reader(*state.http, site, password, std::move(links), std::move(walked), std::move(listings));
    for (;;) {
        auto pages = AMBREL_TRY(reader.next_pages(kPagesMergedTogether));
        if (pages.empty())
            return {};
        for (const auto& page : pages)
            watch.note(page);
        AMBREL_TRY(merge_pages(state, site, pages, site_had_rows, rows));
    }
}

} // namespace

Result<bool> refresh_remote_library_whole(AppState& state, const std::string& site_id)
{
    auto [site, password] = AMBREL_TRY(site_with_password(state, site_id));

    // The site's rows, read once without the rest of their records: by attachment for the merge,
    // with the stamps of their files and their certificates, and as they began for the reconcile.
    RefreshRows rows;
    std::shared_ptr<const WatchedWalk> walked;
    bool read_whole_before = false; // an earlier refresh read the site, never listed, whole by inference
    {
        auto guard = AMBREL_TRY(state.db.lock());
        AMBREL_TRY(rows.start(guard.conn(), state.refresh_links, site.id));
        walked = last_clean_walk(state, site);
        const auto earlier = state.short_listings.find(site.id);
        read_whole_before = earlier != state.short_listings.end() && earlier->second.read_whole_once;
    }
    const std::shared_ptr<const SiteLinks> at_start = rows.links();
    const bool site_had_rows = !at_start->rows.empty();

    ListingWatch watch;
    AMBREL_TRY(read_listings(state, site, password, at_start, std::move(walked), {"active", "trash"}, site_had_rows,
                             rows, watch));
    // A listing that listed an attachment twice in place of another is read once more: the
    // other may be on a page this time. The rows as they now stand tell where the files lie.
    if (auto again = watch.worth_reading_again(); !again.empty()) {
        std::shared_ptr<const SiteLinks> links;
        {
            auto guard = AMBREL_TRY(state.db.lock());
            links = std::make_shared<const SiteLinks>(AMBREL_TRY(db::list_media_links(guard.conn(), site.id)));
            walked = last_clean_walk(state, site);
        }
        AMBREL_TRY(read_listings(state, site, password, std::move(links), std::move(walked), std::move(again),
                                 site_had_rows, rows, watch));
    }
    // An attachment restored from the trash after the live listing was read is in neither: a
    // whole listing that would reconcile a row looks at the live total once more.
    if (watch.whole() && some_linked_row_unseen(*at_start, watch.seen())) {
        const auto again = AMBREL_TRY(wp::list_media_page(*state.http, site.url, site.username, password, 1,
                                                          kRefreshPageSize, "active"));
        watch.recheck("active", again.pagination.total);
    }

    auto guard = AMBREL_TRY(state.db.lock());
    AMBREL_TRY(clear_missing_marks(guard.conn(), site.id, *at_start, watch.seen()));
    bool whole = watch.whole();
    const bool listed = AMBREL_TRY(db::site_listed(guard.conn(), site.id));
    if (!whole && !listed) {
        // Never listed whole: what was merged stays, and the user learns why nothing is uploaded.
        const ShortListing counts = watch.counts();
        state.short_listings.insert_or_assign(site.id, counts);
        AMBREL_TRY(rows.keep(guard.conn(), state.refresh_links));
        return fail(short_listing_message(site, counts));
    }
    // Rows are reconciled against the files only while the folder can be used.
    whole = whole && check_sync_folder(guard.conn(), site).has_value();
    if (whole) {
        // Both listings held every record they promised and were merged with the folder: from
        // now on the site's new files may be uploaded. A file is uploaded as new only when it is
        // not in WordPress: where only an inference tells that a listing missed nothing, a later
        // refresh that reads the library whole too confirms it first.
        if (listed || !watch.inferred() || read_whole_before) {
            AMBREL_TRY(db::mark_site_listed(guard.conn(), site.id, now()));
            state.short_listings.erase(site.id);
        } else {
            ShortListing counts = watch.counts();
            counts.read_whole_once = true;
            state.short_listings.insert_or_assign(site.id, counts);
        }
        if (some_linked_row_unseen(*at_start, watch.seen()))
            AMBREL_TRY(reconcile_missing_remote_media(guard.conn(), site, watch.seen(), linked_rows(*at_start)));
    }
    AMBREL_TRY(rows.keep(guard.conn(), state.refresh_links));
    return whole;
}

Status refresh_remote_library(AppState& state, const std::string& site_id)
{
    AMBREL_TRY(refresh_remote_library_whole(state, site_id));
    return {};
}

Result<std::vector<models::MediaItem>> refresh_remote_media(AppState& state, const std::string& site_id)
{
    AMBREL_TRY(refresh_remote_library(state, site_id));
    auto guard = AMBREL_TRY(state.db.lock());
    return db::list_media(guard.conn(), site_id);
}

} // namespace ambrel::commands
