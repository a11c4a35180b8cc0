#pragma once
// The media_items table.

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/connection.hpp"
#include "models/records.hpp"

namespace ambrel::db {

// What the folder scan saw of a row's local file when it hashed it. The store keeps it only while
// the row's local path and local hash stay as the scan wrote them: upsert_media clears it when it
// writes either with another value.
struct FileStamp {
    std::int64_t size = 0;
    std::int64_t mtime_ns = 0;
    std::int64_t ctime_ns = 0;
    std::int64_t inode = 0;
    bool operator==(const FileStamp&) const = default;
};

// The stamp of a file as its metadata gives it.
FileStamp stamp_of(const struct stat& info);

// The stamp to keep with a hash read from a file with this metadata, none while the file is racy:
// times not older than `settled_before_ns` (on files::file_clock_now_ns's clock) may hide a second
// write within the resolution of the file's times.
std::optional<FileStamp> settled_stamp(const struct stat& info, std::int64_t settled_before_ns);

// The site's rows, in no particular order (the caller orders them: a large listing sorted by
// SQLite spills to temporary files), and beside each its stamp.
struct StampedMediaList {
    std::vector<models::MediaItem> items;
    std::vector<std::optional<FileStamp>> stamps;
};

Status upsert_media(Connection& conn, const models::MediaItem& item);
// The scan's write: the row and the stamp of the file its local hash was read from (none to forget it).
Status upsert_media_with_stamp(Connection& conn, const models::MediaItem& item, const std::optional<FileStamp>& stamp);
Result<StampedMediaList> list_media_with_stamps(Connection& conn, const std::string& site_id);
// The site's rows in the order list_media answers them, each with its stamp and whether a
// listing missed its attachment (remote_missing_since is set): the refresh's one read of them.
struct OrderedMediaList {
    StampedMediaList rows;
    std::vector<bool> missing_remote;
};
Result<OrderedMediaList> list_media_in_order_with_stamps(Connection& conn, const std::string& site_id);
// The same for the rows at these local paths only (a path no row has is passed over).
Result<StampedMediaList> media_with_stamps_at(Connection& conn, const std::string& site_id,
                                              const std::vector<std::string>& local_paths);
Result<std::vector<models::MediaItem>> list_media(Connection& conn, const std::string& site_id);
// The JSON text of list_media's list, written from the rows without making the records.
Result<std::string> list_media_json(Connection& conn, const std::string& site_id);
Result<std::vector<models::MediaItem>> list_media_by_status(Connection& conn, const std::string& site_id,
                                                            const std::string& sync_status);
Result<models::MediaItem> get_media(Connection& conn, const std::string& site_id, const std::string& media_item_id);
Result<std::optional<models::MediaItem>> find_media_by_local_path(Connection& conn, const std::string& site_id,
                                                                  const std::string& local_path);
Result<std::optional<models::MediaItem>> find_media_by_attachment_id(Connection& conn, const std::string& site_id,
                                                                     std::int64_t wp_attachment_id);
Status delete_media(Connection& conn, const std::string& site_id, const std::string& media_item_id);
Result<models::MediaItem> media_from_row(const Statement& row);

// Keeps a stamp beside a row's stored local hash, changing nothing else.
Status store_media_stamp(Connection& conn, const std::string& site_id, const std::string& media_item_id,
                         const FileStamp& stamp);

// The store's change counter now: every insert, change or removal of a media row moves it.
Result<std::int64_t> media_change_counter(Connection& conn);

// The rows of a site inserted or changed since the change counter held `since` (every row when it
// is 0), in list_media's order from the place `after` (a `next` of an earlier answer; from the
// start when absent), at most `limit` of them (all when absent), and the ids removed since
// (with the first part only). From before a removal the store no longer keeps, the answer is the
// whole list (`full`). `change_counter` is the counter now: a reader that has applied
// every part holds the list as of that value. A place that cannot be read is a failure.
Result<models::MediaChanges> list_media_changes(Connection& conn, const std::string& site_id, std::int64_t since,
                                                const std::optional<std::string>& after,
                                                std::optional<std::size_t> limit);
// How the rows of a list's text are written: as records, or each as the array of its values in
// the order of the answer's `columns` (the records' member names, given once), where a value
// equal to the same column's in the row before is written `true` and one equal to the column's
// before it in the same row `false`, wherever that is shorter (no column holds a boolean; the
// first row of an answer has no `true`): a list of 10,000 in 60 % less text. As values, the
// answer's `next` stands before the rows.
enum class RowForm { records, values };

// The JSON text of list_media_changes' answer, written from the rows without making the records.
Result<std::string> list_media_changes_json(Connection& conn, const std::string& site_id, std::int64_t since,
                                            const std::optional<std::string>& after, std::optional<std::size_t> limit,
                                            RowForm form = RowForm::records);

// Keeps at most the site's `keep` newest removals (fewer where removals of one transaction share
// the value at the edge) and forgets the rest. A reader whose counter is older than a forgotten removal is then answered
// the whole list (list_media_changes' `full`), never a list that misses a removal.
Status prune_media_removals(Connection& conn, const std::string& site_id, std::size_t keep);
// Forgets every site's removals: at start-up, when no page holds a counter yet.
Status forget_media_removals(Connection& conn);

// A request that creates ("upload") or replaces ("replace") an item's attachment, recorded before
// it is sent and cleared once its answer is stored: while it stands, the outcome of the last such
// request is unknown (it is under way, or its answer was lost with the connection or the process).
struct InFlightPush {
    std::string kind;
    std::string hash; // of the bytes sent
    std::optional<std::int64_t> recorded_at_ms; // when it was recorded (set by the store)
    bool operator==(const InFlightPush&) const = default;
};
inline constexpr const char* kUploadInFlight = "upload";
inline constexpr const char* kReplaceInFlight = "replace";

// Records the request, or clears the record (none). A row that is gone is no failure.
Status set_in_flight_push(Connection& conn, const std::string& site_id, const std::string& media_item_id,
                          const std::optional<InFlightPush>& push);
Result<std::optional<InFlightPush>> in_flight_push(Connection& conn, const std::string& site_id,
                                                   const std::string& media_item_id);

// An unlinked row and the request recorded on it, if any.
struct UnlinkedRow {
    models::MediaItem item;
    std::optional<InFlightPush> in_flight;
};
// The site's unlinked rows whose local file last had this hash, or from which an upload of bytes
// with this hash was sent without its answer being stored.
Result<std::vector<UnlinkedRow>> unlinked_media_with_hash(Connection& conn, const std::string& site_id,
                                                          const std::string& hash);

// The change counter's value of the write that inserted an item: larger than any value
// media_change_counter answered before that write. None when the item is gone, or was inserted
// before the store kept this.
Result<std::optional<std::int64_t>> media_inserted_seq(Connection& conn, const std::string& site_id,
                                                       const std::string& media_item_id);

// What a refresh that found a row unchanged had merged into it: a digest of the attachment's
// record as listed and of the sync folder (commands::refresh_fingerprint). Kept with the row's
// change_seq of that moment; a write of the row through upsert_media, or of its stamp, forgets it.
using RefreshCert = std::array<unsigned char, 32>;

// Where each of a site's rows stands, without the rest of the row: what a refresh reads before
// it starts.
struct MediaLink {
    std::string id;
    std::optional<std::int64_t> wp_attachment_id;
    std::optional<std::string> local_path;
    std::optional<std::string> local_hash;
    std::optional<FileStamp> stamp; // of the file local_hash was read from
    std::string sync_status;
    // Only while no value of the row's record changed since it was kept.
    std::optional<RefreshCert> cert;
    bool missing_remote = false; // a whole listing of an earlier refresh missed its attachment
};
Result<std::vector<MediaLink>> list_media_links(Connection& conn, const std::string& site_id);

// Keeps the digest of the record a refresh merged into the row without changing it, with the
// row's change_seq, and (when given) the stamp of the file its local hash was read from.
Status certify_media(Connection& conn, const std::string& site_id, const std::string& media_item_id,
                     const RefreshCert& cert, const std::optional<FileStamp>& stamp);

// Marks the row's attachment as missing from a whole listing since `since`, or (none) clears the
// mark; nothing else of the row changes. upsert_media keeps the mark only while the row stays
// linked to the same attachment.
Status set_remote_missing_since(Connection& conn, const std::string& site_id, const std::string& media_item_id,
                                const std::optional<std::string>& since);

} // namespace ambrel::db
