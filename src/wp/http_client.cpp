// The HTTP client over libcurl. This is the only file that includes curl.h.
//
// Each request runs on an easy handle taken from a small pool: a handle keeps its idle
// connections after the request, so the next request to the same host reuses them. DNS
// answers and TLS sessions are shared by all handles through one share object. Redirects are
// followed here, one transfer per hop, so that each hop decides its own method, body and
// credentials.

#include "wp/http_client.hpp"

#include <cerrno>
#include <cstdlib>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <mutex>
#include <optional>
#include <vector>

#include <curl/curl.h>

#include "wp/file_form.hpp"

namespace ambrel::wp {
namespace {

constexpr std::string_view kBuilderError = "builder error";
constexpr std::string_view kSendError = "error sending request";
constexpr std::string_view kRedirectError = "error following redirect";
constexpr std::string_view kBodyError = "request or response body error";
constexpr std::string_view kDecodeError = "error decoding response body";
constexpr long kMaxRedirects = 10;
constexpr std::size_t kMaxIdleHandles = 16;
// TCP keepalive probes on every socket: the first after a minute of silence, then every 15 s.
constexpr long kKeepIdleSeconds = 60;
constexpr long kKeepIntervalSeconds = 15;

std::string with_url(std::string_view phrase, std::string_view url)
{
    std::string text(phrase);
    if (!url.empty())
        text.append(" for url (").append(url).append(")");
    return text;
}

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

struct ShareDeleter {
    void operator()(CURLSH* share) const { curl_share_cleanup(share); }
};
using Share = std::unique_ptr<CURLSH, ShareDeleter>;

struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

struct MimeDeleter {
    void operator()(curl_mime* mime) const { curl_mime_free(mime); }
};
using Mime = std::unique_ptr<curl_mime, MimeDeleter>;

struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using Url = std::unique_ptr<CURLU, UrlDeleter>;

struct CurlText {
    char* text = nullptr;
    ~CurlText() { curl_free(text); }
};

Status append_header(Slist& list, const char* line)
{
    curl_slist* grown = curl_slist_append(list.get(), line);
    if (!grown)
        return fail(std::string(kBuilderError));
    list.release();
    list.reset(grown);
    return {};
}

// Streams a file part from its open descriptor, reading at explicit offsets so that curl
// can rewind (e.g. to resend after a redirect).
struct FilePartReader {
    int fd = -1;
    std::uint64_t size = 0;
    std::uint64_t offset = 0;
};

size_t read_file_part(char* buffer, size_t size, size_t count, void* arg)
{
    auto* reader = static_cast<FilePartReader*>(arg);
    std::uint64_t left = reader->size - reader->offset;
    size_t want = static_cast<size_t>(std::min<std::uint64_t>(left, size * count));
    if (want == 0)
        return 0;
    for (;;) {
        ssize_t got = ::pread(reader->fd, buffer, want, static_cast<off_t>(reader->offset));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)  // an error, or the file shrank since the form was built
            return CURL_READFUNC_ABORT;
        reader->offset += static_cast<std::uint64_t>(got);
        return static_cast<size_t>(got);
    }
}

int seek_file_part(void* arg, curl_off_t offset, int origin)
{
    auto* reader = static_cast<FilePartReader*>(arg);
    if (origin != SEEK_SET || offset < 0 || static_cast<std::uint64_t>(offset) > reader->size)
        return CURL_SEEKFUNC_CANTSEEK;
    reader->offset = static_cast<std::uint64_t>(offset);
    return CURL_SEEKFUNC_OK;
}

// Whether a redirect status is followed: the answer's body is then of no use.
bool is_followed_redirect(long status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Why a transfer was stopped from one of its callbacks.
enum class Ended {
    running,
    sink_failed,      // the 2xx sink refused a chunk
    body_left,        // a failed answer's body past what its message needs
    redirect_left,    // a followed redirect's body past what is read to keep the connection
    stalled,          // less than 1 byte a second while bytes were due
    unanswered,       // no answer for the answer wait after the request was sent
};

// One transfer's state, shared by its callbacks.
struct Transfer {
    CURL* handle = nullptr;
    const BodySink* sink = nullptr;
    OtherBody other = OtherBody::read;
    StreamedResponse* response = nullptr;
    std::optional<std::string> sink_failure;
    Ended ended = Ended::running;
    std::size_t passed_over = 0;  // bytes of a redirect's body read past

    // The clock: while bytes are due (the request going out, or an answer that began), at
    // least `window` bytes must move in every `window` seconds; between the last byte sent
    // and the first byte of the answer, the answer may take up to `answer_wait`.
    std::chrono::seconds window{60};
    std::chrono::seconds answer_wait{600};
    bool has_body = false;
    bool answer_started = false;  // a final answer's head is arriving (not a 1xx interim one)
    bool interim = false;
    curl_off_t head_bytes = 0;
    bool waiting = false;
    std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now();
    curl_off_t moved_since = 0;
};

// Enough of a failed answer's body for its message (an excerpt of 500 bytes after the white
// space around it), and what is read past of a followed redirect's body so that its connection
// can serve the next request; a longer body is not read on: the transfer stops there.
constexpr std::size_t kOtherBodyLimit = 8 * 1024;

size_t write_body(char* data, size_t size, size_t count, void* arg)
{
    auto* transfer = static_cast<Transfer*>(arg);
    size_t length = size * count;
    long code = 0;
    curl_easy_getinfo(transfer->handle, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200 && code <= 299) {
        auto taken = (*transfer->sink)(std::string_view(data, length));
        if (!taken) {
            transfer->sink_failure = std::move(taken).error();
            transfer->ended = Ended::sink_failed;
            return 0;
        }
        return length;
    }
    curl_header* location = nullptr;
    if (is_followed_redirect(code) &&
        curl_easy_header(transfer->handle, "Location", 0, CURLH_HEADER, -1, &location) == CURLHE_OK) {
        transfer->passed_over += length;
        if (transfer->passed_over > kOtherBodyLimit) {
            transfer->ended = Ended::redirect_left;
            return 0;
        }
        return length;
    }
    std::string& body = transfer->response->body;
    const std::size_t room = transfer->other == OtherBody::read ? kOtherBodyLimit - body.size() : 0;
    body.append(data, std::min(room, length));
    if (length > room) {
        transfer->ended = Ended::body_left;
        return 0;
    }
    return length;
}

size_t read_head(char* data, size_t size, size_t count, void* arg)
{
    auto* transfer = static_cast<Transfer*>(arg);
    size_t length = size * count;
    std::string_view line(data, length);
    transfer->head_bytes += static_cast<curl_off_t>(length);
    if (line.starts_with("HTTP/")) {
        // "HTTP/1.1 102 Processing" and the like say the server is at work, not that the
        // answer began: after their blank line the wait for the answer goes on.
        std::size_t space = line.find(' ');
        transfer->interim = space != std::string_view::npos && line.substr(space + 1).starts_with('1');
        transfer->answer_started = true;
    } else if (transfer->interim && (line == "\r\n" || line == "\n")) {
        transfer->answer_started = false;
    }
    return length;
}

int watch_progress(void* arg, curl_off_t, curl_off_t downloaded, curl_off_t upload_total, curl_off_t uploaded)
{
    auto* transfer = static_cast<Transfer*>(arg);
    const auto now = std::chrono::steady_clock::now();
    const bool sent = !transfer->has_body || (upload_total > 0 && uploaded >= upload_total);
    const bool waiting = sent && !transfer->answer_started;
    const curl_off_t moved = uploaded + downloaded + transfer->head_bytes;
    if (waiting != transfer->waiting) {  // the other clock starts
        transfer->waiting = waiting;
        transfer->since = now;
        transfer->moved_since = moved;
        return 0;
    }
    if (waiting) {
        if (now - transfer->since < transfer->answer_wait)
            return 0;
        transfer->ended = Ended::unanswered;
        return 1;
    }
    if (now - transfer->since < transfer->window)
        return 0;
    if (moved - transfer->moved_since < static_cast<curl_off_t>(transfer->window.count())) {
        transfer->ended = Ended::stalled;
        return 1;
    }
    transfer->since = now;
    transfer->moved_since = moved;
    return 0;
}

void lock_share(CURL*, curl_lock_data data, curl_lock_access, void* arg);
void unlock_share(CURL*, curl_lock_data data, void* arg);

} // namespace

struct HttpClient::Impl {
    std::string user_agent;
    ClientOptions options;
    Slist connect_to;
    Share share;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;
    std::mutex pool_mutex;
    std::vector<Easy> idle;

    Easy take()
    {
        {
            std::lock_guard lock(pool_mutex);
            if (!idle.empty()) {
                Easy handle = std::move(idle.back());
                idle.pop_back();
                curl_easy_reset(handle.get());  // keeps its live connections
                return handle;
            }
        }
        return Easy(curl_easy_init());
    }

    void give_back(Easy handle)
    {
        std::lock_guard lock(pool_mutex);
        if (idle.size() < kMaxIdleHandles)
            idle.push_back(std::move(handle));
    }
};

namespace {

void lock_share(CURL*, curl_lock_data data, curl_lock_access, void* arg)
{
    static_cast<HttpClient::Impl*>(arg)->share_locks[data].lock();
}

void unlock_share(CURL*, curl_lock_data data, void* arg)
{
    static_cast<HttpClient::Impl*>(arg)->share_locks[data].unlock();
}

bool is_control_or_space(char c) { return static_cast<unsigned char>(c) <= 0x20; }

void ascii_lower(std::string& text)
{
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
}

// Percent-escapes what may not stand in a URL's path, query or fragment as the URL Standard
// writes an http or https URL: controls, space and non-ASCII bytes everywhere, and further
// " < > ` { } in the path, " < > ' in the query and " < > ` in the fragment.
std::string escape_url_bytes(std::string_view text)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    constexpr std::string_view kPath = "\"<>`{}", kQuery = "\"<>'", kFragment = "\"<>`";
    std::string_view extra = kPath;
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '?' && extra == kPath)
            extra = kQuery;
        else if (c == '#' && extra != kFragment)
            extra = kFragment;
        auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte >= 0x7F || extra.find(c) != std::string_view::npos) {
            out += '%';
            out += kHex[byte >> 4];
            out += kHex[byte & 0xF];
        } else {
            out += c;
        }
    }
    return out;
}

} // namespace

Result<std::string> normalize_url(std::string_view text)
{
    // Leading and trailing controls and spaces go, tabs and newlines anywhere are dropped.
    while (!text.empty() && is_control_or_space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_control_or_space(text.back()))
        text.remove_suffix(1);
    std::string cleaned;
    cleaned.reserve(text.size());
    for (char c : text)
        if (c != '\t' && c != '\n' && c != '\r')
            cleaned += c;

    Url url(curl_url());
    if (!url)
        return fail(std::string(kBuilderError));
    if (curl_url_set(url.get(), CURLUPART_URL, cleaned.c_str(),
                     CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE) != CURLUE_OK)
        return fail(std::string(kBuilderError));
    CurlText host;
    if (curl_url_get(url.get(), CURLUPART_HOST, &host.text, 0) == CURLUE_OK && host.text) {
        // The host's escapes are decoded once, by the parse. A "%" left after that is no part of
        // a host name: written back, it would be decoded again when the request is sent.
        if (std::string_view(host.text).find('%') != std::string_view::npos)
            return fail(std::string(kBuilderError));
        std::string lower(host.text);
        ascii_lower(lower);
        if (curl_url_set(url.get(), CURLUPART_HOST, lower.c_str(), 0) != CURLUE_OK)
            return fail(std::string(kBuilderError));
    }
    // An international host name in its ASCII form where IDN conversion works here; curl
    // converts it again when it connects.
    CurlText whole, scheme;
    if (curl_url_get(url.get(), CURLUPART_URL, &whole.text, CURLU_NO_DEFAULT_PORT | CURLU_PUNYCODE) != CURLUE_OK &&
        curl_url_get(url.get(), CURLUPART_URL, &whole.text, CURLU_NO_DEFAULT_PORT) != CURLUE_OK)
        return fail(std::string(kBuilderError));
    if (curl_url_get(url.get(), CURLUPART_SCHEME, &scheme.text, 0) != CURLUE_OK)
        return fail(std::string(kBuilderError));
    // Escaping applies to what follows the authority: path, query and fragment.
    std::string_view written(whole.text);
    std::size_t authority = written.find("://");
    std::size_t tail = authority == std::string_view::npos ? 0 : written.find('/', authority + 3);
    if (tail == std::string_view::npos)
        tail = written.size();
    std::string normalized = std::string(written.substr(0, tail)) + escape_url_bytes(written.substr(tail));
    std::string_view kind(scheme.text);
    if (kind != "http" && kind != "https")
        return fail(with_url(kBuilderError, normalized));
    return normalized;
}

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpClient::~HttpClient() = default;

Result<std::unique_ptr<HttpClient>> HttpClient::create(ClientOptions options)
{
    static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (global != CURLE_OK)
        return fail(curl_easy_strerror(global));
    auto impl = std::make_unique<Impl>();
    impl->user_agent = kUserAgent;
    impl->options = std::move(options);
    if (impl->options.stall_window.count() < 1)
        impl->options.stall_window = std::chrono::seconds(1);
    if (impl->options.answer_wait.count() < 1)
        impl->options.answer_wait = std::chrono::seconds(1);
    for (const std::string& line : impl->options.connect_to)
        if (!append_header(impl->connect_to, line.c_str()))
            return fail(std::string(kBuilderError));
    impl->share.reset(curl_share_init());
    if (!impl->share)
        return fail(std::string(kBuilderError));
    CURLSH* share = impl->share.get();
    if (curl_share_setopt(share, CURLSHOPT_LOCKFUNC, lock_share) != CURLSHE_OK ||
        curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, unlock_share) != CURLSHE_OK ||
        curl_share_setopt(share, CURLSHOPT_USERDATA, impl.get()) != CURLSHE_OK ||
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) != CURLSHE_OK ||
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK)
        return fail(std::string(kBuilderError));
    return std::unique_ptr<HttpClient>(new HttpClient(std::move(impl)));
}

const std::string& HttpClient::user_agent() const { return impl_->user_agent; }

namespace {

// Scheme, host and port of an address, the port filled in from the scheme when it has none.
struct Origin {
    std::string scheme;
    std::string host;
    long port = 0;
    bool operator==(const Origin&) const = default;
};

std::optional<Origin> origin_of(std::string_view address)
{
    Url url(curl_url());
    if (!url || curl_url_set(url.get(), CURLUPART_URL, std::string(address).c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return std::nullopt;
    CurlText scheme, host, port;
    if (curl_url_get(url.get(), CURLUPART_SCHEME, &scheme.text, 0) != CURLUE_OK ||
        curl_url_get(url.get(), CURLUPART_HOST, &host.text, 0) != CURLUE_OK ||
        curl_url_get(url.get(), CURLUPART_PORT, &port.text, CURLU_DEFAULT_PORT) != CURLUE_OK)
        return std::nullopt;
    Origin origin{scheme.text, host.text, std::strtol(port.text, nullptr, 10)};
    ascii_lower(origin.scheme);
    ascii_lower(origin.host);
    return origin;
}

// The address a Location header names, read against the address that answered. (curl's own
// reading is not there for an answer whose body was left unread.)
std::optional<std::string> resolve_location(const std::string& base, std::string_view location)
{
    while (!location.empty() && is_control_or_space(location.front()))
        location.remove_prefix(1);
    while (!location.empty() && is_control_or_space(location.back()))
        location.remove_suffix(1);
    Url url(curl_url());
    CurlText resolved;
    if (!url || curl_url_set(url.get(), CURLUPART_URL, base.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK ||
        curl_url_set(url.get(), CURLUPART_URL, std::string(location).c_str(),
                     CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE) != CURLUE_OK ||
        curl_url_get(url.get(), CURLUPART_URL, &resolved.text, 0) != CURLUE_OK)
        return std::nullopt;
    return std::string(resolved.text);
}

// One transfer of a request: the address, the method and whether the body and the
// credentials go with it.
struct Hop {
    std::string url;
    std::string method;
    bool body = false;
    bool auth = false;
};

std::string seconds_text(std::chrono::seconds span)
{
    const auto count = span.count();
    if (count >= 60 && count % 60 == 0)
        return std::to_string(count / 60) + (count == 60 ? " minute" : " minutes");
    return std::to_string(count) + (count == 1 ? " second" : " seconds");
}

std::string stall_phrase(std::chrono::seconds window)
{
    const auto seconds = window.count();
    return "connection stalled (less than 1 byte a second for " + std::to_string(seconds) +
           (seconds == 1 ? " second)" : " seconds)");
}

std::string unanswered_phrase(std::chrono::seconds wait)
{
    return "WordPress did not answer in time (no answer " + seconds_text(wait) +
           " after the request was sent)";
}

// The multipart form of a file for one transfer. Each hop of a redirected request builds its
// own, reading the file again from its start, so the whole body goes to the new address.
Mime file_mime(CURL* handle, const FileForm& form, FilePartReader& reader)
{
    Mime mime(curl_mime_init(handle));
    curl_mimepart* part = mime ? curl_mime_addpart(mime.get()) : nullptr;
    if (!part)
        return nullptr;
    const std::string file_name = form.file_name_without_line_breaks();
    if (curl_mime_name(part, std::string(kFormField).c_str()) != CURLE_OK ||
        curl_mime_filename(part, file_name.c_str()) != CURLE_OK ||
        curl_mime_type(part, form.media_type.c_str()) != CURLE_OK)
        return nullptr;
    if (form.contents) {
        if (curl_mime_data(part, form.contents->data(), form.contents->size()) != CURLE_OK)
            return nullptr;
        return mime;
    }
    reader = FilePartReader{form.file.get(), form.size, 0};
    if (curl_mime_data_cb(part, static_cast<curl_off_t>(form.size), read_file_part, seek_file_part,
                          nullptr, &reader) != CURLE_OK)
        return nullptr;
    return mime;
}

} // namespace

bool credentials_follow_redirect(std::string_view from, std::string_view to)
{
    auto source = origin_of(from), target = origin_of(to);
    if (!source || !target)
        return false;
    if (*source == *target)
        return true;
    return source->scheme == "http" && source->port == 80 && target->scheme == "https" &&
           target->port == 443 && source->host == target->host;
}

Result<Response> HttpClient::send(const Request& request)
{
    std::string body;
    BodySink collect = [&body](std::string_view chunk) -> Status {
        body.append(chunk);
        return {};
    };
    StreamedResponse streamed = AMBREL_TRY(send_streaming(request, collect, OtherBody::read));
    Response response{streamed.status, std::move(streamed.url), std::move(streamed.body),
                      std::move(streamed.without_credentials), std::move(streamed.not_sent_to)};
    if (response.status >= 200 && response.status <= 299)
        response.body = std::move(body);
    return response;
}

Result<StreamedResponse> HttpClient::send_streaming(const Request& request, const BodySink& sink,
                                                    OtherBody other)
{
    Hop hop{AMBREL_TRY(normalize_url(request.url)), request.method,
            request.form != nullptr || !request.body.empty(), request.auth != nullptr};

    Easy easy = impl_->take();
    if (!easy)
        return fail(with_url(kBuilderError, hop.url));
    CURL* handle = easy.get();
    // The handle goes back to the pool with its connections however this ends.
    struct GiveBack {
        Impl& impl;
        Easy& easy;
        ~GiveBack() { impl.give_back(std::move(easy)); }
    } give_back{*impl_, easy};

    const ClientOptions& options = impl_->options;
    StreamedResponse response;
    std::vector<std::string> without_credentials;  // the hops the credentials did not follow to
    for (long redirects = 0;; ++redirects) {
        curl_easy_reset(handle);  // keeps its live connections
        bool setup_ok = true;
        auto set = [&](CURLoption option, auto value) {
            if (curl_easy_setopt(handle, option, value) != CURLE_OK)
                setup_ok = false;
        };
        response = StreamedResponse{.without_credentials = without_credentials};
        Transfer transfer{.handle = handle, .sink = &sink, .other = other, .response = &response};
        transfer.window = options.stall_window;
        transfer.answer_wait = options.answer_wait;
        transfer.has_body = hop.body;

        set(CURLOPT_URL, hop.url.c_str());
        set(CURLOPT_SHARE, impl_->share.get());
        set(CURLOPT_NOSIGNAL, 1L);
        set(CURLOPT_PROTOCOLS_STR, "http,https");
        set(CURLOPT_USERAGENT, impl_->user_agent.c_str());
        set(CURLOPT_WRITEFUNCTION, write_body);
        set(CURLOPT_WRITEDATA, &transfer);
        set(CURLOPT_HEADERFUNCTION, read_head);
        set(CURLOPT_HEADERDATA, &transfer);
        // Dead connections end: keepalive probes on the socket, and while bytes are due (the
        // request going out, an answer that began) a transfer that moves less than 1 byte a
        // second for the stall window fails. Between the last byte sent and the answer the
        // server works (thumbnails of a large upload): that wait has the answer wait of its
        // own. Setting up the connection (name, TCP, TLS) gets the stall window. Nothing limits
        // a transfer that keeps moving.
        set(CURLOPT_TCP_KEEPALIVE, 1L);
        set(CURLOPT_TCP_KEEPIDLE, kKeepIdleSeconds);
        set(CURLOPT_TCP_KEEPINTVL, kKeepIntervalSeconds);
        set(CURLOPT_NOPROGRESS, 0L);
        set(CURLOPT_XFERINFOFUNCTION, watch_progress);
        set(CURLOPT_XFERINFODATA, &transfer);
        set(CURLOPT_CONNECTTIMEOUT, static_cast<long>(options.stall_window.count()));
        if (!options.ca_file.empty())
            set(CURLOPT_CAINFO, options.ca_file.c_str());
        if (impl_->connect_to)
            set(CURLOPT_CONNECT_TO, impl_->connect_to.get());
        // curl would send a request again on a fresh connection when a kept one turns out to
        // be closed before any answer arrived: harmless for a GET, a second upload or delete
        // for anything else. Those always open their own connection, which curl never retries.
        if (hop.method != "GET")
            set(CURLOPT_FRESH_CONNECT, 1L);

        Slist headers;
        auto header = [&](const char* line) {
            if (!append_header(headers, line))
                setup_ok = false;
        };
        header("Accept: */*");
        header("Expect:");  // send bodies at once, without waiting for "100 Continue"

        if (hop.auth) {
            set(CURLOPT_HTTPAUTH, static_cast<unsigned long>(CURLAUTH_BASIC));
            set(CURLOPT_USERNAME, request.auth->user.c_str());
            set(CURLOPT_PASSWORD, request.auth->password.c_str());
        }

        Mime mime;
        FilePartReader reader;
        if (hop.body && request.form) {
            // curl writes "Content-Disposition: form-data; name="file"; filename="..."" and then
            // "Content-Type: ...". In its backslash mode it escapes \ and " in the file name; the
            // line breaks are already written as %0D and %0A (see FileForm::part_headers).
            mime = file_mime(handle, *request.form, reader);
            if (!mime)
                return fail(with_url(kBuilderError, hop.url));
            set(CURLOPT_MIME_OPTIONS, static_cast<long>(CURLMIMEOPT_FORMESCAPE));
            set(CURLOPT_MIMEPOST, mime.get());
        } else if (hop.body) {
            set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
            set(CURLOPT_POSTFIELDS, request.body.data());
            std::string type = "Content-Type: " + request.content_type;
            header(type.c_str());
        }

        if (hop.method == "GET") {
            if (!hop.body)
                set(CURLOPT_HTTPGET, 1L);
            else
                set(CURLOPT_CUSTOMREQUEST, "GET");
        } else if (hop.method == "POST") {
            if (!hop.body) {
                // An empty body with "Content-Length: 0" and no content type.
                set(CURLOPT_POSTFIELDSIZE, 0L);
                set(CURLOPT_POSTFIELDS, "");
                header("Content-Type:");
            }
        } else {
            set(CURLOPT_CUSTOMREQUEST, hop.method.c_str());
        }
        set(CURLOPT_HTTPHEADER, headers.get());
        if (!setup_ok)
            return fail(with_url(kBuilderError, hop.url));

        CURLcode code = curl_easy_perform(handle);

        long status = 0;
        curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
        char* effective = nullptr;
        curl_easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &effective);
        response.status = status;
        response.url = effective ? effective : hop.url;

        switch (transfer.ended) {
        case Ended::running:
            break;
        case Ended::sink_failed:
            return fail(*transfer.sink_failure);
        case Ended::stalled:
            return fail(with_url(stall_phrase(options.stall_window), response.url));
        case Ended::unanswered:
            return fail(with_url(unanswered_phrase(options.answer_wait), response.url));
        case Ended::body_left:
            return response;  // the status and the start of the body are all the caller uses
        case Ended::redirect_left:
            code = CURLE_OK;  // the next hop goes on without the rest of this body
            break;
        }
        if (code != CURLE_OK) {
            std::string phrase(kSendError);
            switch (code) {
            case CURLE_OPERATION_TIMEDOUT:  // the connection could not be set up in the window
                phrase = stall_phrase(options.stall_window);
                break;
            case CURLE_UNSUPPORTED_PROTOCOL:
            case CURLE_URL_MALFORMAT:
                phrase = kBuilderError;
                break;
            case CURLE_BAD_CONTENT_ENCODING:
                phrase = kDecodeError;
                break;
            case CURLE_PARTIAL_FILE:
            case CURLE_READ_ERROR:
            case CURLE_WRITE_ERROR:
            case CURLE_ABORTED_BY_CALLBACK:
            case CURLE_SEND_FAIL_REWIND:
                phrase = kBodyError;
                break;
            case CURLE_RECV_ERROR:
                phrase = status != 0 ? kBodyError : kSendError;
                break;
            default:
                break;
            }
            // The body of a failed answer that cannot be read to its end counts as empty: the
            // answer's status is still what the caller reports.
            if (phrase == kBodyError && status != 0 && (status < 200 || status > 399)) {
                response.body.clear();
                return response;
            }
            return fail(with_url(phrase, response.url));
        }
        if (!is_followed_redirect(status))
            return response;

        curl_header* written = nullptr;
        if (curl_easy_header(handle, "Location", 0, CURLH_HEADER, -1, &written) != CURLHE_OK)
            return response;  // a redirect status without a place to go: the answer stands
        auto location = resolve_location(response.url, written->value);
        if (!location)
            return fail(with_url(kRedirectError, response.url));
        auto next = normalize_url(*location);
        if (!next)
            return fail(with_url(kRedirectError, *location));
        if (redirects == kMaxRedirects)
            return fail(with_url(kRedirectError, *next));
        // A GET goes on, without the credentials where they may not follow. A change to
        // WordPress goes on only where the credentials may follow (the site itself, or its
        // https upgrade), and always as itself: the same method and the whole body, whatever
        // the redirect's status. Sent as a GET it would read instead of change; sent elsewhere
        // it would change something else: the redirect is then its answer.
        const bool keeps_credentials = credentials_follow_redirect(hop.url, *next);
        if (hop.method != "GET" && !keeps_credentials) {
            response.not_sent_to = std::move(*next);
            return response;
        }
        if (!keeps_credentials)
            hop.auth = false;
        hop.url = std::move(*next);
        if (request.auth && !hop.auth)
            without_credentials.push_back(hop.url);
    }
}

} // namespace ambrel::wp
