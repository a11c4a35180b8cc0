#pragma once
// The companion plugin's answers as the application reads them: the status, one attachment,
// one page of the media list and the answer of a permanent delete. They are only ever read
// (wp/records.hpp holds the strict readers); the application never writes them as JSON.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ambrel::models {

struct PluginStatus {
    std::string site_name;
    std::string site_url;
    std::optional<std::string> site_icon_url;
    std::string plugin_version;
    std::string wordpress_version;
    std::uint64_t max_upload_size = 0;
    bool supports_replace = false;
    bool supports_delete = false;
    std::optional<bool> supports_permanent_delete;
    bool operator==(const PluginStatus&) const = default;
};

struct RemoteMediaItem {
    std::int64_t id = 0;
    std::string status;  // "trash" while in the WordPress trash; anything else is live
    std::string filename;
    std::string mime_type;
    std::string url;
    std::string relative_path;
    std::optional<std::uint64_t> filesize;
    std::optional<std::string> hash;
    std::string modified_at;
    std::string alt_text;
    std::string caption;
    std::string description;
    std::optional<std::uint32_t> width;
    std::optional<std::uint32_t> height;
    std::optional<std::string> thumbnail_url;
    bool operator==(const RemoteMediaItem&) const = default;
};

struct MediaListPagination {
    std::uint32_t page = 1;
    std::uint32_t per_page = 0;
    std::uint32_t total = 0;
    std::uint32_t total_pages = 0;
    bool operator==(const MediaListPagination&) const = default;
};

struct MediaListResponse {
    std::vector<RemoteMediaItem> items;
    MediaListPagination pagination;
    bool operator==(const MediaListResponse&) const = default;
};

struct PermanentDeleteResponse {
    bool deleted = false;
    bool operator==(const PermanentDeleteResponse&) const = default;
};

} // namespace ambrel::models
