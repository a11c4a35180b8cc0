// The two protocols of the web view: the application protocol serving the embedded page, the
// answers of the commands the page fetches and the messages of the bridge, and the local-file
// protocol through which the page shows files of the disk.

#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <libsoup/soup.h>

#include "shell/gtk/window_shell.hpp"

namespace ambrel::shell::gtk {

namespace {

// How a command's answer is sent: never kept by the web view (the same address answers
// differently once the store changes); a refusal may be read by any page, which learns only why.
enum class Answer { kept, fresh, refusal };

// Finishes with a status, a content type and the matching Content-Type header, which the page
// can read from fetch() as well. `reader`: the origin of the page allowed to read an answer it
// asked for from another origin (the development server's page), or empty.
void finish(WebKitURISchemeRequest* request, GInputStream* body, gint64 size, int status, const char* reason,
            const char* type, Answer answer = Answer::kept, const std::string& reader = {})
{
    GRef<WebKitURISchemeResponse> response =
        GRef<WebKitURISchemeResponse>::adopt(webkit_uri_scheme_response_new(body, size));
    webkit_uri_scheme_response_set_status(response.get(), status, reason);
    webkit_uri_scheme_response_set_content_type(response.get(), type);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_replace(headers, "Content-Type", type);
    if (answer != Answer::kept)
        soup_message_headers_replace(headers, "Cache-Control", "no-store");
    if (answer == Answer::refusal)
        soup_message_headers_replace(headers, "Access-Control-Allow-Origin", "*");
    else if (!reader.empty())
        soup_message_headers_replace(headers, "Access-Control-Allow-Origin", reader.c_str());
    webkit_uri_scheme_response_set_http_headers(response.get(), headers); // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void finish_with_status(WebKitURISchemeRequest* request, int status, const char* reason)
{
    GRef<GInputStream> empty = GRef<GInputStream>::adopt(g_memory_input_stream_new());
    finish(request, empty.get(), 0, status, reason, "text/plain");
}

// A stream over a buffer it takes over: the bytes are read where they are, never copied.
template <class Buffer>
GRef<GInputStream> stream_over(Buffer&& buffer)
{
    auto* owned = new std::decay_t<Buffer>(std::forward<Buffer>(buffer));
    GBytesPtr data(g_bytes_new_with_free_func(owned->data(), owned->size(),
                                              [](gpointer p) { delete static_cast<std::decay_t<Buffer>*>(p); }, owned));
    return GRef<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(data.get()));
}

void finish_with_text(WebKitURISchemeRequest* request, std::string text, int status, const char* reason,
                      const char* type, Answer answer = Answer::fresh, const std::string& reader = {})
{
    const auto size = static_cast<gint64>(text.size());
    finish(request, stream_over(std::move(text)).get(), size, status, reason, type, answer, reader);
}

constexpr const char* kPlainText = "text/plain; charset=utf-8";

// A request answered later, from any thread: finished on the main thread with the reply, the
// result's JSON text or the failure's message as plain text; one that nothing answered is
// finished with a message of its own, so that the page's call settles.
class HeldRequest {
public:
    HeldRequest(WebKitURISchemeRequest* request, std::string reader)
        : request_(GRef<WebKitURISchemeRequest>::ref(request)), reader_(std::move(reader))
    {
    }
    HeldRequest(const HeldRequest&) = delete;
    HeldRequest& operator=(const HeldRequest&) = delete;
    ~HeldRequest() { answer(fail("The request was dropped without a reply")); }

    // On the main thread. A failure's status is 500 unless told.
    void answer(Reply reply, int failure = 500, const char* reason = "Internal Server Error")
    {
        if (std::exchange(answered_, true))
            return;
        if (reply)
            finish_with_text(request_.get(), std::move(*reply), 200, "OK", "application/json", Answer::fresh, reader_);
        else
            finish_with_text(request_.get(), std::move(reply.error()), failure, reason, kPlainText, Answer::fresh,
                             reader_);
    }

private:
    GRef<WebKitURISchemeRequest> request_;
    std::string reader_;
    bool answered_ = false;
};

// Let go of on the main thread, whichever thread lets go of it last.
std::shared_ptr<HeldRequest> hold(WebKitURISchemeRequest* request, std::string reader = {})
{
    return std::shared_ptr<HeldRequest>(new HeldRequest(request, std::move(reader)), [](HeldRequest* r) {
        g_main_context_invoke(nullptr, [](gpointer p) -> gboolean {
            delete static_cast<HeldRequest*>(p);
            return G_SOURCE_REMOVE;
        }, r);
    });
}

// The replier of a held request, which may be called from any thread.
Replier replier_of(std::shared_ptr<HeldRequest> held)
{
    return on_main_thread([held](Reply reply) { held->answer(std::move(reply)); });
}

// The origin the request names, if any.
std::optional<std::string_view> origin_of(WebKitURISchemeRequest* request)
{
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    const char* origin = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
    return origin ? std::optional<std::string_view>(origin) : std::nullopt;
}

// The address of the page the window shows, when the request is the window's; else empty.
std::string_view page_of(WindowShell& shell, WebKitURISchemeRequest* request)
{
    const char* page = shell.view && webkit_uri_scheme_request_get_web_view(request) == shell.view
                           ? webkit_web_view_get_uri(shell.view)
                           : nullptr;
    return page ? page : "";
}

// The query's `args`, percent-decoded; none when the address has no such parameter.
std::optional<std::string> args_parameter(WebKitURISchemeRequest* request)
{
    GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_ENCODED_QUERY, nullptr);
    if (!uri)
        return std::nullopt;
    std::optional<std::string> args;
    if (const char* query = g_uri_get_query(uri)) {
        if (GHashTable* params = g_uri_parse_params(query, -1, "&", G_URI_PARAMS_NONE, nullptr)) {
            if (const auto* value = static_cast<const char*>(g_hash_table_lookup(params, "args")))
                args = value;
            g_hash_table_unref(params);
        }
    }
    g_uri_unref(uri);
    return args;
}

// A command's answer fetched by the page (kCommandPath): the command runs as it does for the
// bridge, an asynchronous one on a thread of its own, and the request is finished on the main
// thread with the answer's text, or with the message the bridge would give as a plain text body.
void answer_command_request(WindowShell& shell, WebKitURISchemeRequest* request, std::string_view escaped_name)
{
    if (auto allowed = check_fetched_command(page_of(shell, request), origin_of(request)); !allowed) {
        finish_with_text(request, allowed.error(), 403, "Forbidden", kPlainText, Answer::refusal);
        return;
    }
    GUnique<char> name(g_uri_unescape_segment(escaped_name.data(), escaped_name.data() + escaped_name.size(), nullptr));
    nlohmann::json args = nlohmann::json::object();
    if (auto text = args_parameter(request)) {
        args = nlohmann::json::parse(*text, nullptr, false);
        if (args.is_discarded() || !name) {
            finish_with_text(request, "The request is not a JSON object with a command name", 400, "Bad Request",
                             kPlainText);
            return;
        }
    }
    auto held = hold(request);
    CommandRequest command{name ? name.get() : "", std::move(args), replier_of(held), true};
    if (!shell.handler || !shell.handler(command))
        held->answer(fail(command_not_found(command.name)), 404, "Not Found");
}

// The request body's bytes; none when it has none or it cannot be read.
std::optional<std::string> body_of(WebKitURISchemeRequest* request)
{
    GRef<GInputStream> body = GRef<GInputStream>::adopt(webkit_uri_scheme_request_get_http_body(request));
    if (!body)
        return std::nullopt;
    std::string bytes;
    char chunk[64 * 1024];
    for (;;) {
        GErrorOut error;
        const gssize read = g_input_stream_read(body.get(), chunk, sizeof chunk, nullptr, error);
        if (read < 0)
            return std::nullopt;
        if (read == 0)
            return bytes;
        bytes.append(chunk, static_cast<std::size_t>(read));
    }
}

// A message of the bridge (kMessagePath): served as the bridge serves it, the request finished
// on the main thread with the reply whenever it comes. The page of the development server, of
// another origin, is allowed to read the answers to its own requests.
void answer_message_request(WindowShell& shell, WebKitURISchemeRequest* request)
{
    const auto origin = origin_of(request);
    if (auto allowed = check_fetched_command(page_of(shell, request), origin, shell.context.config.dev_url);
        !allowed) {
        finish_with_text(request, allowed.error(), 403, "Forbidden", kPlainText, Answer::refusal);
        return;
    }
    const std::string reader = origin && *origin != kAppOrigin ? std::string(*origin) : std::string();
    serve_message(shell, body_of(request).value_or(""), replier_of(hold(request, reader)));
}

void answer_app_request(WindowShell& shell, WebKitURISchemeRequest* request)
{
    const char* raw_path = webkit_uri_scheme_request_get_path(request);
    const std::string_view path = raw_path ? raw_path : "/";
    if (path.starts_with(kCommandPath)) {
        answer_command_request(shell, request, path.substr(std::string_view(kCommandPath).size()));
        return;
    }
    if (path == kMessagePath) {
        answer_message_request(shell, request);
        return;
    }
    auto answer = answer_page_request(*shell.context.assets, path);
    if (!answer) {
        GErrorPtr error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, answer.error().c_str()));
        webkit_uri_scheme_request_finish_error(request, error.get());
        return;
    }
    const auto size = static_cast<gint64>(answer->body.size());
    finish(request, stream_over(std::move(answer->body)).get(), size, 200, "OK", answer->content_type.c_str());
}

void answer_file_request(WebKitURISchemeRequest* request)
{
    const char* raw = webkit_uri_scheme_request_get_path(request);
    GUnique<char> decoded(raw ? g_uri_unescape_string(raw, nullptr) : nullptr);
    if (!decoded || decoded.get()[0] != '/') {
        finish_with_status(request, 404, "Not Found");
        return;
    }
    GRef<GFile> file = GRef<GFile>::adopt(g_file_new_for_path(decoded.get()));
    GErrorOut error;
    GRef<GFileInfo> info = GRef<GFileInfo>::adopt(
        g_file_query_info(file.get(), G_FILE_ATTRIBUTE_STANDARD_SIZE "," G_FILE_ATTRIBUTE_STANDARD_TYPE,
                          G_FILE_QUERY_INFO_NONE, nullptr, error));
    if (!info || g_file_info_get_file_type(info.get()) != G_FILE_TYPE_REGULAR) {
        finish_with_status(request, 404, "Not Found");
        return;
    }
    GErrorOut read_error;
    GRef<GFileInputStream> stream = GRef<GFileInputStream>::adopt(g_file_read(file.get(), nullptr, read_error));
    if (!stream) {
        finish_with_status(request, 404, "Not Found");
        return;
    }
    gboolean uncertain = FALSE;
    GUnique<char> type(g_content_type_guess(decoded.get(), nullptr, 0, &uncertain));
    GUnique<char> mime(type ? g_content_type_get_mime_type(type.get()) : nullptr);
    finish(request, G_INPUT_STREAM(stream.get()), g_file_info_get_size(info.get()), 200, "OK",
           mime ? mime.get() : "application/octet-stream");
}

// Whether the address asks for a command's answer or carries a message of the bridge.
bool asks_core(WebKitURISchemeRequest* request)
{
    const char* raw_path = webkit_uri_scheme_request_get_path(request);
    const std::string_view path = raw_path ? raw_path : "/";
    return path.starts_with(kCommandPath) || path == kMessagePath;
}

void on_app_request(WebKitURISchemeRequest* request, gpointer data)
{
    auto* shell = static_cast<WindowShell*>(data);
    GRef<WebKitURISchemeRequest> held = GRef<WebKitURISchemeRequest>::ref(request);
    auto answer = [shell, held] { answer_app_request(*shell, held.get()); };
    if (shell->page_before_setup && !asks_core(request))
        answer();
    else
        shell->when_ready(std::move(answer));
}

void on_file_request(WebKitURISchemeRequest* request, gpointer data)
{
    auto* shell = static_cast<WindowShell*>(data);
    GRef<WebKitURISchemeRequest> held = GRef<WebKitURISchemeRequest>::ref(request);
    shell->when_ready([held] { answer_file_request(held.get()); });
}

} // namespace

void register_schemes(WindowShell& shell, WebKitWebContext* web_context)
{
    webkit_web_context_register_uri_scheme(web_context, kAppScheme, on_app_request, &shell, nullptr);
    webkit_web_context_register_uri_scheme(web_context, kFileScheme, on_file_request, &shell, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
    for (const char* scheme : {kAppScheme, kFileScheme}) {
        webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
    }
}

} // namespace ambrel::shell::gtk
