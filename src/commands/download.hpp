#pragma once
// Bringing the WordPress copy of a media item into the sync folder: the two fetches of one
// file (the plugin's authenticated attachment endpoint and the public media URL), the download
// of one item with its hash check, and the commands `download_media` and `download_pending`.
//
// A fetched file is streamed into a hidden temporary file beside its destination and hashed as
// its bytes arrive; it is flushed to disk and renamed into place only when it is whole and
// matches the expected hash. On any failure the temporary file is removed and whatever lay at
// the destination stays untouched.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "models/records.hpp"
#include "models/result.hpp"
#include "state/app_state.hpp"
#include "wp/http_client.hpp"

namespace ambrel::commands {

// "{url}?amrl_v={version}" ("&" when the URL has a "?" already), "replace" without a version;
// none for a URL that is blank.
std::optional<std::string> cache_busted_url(const std::string& url, const std::optional<std::string>& version);

// A plain GET of the URL without authentication into `destination`. A status outside 2xx
// fails with "Download failed with HTTP {status}". With `expected_hash`, content that does not
// hash to it fails with "Downloaded file did not match the reported WordPress hash.".
// Answers the content hash of the file now at the destination.
Result<std::string> download_url_to_path(wp::HttpClient& client, const std::string& url,
                                         const std::filesystem::path& destination,
                                         const std::optional<std::string>& expected_hash = std::nullopt);

// The attachment's file from the plugin's "/media/{id}/file" endpoint into `destination`.
// Content that does not hash to `expected_hash` fails with
// "Downloaded WordPress file did not match the reported file hash.". Answers the content hash.
Result<std::string> download_wordpress_attachment_to_path(wp::HttpClient& client, const models::SiteRecord& site,
                                                          const std::string& password, std::int64_t attachment_id,
                                                          const std::filesystem::path& destination,
                                                          const std::optional<std::string>& expected_hash);

// The hash of the attachment's file as the plugin's "/media/{id}/file" endpoint serves it; the
// bytes are hashed as they arrive and kept nowhere.
Result<std::string> wordpress_attachment_hash(wp::HttpClient& client, const models::SiteRecord& site,
                                              const std::string& password, std::int64_t attachment_id);

// Downloads one item into its local_path (the plugin endpoint first for a linked item, the
// media URL as fallback), stores it "synced" and answers it. The lock is held only to store.
// A file at local_path is written over only while it still holds what the row last saw there
// (its local_hash or file_hash): a file changed on disk while the download ran stays, and the
// item is judged afresh from it as a folder scan would (for example "conflict") and answered so.
Result<models::MediaItem> download_item(AppState& state, models::MediaItem item);

// IPC `download_media`: one item of the site, whatever its state.
Result<models::MediaItem> download_media(AppState& state, const std::string& site_id,
                                         const std::string& media_item_id);

// IPC `download_pending`: every "pending_download" item of the site in file-name order,
// stopping at the first failure; answers the site's whole media list. The site's password is
// read from the keychain once for the batch, when the first item needs it.
Result<std::vector<models::MediaItem>> download_pending(AppState& state, const std::string& site_id);
// download_pending's work alone, without reading the list.
Status fetch_pending(AppState& state, const std::string& site_id);

} // namespace ambrel::commands
