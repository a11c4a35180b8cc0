#pragma once
// Requests to the companion plugin's REST API under "{site url}/wp-json/ambrel/v1".
//
// Each operation sends exactly one request with the shared HttpClient, blocks the calling
// thread until the answer is read, and returns the plugin's record or one message. Nothing
// is retried, cached or kept between calls; call them without holding the database lock.
//
//   fetch_status(client, site)                                  GET    /status (no auth)
//   list_media_page(client, site, user, pw, page, per_page, status)
//                                                               GET    /media?page=&per_page=&status=
//   update_metadata(client, site, user, pw, id, metadata)       PATCH  /media/{id}  (JSON body)
//   upload_file(client, site, user, pw, path)                   POST   /media  (multipart "file")
//   replace_file(client, site, user, pw, id, path)              POST   /media/{id}/replace
//   trash_media(client, site, user, pw, id)                     DELETE /media/{id}
//   restore_media(client, site, user, pw, id)                   POST   /media/{id}/restore
//   permanently_delete_media(client, site, user, pw, id)        POST   /media/{id}/permanent-delete
//   download_file(client, site, user, pw, id)                   GET    /media/{id}/file -> bytes
//   download_file_to(client, site, user, pw, id, sink)          the same, streamed into a sink
//   fetch_url(client, url, sink)                                GET of any media URL, no auth,
//                                                               streamed; the caller words a non-2xx
//
// Failures:
//   status outside 200-299     "WordPress returned HTTP {code} {reason}: {body excerpt}"
//   401 or 403 from another origin that a redirect took the request to (its credentials stay
//   behind)                    "{site url} redirected to {new address}; your password is not
//                              sent to another address. Connect the site at {new address}."
//                              (see moved_site_address); the same for a change answered by
//                              a redirect to another origin, which is not sent there
//   2xx body not the record    "error decoding response body for url ({answering url})"
//   record answer over 64 MB   "WordPress sent an answer larger than 64 MB for url ({url})"
//   file unreadable (upload)   the file-system error text; nothing is sent
//   transport                  the client's phrase (see http_client.hpp)

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "models/plugin.hpp"
#include "models/records.hpp"
#include "models/result.hpp"
#include "wp/answer.hpp"
#include "wp/http_client.hpp"
#include "wp/records.hpp"

namespace ambrel::wp {

// The answer check of every record-returning operation: a status outside 200-299 gives
// "WordPress returned HTTP ...", a body that is not a T gives the decode failure text.
template <class T>
Result<T> parse_json(const Response& response);

// Status of the answer outside 200-299 as "WordPress returned HTTP ..." text, or nothing.
Status check_status(const Response& response);

// "WordPress sent an answer larger than 64 MB for url ({url})": a record answer (a listing page
// above all) past that size is refused while it arrives.
std::string answer_too_large(std::string_view url);

// "error decoding response body for url ({url})".
std::string decode_failure(std::string_view url);

Result<PluginStatus> fetch_status(HttpClient& client, std::string_view site_url);

Result<MediaListResponse> list_media_page(HttpClient& client, std::string_view site_url,
                                          std::string_view user, std::string_view password,
                                          std::uint32_t page, std::uint32_t per_page,
                                          std::string_view status);

Result<RemoteMediaItem> update_metadata(HttpClient& client, std::string_view site_url,
                                        std::string_view user, std::string_view password,
                                        std::int64_t attachment_id,
                                        const models::MetadataInput& metadata);

Result<RemoteMediaItem> upload_file(HttpClient& client, std::string_view site_url,
                                    std::string_view user, std::string_view password,
                                    const std::filesystem::path& path);

Result<RemoteMediaItem> replace_file(HttpClient& client, std::string_view site_url,
                                     std::string_view user, std::string_view password,
                                     std::int64_t attachment_id, const std::filesystem::path& path);

Result<RemoteMediaItem> trash_media(HttpClient& client, std::string_view site_url,
                                    std::string_view user, std::string_view password,
                                    std::int64_t attachment_id);

Result<RemoteMediaItem> restore_media(HttpClient& client, std::string_view site_url,
                                      std::string_view user, std::string_view password,
                                      std::int64_t attachment_id);

Result<PermanentDeleteResponse> permanently_delete_media(HttpClient& client,
                                                         std::string_view site_url,
                                                         std::string_view user,
                                                         std::string_view password,
                                                         std::int64_t attachment_id);

// The attachment's file, whole in memory.
Result<std::string> download_file(HttpClient& client, std::string_view site_url,
                                  std::string_view user, std::string_view password,
                                  std::int64_t attachment_id);

// The attachment's file, each chunk handed to `sink` as it arrives (nothing is held whole).
// Failures as download_file; a failure of the sink stops the transfer and is returned.
Status download_file_to(HttpClient& client, std::string_view site_url, std::string_view user,
                        std::string_view password, std::int64_t attachment_id,
                        const BodySink& sink);

// A plain GET of `url` without authentication or headers of its own. A 2xx body goes to
// `sink`; the body of any other status is not read. The answer's status and final address
// are returned for the caller to judge (e.g. "Download failed with HTTP " + status_text()).
Result<StreamedResponse> fetch_url(HttpClient& client, std::string_view url, const BodySink& sink);

} // namespace ambrel::wp
