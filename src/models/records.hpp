#pragma once
// The stored records and command inputs shared by every module. Field order is the declared
// order: the order of JSON keys and of table columns.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ambrel::models {

struct SiteRecord {
    std::string id;
    std::string name;
    std::string url;
    std::string local_root;
    std::string username;
    std::optional<std::string> site_icon_url;
    std::string created_at;
    std::string updated_at;
    bool operator==(const SiteRecord&) const = default;
};

struct SiteSettings {
    std::string site_id;
    std::string auto_sync_mode;
    std::string local_delete_behavior;
    std::string remote_delete_behavior;
    std::uint32_t remote_refresh_interval_seconds = 10;
    std::string created_at;
    std::string updated_at;
    bool operator==(const SiteSettings&) const = default;
};

struct MediaItem {
    std::string id;
    std::string site_id;
    std::optional<std::int64_t> wp_attachment_id;
    std::optional<std::string> local_path;
    std::optional<std::string> remote_path;
    std::optional<std::string> remote_url;
    std::optional<std::string> thumbnail_url;
    std::string filename;
    std::optional<std::string> mime_type;
    std::optional<std::string> file_hash;
    std::optional<std::string> local_hash;
    std::optional<std::string> remote_hash;
    std::optional<std::string> ignored_local_hash;
    std::optional<std::string> ignored_remote_hash;
    std::optional<std::string> ignored_status;
    std::optional<std::string> ignored_at;
    std::optional<std::uint64_t> filesize;
    std::optional<std::string> local_modified_at;
    std::optional<std::string> remote_modified_at;
    std::optional<std::string> last_synced_at;
    std::string sync_status;
    std::optional<std::string> conflict_state;
    std::string alt_text;
    std::string caption;
    std::string description;
    std::optional<std::uint32_t> width;
    std::optional<std::uint32_t> height;
    std::string created_at;
    std::string updated_at;
    bool operator==(const MediaItem&) const = default;
};

struct SyncEvent {
    std::string id;
    std::string site_id;
    std::optional<std::string> media_item_id;
    std::string event_type;
    std::string status;
    std::optional<std::string> message;
    std::string created_at;
    bool operator==(const SyncEvent&) const = default;
};

struct SyncEventPage {
    std::vector<SyncEvent> items;
    std::uint32_t page = 1;
    std::uint32_t per_page = 25;
    std::uint32_t total = 0;
    std::uint32_t total_pages = 1;
    bool operator==(const SyncEventPage&) const = default;
};

// What changed in a site's media list since a value of the store's change counter: the rows
// inserted or changed since, in the list's order, and the ids of the rows removed since. With
// `full` the rows are the whole list (the reader held no counter, or one older than the removals
// the store still keeps): rows the reader holds that
// are not among them are gone. A long answer comes in parts: `next` is the place to go on from
// (the `after` argument of list_media), absent on the last part.
struct MediaChanges {
    std::int64_t change_counter = 0;
    bool full = false;
    std::vector<MediaItem> changed;
    std::vector<std::string> removed;
    std::optional<std::string> next;
    bool operator==(const MediaChanges&) const = default;
};

struct ConnectSiteInput {
    std::string site_url;
    std::string username;
    std::string application_password;
    std::string local_root;
    bool operator==(const ConnectSiteInput&) const = default;
};

struct SiteSettingsInput {
    std::string auto_sync_mode;
    std::string local_delete_behavior;
    std::string remote_delete_behavior;
    std::uint32_t remote_refresh_interval_seconds = 0;
    bool operator==(const SiteSettingsInput&) const = default;
};

struct MetadataInput {
    std::string alt_text;
    std::string caption;
    std::string description;
    bool operator==(const MetadataInput&) const = default;
};

} // namespace ambrel::models
