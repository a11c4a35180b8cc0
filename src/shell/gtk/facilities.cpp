// The shell's own facilities that the page calls over the bridge ("shell:" + operation):
// pickers and questions, the opener, and the subscription to drag-and-drop events. Each
// request is checked against the permission set before anything happens.

#include <filesystem>

#include "shell/gtk/window_shell.hpp"

namespace ambrel::shell::gtk {

namespace {

using Json = nlohmann::json;

// A missing key and a value of another type are treated alike: both give the fallback.
std::string string_arg(const Json& args, const char* key, std::string fallback = {})
{
    if (args.is_object() && args.contains(key) && args[key].is_string())
        return args[key].get<std::string>();
    return fallback;
}

// Only a JSON true counts; 1 and "true" are false.
bool bool_arg(const Json& args, const char* key)
{
    return args.is_object() && args.contains(key) && args[key].is_boolean() && args[key].get<bool>();
}

std::string dump(const Json& json)
{
    return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Returns as soon as the dialog is shown; the reply follows from the response handler. It is an
// array of paths if "multiple" was set, a single string if not, and null when the user cancels.
void open_picker(WindowShell& shell, const Json& args, Replier reply)
{
    const bool folder = bool_arg(args, "directory");
    const bool multiple = bool_arg(args, "multiple");
    const std::string title = string_arg(args, "title", folder ? "Choose a folder" : "Choose files");
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        title.c_str(), GTK_WINDOW(shell.window),
        folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), multiple);
    struct Pending {
        Replier reply;
        bool multiple;
    };
    // Lives on the heap because the user answers after this function has returned. The closure's
    // destroy callback deletes it, whether or not a response ever came.
    auto* pending = new Pending{std::move(reply), multiple};
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(+[](GtkNativeDialog* native, gint response, gpointer data) {
            auto* p = static_cast<Pending*>(data);
            Json answer = nullptr;
            if (response == GTK_RESPONSE_ACCEPT) {
                Json paths = Json::array();
                // The caller owns both the list and its strings: each name is copied into the JSON
                // and freed in the loop, the list cells afterwards.
                GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(native));
                for (GSList* f = files; f; f = f->next) {
                    paths.push_back(static_cast<char*>(f->data));
                    g_free(f->data);
                }
                g_slist_free(files);
                if (p->multiple)
                    answer = std::move(paths);
                else if (!paths.empty())
                    answer = paths.front();
            }
            p->reply(dump(answer));
            p->reply = nullptr;
            // Drops the reference from the dialog's creation. This comes last because it may free
            // the dialog and, with its closure, p.
            g_object_unref(native);
        }),
        pending, [](gpointer data, GClosure*) { delete static_cast<Pending*>(data); }, GConnectFlags(0));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

// Questions and plain messages share one answer: "true" for the OK button, "false" for any other
// response. A plain message has only the OK button, so "false" there means it was closed.
void message_dialog(WindowShell& shell, const Json& args, Replier reply, bool question)
{
    const std::string message = string_arg(args, "message");
    const std::string title = string_arg(args, "title", shell.context.config.product_name);
    // The text goes through "%s" so that a percent sign in it, as in "50% done", is not read as a
    // format. No stock buttons are used because the labels come from the arguments.
    GtkWidget* dialog = gtk_message_dialog_new(GTK_WINDOW(shell.window), GTK_DIALOG_MODAL,
                                               question ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO, GTK_BUTTONS_NONE,
                                               "%s", message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    if (question) {
        gtk_dialog_add_button(GTK_DIALOG(dialog), string_arg(args, "cancelLabel", "Cancel").c_str(),
                              GTK_RESPONSE_CANCEL);
        gtk_dialog_add_button(GTK_DIALOG(dialog), string_arg(args, "okLabel", "OK").c_str(), GTK_RESPONSE_OK);
    } else {
        gtk_dialog_add_button(GTK_DIALOG(dialog), string_arg(args, "okLabel", "OK").c_str(), GTK_RESPONSE_OK);
    }
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    auto* pending = new Replier(std::move(reply));
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
            // The first response uses up the replier, which is then emptied, so a second response
            // cannot answer the page twice.
            auto* r = static_cast<Replier*>(data);
            // Closing the dialog counts as cancel.
            if (*r)
                (*r)(response == GTK_RESPONSE_OK ? "true" : "false");
            *r = nullptr;
            gtk_widget_destroy(GTK_WIDGET(d));
        }),
        pending, [](gpointer data, GClosure*) { delete static_cast<Replier*>(data); }, GConnectFlags(0));
    gtk_widget_show_all(dialog);
}

Status open_path(WindowShell& shell, const std::string& path)
{
    // On failure the macro returns from open_path with the message, and nothing is launched.
    const std::string uri = AMBREL_TRY(scoped_file_uri(shell, path));
    return launch_uri(uri);
}

} // namespace

// Opens whatever URI it is given, so callers check first: serve_facility with check_url, open_path
// through scoped_file_uri.
Status launch_uri(const std::string& uri)
{
    GErrorOut error;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, error))
        return fail(std::string("Failed to open ") + uri + ": " + error.message());
    return {};
}

Result<std::string> scoped_file_uri(WindowShell& shell, const std::string& path)
{
    std::vector<std::filesystem::path> folders;
    // The scope callback is optional; without it the check below receives an empty folder list. If
    // it fails, its message ends the request.
    if (shell.scope) {
        auto scope = shell.scope();
        if (!scope)
            return fail(scope.error());
        folders = std::move(*scope);
    }
    AMBREL_TRY(check_path_in_scope(path, folders));
    GErrorOut error;
    GUnique<char> uri(g_filename_to_uri(std::filesystem::weakly_canonical(path).c_str(), nullptr, error));
    if (!uri)
        return fail(std::string("Failed to open ") + path + ": " + error.message());
    return std::string(uri.get());
}

// Success has to be the text "null", not an empty string, because the bridge script runs
// JSON.parse on each successful answer.
Reply as_null(Status status)
{
    if (!status)
        return fail(status.error());
    return std::string("null");
}

// Each branch answers the replier or hands it on to a function that does. The permission check
// comes before any branch, so a refused operation has no effect.
void serve_facility(WindowShell& shell, const std::string& name, const Json& args, Replier reply)
{
    // The name must start with "shell:", which serve_message has tested; a shorter name would make
    // substr throw.
    const std::string operation = name.substr(std::string_view("shell:").size());
    if (auto allowed = check_operation(shell.context.permissions, operation, shell.window_label, shell.own_page());
        !allowed) {
        reply(fail(allowed.error()));
        return;
    }
    // With a facility switched off, its operations match no branch and end in the "not offered"
    // reply.
    const bool dialogs = shell.has(Facility::dialog);
    const bool opener = shell.has(Facility::opener);
    if (dialogs && operation == op::dialog_open) {
        open_picker(shell, args, std::move(reply));
    } else if (dialogs && (operation == op::dialog_ask || operation == op::dialog_message)) {
        message_dialog(shell, args, std::move(reply), operation == op::dialog_ask);
    } else if (opener && operation == op::open_url) {
        const std::string url = string_arg(args, "url");
        // Permission for the operation is not enough: the URL itself must also be allowed.
        if (auto allowed = check_url(shell.context.permissions, url); !allowed)
            reply(fail(allowed.error()));
        else
            reply(as_null(launch_uri(url)));
    } else if (opener && operation == op::open_path) {
        reply(as_null(open_path(shell, string_arg(args, "path"))));
    } else if (opener && operation == op::reveal_item) {
        reveal_item(shell, string_arg(args, "path"), std::move(reply));
    } else if (operation == op::event_listen) {
        const unsigned id = shell.next_listener_id++;
        // Drag events are sent to the page only while this list has an entry.
        shell.listener_ids.push_back(id);
        reply(std::to_string(id));
    } else if (operation == op::event_unlisten) {
        // An unknown id removes nothing, and a negative or non-numeric one is ignored; the page
        // gets null in each case.
        if (args.is_object() && args.contains("id") && args["id"].is_number_unsigned())
            std::erase(shell.listener_ids, args["id"].get<unsigned>());
        reply(std::string("null"));
    } else {
        reply(fail(operation + " is not offered by this shell"));
    }
}

} // namespace ambrel::shell::gtk
