// The two protocols of the web view: the application protocol serving the embedded page and the
// answers of the commands the page fetches, and the local-file protocol through which the page
// shows files of the disk.

#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include <libsoup/soup.h>

#include "shell/gtk/window_shell.hpp"

namespace ambrel::shell::gtk {

namespace {

// How a command's answer is sent: never kept by the web view (the same address answers
// differently once the store changes); a refusal may be read by any page, which learns only why.
enum class Answer { kept, fresh, refusal };

// Finishes with a status, a content type and the matching Content-Type header, which the page
// can read from fetch() as well.

void finish(WebKitURISchemeRequest* request, GInputStream* body, gint64 size, int status, const char* reason,
            const char* type, Answer answer = Answer::kept)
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
                      const char* type, Answer answer = Answer::fresh)
{
    const auto size = static_cast<gint64>(text.size());
    finish(request, stream_over(std::move(text)).get(), size, status, reason, type, answer);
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
    const char* page = webkit_uri_scheme_request_get_web_view(request) == shell.view && shell.view
                           ? webkit_web_view_get_uri(shell.view)
                           : nullptr;
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    const char* origin = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
    if (auto allowed = check_fetched_command(page ? page : "", origin ? std::optional<std::string_view>(origin)
                                                                      : std::nullopt);
        !allowed) {
        finish_with_text(request, allowed.error(), 403, "Forbidden", "text/plain; charset=utf-8", Answer::refusal);
        return;
    }
    GUnique<char> name(g_uri_unescape_segment(escaped_name.data(), escaped_name.data() + escaped_name.size(), nullptr));
    nlohmann::json args = nlohmann::json::object();
    if (auto text = args_parameter(request)) {
        args = nlohmann::json::parse(*text, nullptr, false);
        if (args.is_discarded() || !name) {
            finish_with_text(request, "The request is not a JSON object with a command name", 400, "Bad Request",
                             "text/plain; charset=utf-8");
            return;
        }
    }
    // Held until the answer, and let go of on the main thread whichever thread answers.
    std::shared_ptr<WebKitURISchemeRequest> held(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)),
                                                 [](WebKitURISchemeRequest* r) {
                                                     g_main_context_invoke(nullptr, [](gpointer p) -> gboolean {
                                                         g_object_unref(p);
                                                         return G_SOURCE_REMOVE;
                                                     }, r);
                                                 });
    CommandRequest command{name ? name.get() : "", std::move(args), on_main_thread([held](Reply result) {
                               if (result)
                                   finish_with_text(held.get(), std::move(*result), 200, "OK", "application/json");
                               else
                                   finish_with_text(held.get(), result.error(), 500, "Internal Server Error",
                                                    "text/plain; charset=utf-8");
                           }),
                           true};
    if (!shell.handler || !shell.handler(command))
        finish_with_text(request, command_not_found(command.name), 404, "Not Found", "text/plain; charset=utf-8");
}

void answer_app_request(WindowShell& shell, WebKitURISchemeRequest* request)
{
    const char* raw_path = webkit_uri_scheme_request_get_path(request);
    const std::string_view path = raw_path ? raw_path : "/";
    if (path.starts_with(kCommandPath)) {
        answer_command_request(shell, request, path.substr(std::string_view(kCommandPath).size()));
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

void on_app_request(WebKitURISchemeRequest* request, gpointer data)
{
    auto* shell = static_cast<WindowShell*>(data);
    GRef<WebKitURISchemeRequest> held = GRef<WebKitURISchemeRequest>::ref(request);
    shell->when_ready([shell, held] { answer_app_request(*shell, held.get()); });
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
