#include "commands/refresh.hpp"

#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

#include "commands/common.hpp"
#include "commands/merge.hpp"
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

// One page's database writes as one transaction, so a page costs one commit rather than one
// per row. Left without commit() it rolls back: the shared connection never stays inside it.
class PageTransaction {
public:
    static Result<PageTransaction> begin(db::Connection& conn)
    {
        AMBREL_TRY(conn.execute_batch("BEGIN IMMEDIATE"));
        return PageTransaction(conn);
    }
    PageTransaction(PageTransaction&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}
    PageTransaction(const PageTransaction&) = delete;
    PageTransaction& operator=(const PageTransaction&) = delete;
    PageTransaction& operator=(PageTransaction&&) = delete;
    ~PageTransaction()
    {
        if (conn_)
            (void)conn_->execute_batch("ROLLBACK");
    }

    Status commit()
    {
        db::Connection* conn = std::exchange(conn_, nullptr);
        auto committed = conn->execute_batch("COMMIT");
        if (!committed) // a refused COMMIT (busy) leaves the transaction open: end it
            (void)conn->execute_batch("ROLLBACK");
        return committed;
    }

private:
    explicit PageTransaction(db::Connection& conn) : conn_(&conn) {}
    db::Connection* conn_;
};

Status merge_items(db::Connection& conn, const models::SiteRecord& site, std::vector<models::RemoteMediaItem> page,
                   bool site_had_rows, std::set<std::int64_t>& seen)
{
    for (auto& remote : page) {
        seen.insert(remote.id);
        auto prior = AMBREL_TRY(db::find_media_by_attachment_id(conn, site.id, remote.id));
        auto merged = AMBREL_TRY(merge_remote_media(conn, site, prior, std::move(remote), std::nullopt));
        auto event = remote_refresh_event(prior, merged, site_had_rows);
        AMBREL_TRY(db::upsert_media(conn, merged));
        if (event)
            AMBREL_TRY(db::insert_event(conn, site.id, merged.id, event->event_type, "success", event->message,
                                        now()));
    }
    return {};
}

// Merges one listing page under one hold of the lock. The rows handled before a failing
// attachment are committed all the same: they match the files the merge already moved.
Status merge_page(AppState& state, const models::SiteRecord& site, std::vector<models::RemoteMediaItem> page,
                  bool site_had_rows, std::set<std::int64_t>& seen)
{
    auto guard = AMBREL_TRY(state.db.lock());
    auto transaction = AMBREL_TRY(PageTransaction::begin(guard.conn()));
    auto merged = merge_items(guard.conn(), site, std::move(page), site_had_rows, seen);
    auto committed = transaction.commit();
    if (!merged)
        return merged;
    return committed;
}

// Reads one listing ("active" or "trash") page by page, the lock released during each request.
Status refresh_listing(AppState& state, const models::SiteRecord& site, const std::string& password,
                       const std::string& status, bool site_had_rows, std::set<std::int64_t>& seen)
{
    for (std::uint32_t page = 1;; ++page) {
        auto answer = AMBREL_TRY(wp::list_media_page(*state.http, site.url, site.username, password, page,
                                                     kRefreshPageSize, status));
        const std::uint32_t last_page = answer.pagination.total_pages > 1 ? answer.pagination.total_pages : 1;
        // A page without items ends the listing whatever the total says: a wrong total must
        // not start an endless run of requests.
        if (answer.items.empty())
            return {};
        AMBREL_TRY(merge_page(state, site, std::move(answer.items), site_had_rows, seen));
        if (page >= last_page)
            return {};
    }
}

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
    if (files::is_in_trash(site.local_root, path)) {
        if (exists_at(path))
            AMBREL_TRY(remove_local_file_in_site(site, *row.local_path));
        AMBREL_TRY(db::delete_media(conn, site.id, row.id));
        return "Removed local trash mirror for " + row.filename + " after WordPress permanent delete";
    }
    if (!exists_at(path)) {
        AMBREL_TRY(db::delete_media(conn, site.id, row.id));
        return removed;
    }
    auto hash = AMBREL_TRY(files::sha256_file(path));
    // Only a copy that still holds the last synced content is deleted; local edits are kept
    // and wait for the user like under "ask".
    const bool unedited = row.file_hash && *row.file_hash == hash;
    if (behavior == "delete_local" && unedited) {
        AMBREL_TRY(remove_local_file_in_site(site, *row.local_path));
        AMBREL_TRY(db::delete_media(conn, site.id, row.id));
        return "Deleted local copy of " + row.filename + " after WordPress permanent delete";
    }
    const std::string status = behavior == "keep_local" ? "pending_upload" : "deleted_on_remote";
    return keep_as_local(conn, row, path, std::move(hash), status, now_text);
}

} // namespace

LinkedRows linked_rows(const std::vector<models::MediaItem>& items)
{
    LinkedRows linked;
    for (const auto& item : items)
        if (item.wp_attachment_id)
            linked.emplace(item.id, LinkedRow{*item.wp_attachment_id, item.sync_status});
    return linked;
}

namespace {

// The reconcile; answers the site's rows as it read them when it changed none of them, so the
// caller need not read the same list again.
Result<std::optional<std::vector<models::MediaItem>>> reconcile_rows(db::Connection& conn,
                                                                     const models::SiteRecord& site,
                                                                     const std::set<std::int64_t>& seen,
                                                                     const LinkedRows& linked_at_start)
{
    const std::string now_text = now();
    auto settings = AMBREL_TRY(db::get_site_settings(conn, site.id));
    auto rows = AMBREL_TRY(db::list_media(conn, site.id));
    bool changed = false;
    for (const auto& row : rows) {
        if (!row.wp_attachment_id || seen.contains(*row.wp_attachment_id))
            continue;
        auto start = linked_at_start.find(row.id);
        if (start == linked_at_start.end() || start->second.wp_attachment_id != *row.wp_attachment_id ||
            start->second.sync_status != row.sync_status)
            continue;
        changed = true;
        auto message = AMBREL_TRY(reconcile_row(conn, site, settings.remote_delete_behavior, row, now_text));
        AMBREL_TRY(db::insert_event(conn, site.id, row.id, kGoneEvent, "success", message, now_text));
    }
    if (changed)
        return std::optional<std::vector<models::MediaItem>>{};
    return std::optional<std::vector<models::MediaItem>>(std::move(rows));
}

} // namespace

Status reconcile_missing_remote_media(db::Connection& conn, const models::SiteRecord& site,
                                      const std::set<std::int64_t>& seen, const LinkedRows& linked_at_start)
{
    AMBREL_TRY(reconcile_rows(conn, site, seen, linked_at_start));
    return {};
}

Result<std::vector<models::MediaItem>> refresh_remote_media(AppState& state, const std::string& site_id)
{
    auto [site, password] = AMBREL_TRY(site_with_password(state, site_id));

    LinkedRows linked_at_start;
    bool site_had_rows = false;
    {
        auto guard = AMBREL_TRY(state.db.lock());
        auto rows = AMBREL_TRY(db::list_media(guard.conn(), site.id));
        site_had_rows = !rows.empty();
        linked_at_start = linked_rows(rows);
    }

    std::set<std::int64_t> seen;
    for (const char* status : {"active", "trash"})
        AMBREL_TRY(refresh_listing(state, site, password, status, site_had_rows, seen));

    auto guard = AMBREL_TRY(state.db.lock());
    if (auto unchanged = AMBREL_TRY(reconcile_rows(guard.conn(), site, seen, linked_at_start)))
        return std::move(*unchanged); // read under this same hold of the lock, nothing written since
    return db::list_media(guard.conn(), site.id);
}

} // namespace ambrel::commands
