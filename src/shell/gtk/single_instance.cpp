// One process for each application data folder: a GtkApplication whose unique name on the
// session bus is the application's identifier and a digest of the folder. A second launch on the
// same folder finds the name taken, asks its holder to bring the window forward, and ends.
//
// The folder is part of the name so that processes on different data folders never meet: each
// has a store of its own, and test runs that share one session bus (every window test gets its
// own XDG folders) run side by side as they always did, automated or not.
//
// The name alone does not keep a store to one process: without a session bus, on another bus (a
// second login, a forwarded display) or with the folder reached by another path (a bind mount)
// two processes never meet there. The caller's lock on the store covers those: when it says
// another process holds the store and none answers on this bus, the launch says so and ends.

#include <cstdio>

#include "shell/gtk/window_shell.hpp"

namespace ambrel::shell::gtk {

namespace {

// "app.ambrel.companion.d" and the first 16 hex digits of the key's SHA-256: a valid application
// id (dot-separated elements of letters, digits and "_", none starting with a digit).
std::string application_id(const std::string& identifier, const std::string& key)
{
    GUnique<gchar> digest(g_compute_checksum_for_string(G_CHECKSUM_SHA256, key.data(), static_cast<gssize>(key.size())));
    return identifier + ".d" + std::string(digest.get(), 16);
}

void on_activate(GApplication*, gpointer data)
{
    auto* shell = static_cast<WindowShell*>(data);
    if (shell->window)
        gtk_window_present(GTK_WINDOW(shell->window));
}

// Tells the user on standard error and in a dialog of its own (there is no window yet) that
// another process runs on the store.
void say_held_elsewhere(WindowShell& shell, const std::string& message)
{
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
    GtkWidget* dialog =
        gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s", message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), shell.context.config.product_name.c_str());
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
}

} // namespace

bool claim_single_instance(WindowShell& shell, const std::string& key,
                           const std::optional<std::string>& held_elsewhere)
{
    const std::string id = application_id(shell.context.config.identifier, key);
#if GLIB_CHECK_VERSION(2, 74, 0)
    constexpr auto flags = G_APPLICATION_DEFAULT_FLAGS;
#else
    constexpr auto flags = G_APPLICATION_FLAGS_NONE;
#endif
    // Held for the life of the process: the name goes with it.
    GtkApplication* app = gtk_application_new(id.c_str(), flags);
    GErrorOut error;
    // Without a session bus the registration succeeds as the only instance there can be known.
    const bool registered = g_application_register(G_APPLICATION(app), nullptr, error);
    if (registered && g_application_get_is_remote(G_APPLICATION(app))) {
        g_application_activate(G_APPLICATION(app));
        if (GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(app)))
            g_dbus_connection_flush_sync(bus, nullptr, nullptr);
        return false;
    }
    if (held_elsewhere) {
        say_held_elsewhere(shell, *held_elsewhere);
        return false;
    }
    if (!registered) {
        std::fprintf(stderr, "Could not check for another running instance: %s\n", error.message());
        return true;
    }
    g_signal_connect(app, "activate", G_CALLBACK(on_activate), &shell);
    return true;
}

} // namespace ambrel::shell::gtk
