/*
 * Turns media operations on a WordPress site into HTTP requests, and their answers into typed
 * records or one failure text. Each record operation fills a Request and ends in send_for, which
 * collects the body, rules out a moved site, then checks the status and parses the JSON. Downloads
 * go through the same moved and status checks but pass their bytes to a sink, and fetch_url leaves
 * the status to its caller. Request holds plain pointers to the credentials and the form, so both
 * stay in locals of the calling function until the blocking send returns.
 */
#include "wp/client.hpp"

#include <nlohmann/json.hpp>

#include "models/json_text.hpp"
#include "wp/file_form.hpp"

namespace ambrel::wp {
namespace {

bool is_success(long status) { return status >= 200 && status <= 299; }

std::string id_path(std::int64_t attachment_id, std::string_view tail = {})
{
    return "/media/" + std::to_string(attachment_id) + std::string(tail);
}

// The plugin's records come whole into memory before they are read; an answer beyond this is
// no answer the plugin would give, and is refused before it can take the memory.
constexpr std::size_t kMaxRecordAnswer = 64u << 20;

// A request whose credentials stayed behind at a redirect to another origin, and that was
// refused there (401 or 403), failed for want of the password that was never offered to that
// origin: the text names the site's new address instead of blaming the password. A change that
// such a redirect answered was not sent on at all, and names the address the same way.
Status check_not_moved(std::string_view site_url, const StreamedResponse& answer)
{
    // Tested before anything looks at the status: the answer here is the redirect itself, and its
    // 3xx status would otherwise be reported as a plain HTTP error.
    if (!answer.not_sent_to.empty())
        return fail(moved_site_message(site_url, moved_site_address(site_url, {answer.not_sent_to})));
    // The client records these hops only for a request that had credentials. A redirected GET that
    // the new origin answers with 2xx is not a failure and passes this check.
    if ((answer.status == 401 || answer.status == 403) && !answer.without_credentials.empty())
        return fail(moved_site_message(site_url, moved_site_address(site_url, answer.without_credentials)));
    return {};
}

template <class T>
Result<T> send_for(HttpClient& client, std::string_view site_url, const Request& request)
{
    std::string body;
    // Receives the bytes of 2xx answers only; the client puts the start of a failed answer's body
    // in answer.body. A failure returned here stops the transfer and comes back as
    // send_streaming's own failure.
    auto collect = [&](std::string_view chunk) -> Status {
        // The subtraction cannot wrap, since body never grows past the limit: with 10 bytes of the
        // 67108864 left, a chunk of 10 is taken and one of 11 is refused before it is appended.
        if (chunk.size() > kMaxRecordAnswer - body.size())
            return fail(answer_too_large(request.url));
        body.append(chunk);
        return {};
    };
    StreamedResponse answer = AMBREL_TRY(client.send_streaming(request, collect, OtherBody::read));
    // Has to run before parse_json, which would turn the 401 of a moved site into "WordPress
    // returned HTTP 401 ..." and so point at the password.
    AMBREL_TRY(check_not_moved(site_url, answer));
    Response response{answer.status, std::move(answer.url), std::move(answer.body)};
    if (is_success(response.status))
        response.body = std::move(body);
    return parse_json<T>(response);
}

template <class T>
Result<T> send_authenticated(HttpClient& client, std::string method, std::string_view site_url,
                             std::string_view user, std::string_view password,
                             std::string_view path)
{
    BasicAuth auth{std::string(user), std::string(password)};
    Request request;
    request.method = std::move(method);
    request.url = endpoint_url(site_url, path);
    request.auth = &auth;
    return send_for<T>(client, site_url, request);
}

Result<RemoteMediaItem> send_file(HttpClient& client, std::string_view site_url,
                                  std::string_view user, std::string_view password,
                                  std::string_view path, const std::filesystem::path& file)
{
    BasicAuth auth{std::string(user), std::string(password)};
    Request request;
    request.method = "POST";
    request.url = endpoint_url(site_url, path);
    request.auth = &auth;
    // The file is opened before anything is sent; a failure ends the upload here.
    FileForm form = AMBREL_TRY(file_form(file));
    // The form owns the open descriptor, and each redirect hop that carries the body reads it
    // again from its start, so it must live until the send is over.
    request.form = &form;
    return send_for<RemoteMediaItem>(client, site_url, request);
}

} // namespace

std::string answer_too_large(std::string_view url)
{
    // The request's address is still as the caller composed it, so it is normalized for display;
    // text that cannot be parsed is shown unchanged.
    auto address = normalize_url(url);
    return "WordPress sent an answer larger than 64 MB for url (" + (address ? *address : std::string(url)) + ")";
}

std::string decode_failure(std::string_view url)
{
    return "error decoding response body for url (" + std::string(url) + ")";
}

Status check_status(const Response& response)
{
    if (!is_success(response.status))
        return fail(wordpress_status_message(response.status, response.body));
    return {};
}

template <class T>
Result<T> parse_json(const Response& response)
{
    // Status first: an error page would otherwise be reported as a record that failed to decode,
    // hiding the HTTP code.
    AMBREL_TRY(check_status(response));
    auto record = read_record<T>(response.body);
    if (!record)
        return fail(decode_failure(response.url));
    return std::move(record).value();
}

// The template's body is visible only in this file, so other files can link against parse_json for
// these four types alone; a new record type used elsewhere needs its own line here.
template Result<PluginStatus> parse_json<PluginStatus>(const Response&);
template Result<RemoteMediaItem> parse_json<RemoteMediaItem>(const Response&);
template Result<MediaListResponse> parse_json<MediaListResponse>(const Response&);
template Result<PermanentDeleteResponse> parse_json<PermanentDeleteResponse>(const Response&);

// Sends no credentials, so the client records no hops without them: a 401 or 403 after a redirect
// is reported as an HTTP status, not as a moved site.
Result<PluginStatus> fetch_status(HttpClient& client, std::string_view site_url)
{
    Request request;
    request.url = endpoint_url(site_url, "/status");
    return send_for<PluginStatus>(client, site_url, request);
}

Result<MediaListResponse> list_media_page(HttpClient& client, std::string_view site_url,
                                          std::string_view user, std::string_view password,
                                          std::uint32_t page, std::uint32_t per_page,
                                          std::string_view status)
{
    // Page 2 with 50 items and status "trash" gives "/media?page=2&per_page=50&status=trash".
    // `status` is inserted as given, so it must already be fit for a query value.
    std::string path = "/media?page=" + std::to_string(page) + "&per_page=" +
                       std::to_string(per_page) + "&status=" + std::string(status);
    return send_authenticated<MediaListResponse>(client, "GET", site_url, user, password, path);
}

Result<RemoteMediaItem> update_metadata(HttpClient& client, std::string_view site_url,
                                        std::string_view user, std::string_view password,
                                        std::int64_t attachment_id,
                                        const models::MetadataInput& metadata)
{
    BasicAuth auth{std::string(user), std::string(password)};
    Request request;
    request.method = "PATCH";
    request.url = endpoint_url(site_url, id_path(attachment_id));
    request.auth = &auth;
    request.content_type = "application/json";
    request.body = models::json_text(metadata);
    return send_for<RemoteMediaItem>(client, site_url, request);
}

Result<RemoteMediaItem> upload_file(HttpClient& client, std::string_view site_url,
                                    std::string_view user, std::string_view password,
                                    const std::filesystem::path& path)
{
    return send_file(client, site_url, user, password, "/media", path);
}

Result<RemoteMediaItem> replace_file(HttpClient& client, std::string_view site_url,
                                     std::string_view user, std::string_view password,
                                     std::int64_t attachment_id, const std::filesystem::path& path)
{
    return send_file(client, site_url, user, password, id_path(attachment_id, "/replace"), path);
}

// Like the other changes sent from here, this uses a method other than GET, so the client opens a
// new connection for it and does not forward it to another origin.
Result<RemoteMediaItem> trash_media(HttpClient& client, std::string_view site_url,
                                    std::string_view user, std::string_view password,
                                    std::int64_t attachment_id)
{
    return send_authenticated<RemoteMediaItem>(client, "DELETE", site_url, user, password,
                                               id_path(attachment_id));
}

Result<RemoteMediaItem> restore_media(HttpClient& client, std::string_view site_url,
                                      std::string_view user, std::string_view password,
                                      std::int64_t attachment_id)
{
    return send_authenticated<RemoteMediaItem>(client, "POST", site_url, user, password,
                                               id_path(attachment_id, "/restore"));
}

Result<PermanentDeleteResponse> permanently_delete_media(HttpClient& client,
                                                         std::string_view site_url,
                                                         std::string_view user,
                                                         std::string_view password,
                                                         std::int64_t attachment_id)
{
    return send_authenticated<PermanentDeleteResponse>(client, "POST", site_url, user, password,
                                                       id_path(attachment_id, "/permanent-delete"));
}

// No size limit applies, unlike for records. The sink gets chunks while the answer arrives, so a
// transfer that breaks off can return a failure after part of the file was handed over; the caller
// must then discard what the sink stored.
Status download_file_to(HttpClient& client, std::string_view site_url, std::string_view user,
                        std::string_view password, std::int64_t attachment_id,
                        const BodySink& sink)
{
    BasicAuth auth{std::string(user), std::string(password)};
    Request request;
    request.url = endpoint_url(site_url, id_path(attachment_id, "/file"));
    request.auth = &auth;
    StreamedResponse answer = AMBREL_TRY(client.send_streaming(request, sink, OtherBody::read));
    AMBREL_TRY(check_not_moved(site_url, answer));
    return check_status(Response{answer.status, std::move(answer.url), std::move(answer.body)});
}

Result<std::string> download_file(HttpClient& client, std::string_view site_url,
                                  std::string_view user, std::string_view password,
                                  std::int64_t attachment_id)
{
    std::string bytes;
    AMBREL_TRY(download_file_to(client, site_url, user, password, attachment_id,
                                [&bytes](std::string_view chunk) -> Status {
                                    bytes.append(chunk);
                                    return {};
                                }));
    return bytes;
}

Result<StreamedResponse> fetch_url(HttpClient& client, std::string_view url, const BodySink& sink)
{
    Request request;
    request.url = std::string(url);
    // With skip, the first body chunk of a failed status ends the transfer, yet the answer is
    // still returned as a result: a 404 is not a failure here.
    return client.send_streaming(request, sink, OtherBody::skip);
}

} // namespace ambrel::wp
