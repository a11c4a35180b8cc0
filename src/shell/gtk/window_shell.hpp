#pragma once
// The GTK backend's one object: the window, its web view and what the page's requests need.
// It lives from start-up to the end of the process and is used on the main thread only.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/shell.hpp"
#include "shell/gtk/glib_ptr.hpp"

namespace ambrel::shell::gtk {

struct WindowShell {
    AppContext context;
    std::vector<Facility> facilities;
    CommandHandler handler;
    SetupHook setup;
    PathScope scope;

    std::string window_label;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;

    // Requests of the page that arrived before the setup hook returned, answered in order after it.
    bool ready = false;
    std::vector<std::function<void()>> held;
    void when_ready(std::function<void()> work);
    void release_held();

    bool has(Facility facility) const;
    // Whether the web view shows the application's own page.
    bool own_page() const;

    // Drag-and-drop forwarding, on while the page listens.
    unsigned next_listener_id = 1;
    std::vector<unsigned> listener_ids;

    // Test builds only: the page's own files are served while the setup hook is held back, so
    // that the page can send its requests before the hook has returned.
    bool page_before_setup = false;
};

// Claims the one-process-per-key name on the session bus. False: this process must end, either
// because another holds the name and was asked to bring its window forward, or because
// `held_elsewhere` says another process runs out of the bus's reach and the user was told so.
// A launch with `held_elsewhere` claims the name only once that is no longer so.
bool claim_single_instance(WindowShell& shell, const std::string& key,
                           const std::optional<HeldElsewhere>& held_elsewhere);

void register_schemes(WindowShell& shell, WebKitWebContext* web_context);
void register_ipc(WindowShell& shell, WebKitUserContentManager* manager);
void add_opener_script(WebKitUserContentManager* manager);
void connect_drag_and_drop(WindowShell& shell);
// The shell's default menu (editing and window commands) as keyboard shortcuts on the window.
void install_default_menu(WindowShell& shell);

// The shell's own facilities: handles a request whose name begins "shell:".
void serve_facility(WindowShell& shell, const std::string& name, const nlohmann::json& args, Replier reply);

// The opener's pieces: launching an address with its default application, and the file: address
// of a local path that lies inside the path scope.
Status launch_uri(const std::string& uri);
Result<std::string> scoped_file_uri(WindowShell& shell, const std::string& path);
Reply as_null(Status status);
// Shows a local path inside the path scope in its folder, selected, and replies when done.
void reveal_item(WindowShell& shell, const std::string& path, Replier reply);

// Puts a reply on the main thread, whichever thread calls it, and hands it to `deliver` there.
Replier on_main_thread(std::function<void(Reply)> deliver);

// Serves one message of the bridge, the JSON text of { cmd, args }, on the main thread: a shell
// facility, or a command of the handler; every road ends in one call of `reply`.
void serve_message(WindowShell& shell, const std::string& json_text, const Replier& reply);

// The answer to a script message, which only a document without the bridge script sends.
inline constexpr const char* kNoBridge = "The request came from a document without the application's bridge";

// Runs JavaScript in the page, result ignored.
void run_page_script(WindowShell& shell, const std::string& script);

} // namespace ambrel::shell::gtk
