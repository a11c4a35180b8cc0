// The two protocols of the web view: the application protocol serving the embedded page, and
// the local-file protocol through which the page shows files of the disk.

#include <cstring>

#include <libsoup/soup.h>

#include "shell/gtk/window_shell.hpp"

namespace ambrel::shell::gtk {

namespace {

// Finishes with a status, a content type and the matching Content-Type header, which the page
// can read from fetch() as well.
void finish(WebKitURISchemeRequest* request, GInputStream* body, gint64 size, int status, const char* reason,
            const char* type)
{
    GRef<WebKitURISchemeResponse> response =
        GRef<WebKitURISchemeResponse>::adopt(webkit_uri_scheme_response_new(body, size));
    webkit_uri_scheme_response_set_status(response.get(), status, reason);
    webkit_uri_scheme_response_set_content_type(response.get(), type);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_replace(headers, "Content-Type", type);
    webkit_uri_scheme_response_set_http_headers(response.get(), headers); // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void finish_with_status(WebKitURISchemeRequest* request, int status, const char* reason)
{
    GRef<GInputStream> empty = GRef<GInputStream>::adopt(g_memory_input_stream_new());
    finish(request, empty.get(), 0, status, reason, "text/plain");
}

void answer_app_request(WindowShell& shell, WebKitURISchemeRequest* request)
{
    const char* path = webkit_uri_scheme_request_get_path(request);
    auto answer = answer_page_request(*shell.context.assets, path ? path : "/");
    if (!answer) {
        GErrorPtr error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, answer.error().c_str()));
        webkit_uri_scheme_request_finish_error(request, error.get());
        return;
    }
    const auto size = answer->body.size();
    auto* bytes = new std::vector<std::uint8_t>(std::move(answer->body));
    GBytes* data = g_bytes_new_with_free_func(bytes->data(), size,
                                              [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); },
                                              bytes);
    GRef<GInputStream> stream = GRef<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(data));
    g_bytes_unref(data);
    finish(request, stream.get(), static_cast<gint64>(size), 200, "OK", answer->content_type.c_str());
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
