// One process for each application data folder: a GtkApplication whose unique name on the
// session bus is the application's identifier and a digest of the folder. A second launch on the
// same folder finds the name taken, asks its holder to bring the window forward, and ends.
//
// The folder is part of the name so that processes on different data folders never meet: each
// has a store of its own, and test runs that share one session bus (every window test gets its
// own XDG folders) run side by side as they always did, automated or not.
//
// Only the process that holds the caller's lock on the store ever owns the name. Taking the lock
// and claiming the name are two steps, and a busy machine may hold a process up between them: a
// launch that finds the store held elsewhere therefore never claims the name itself (it would
// turn away the lock's holder, and then tell the user that the application runs when nothing
// does), but looks for an owner, waiting a few seconds for the holder to appear.
//
// The name alone does not keep a store to one process: without a session bus, on another bus (a
// second login, a forwarded display) or with the folder reached by another path (a bind mount)
// two processes never meet there. The lock covers those: when another process holds the store
// and none answers on this bus, the launch says so and ends.

#include <chrono>
#include <cstdio>

#include "shell/gtk/window_shell.hpp"

namespace ambrel::shell::gtk {

namespace {

using Clock = std::chrono::steady_clock;

// How long a launch without the store waits for its holder to appear on the bus, and how long the
// holder waits for an ending process to give the name up. Both cover a holder held up between
// its two steps by a busy machine, and keep a launch that can reach nobody from waiting long.
constexpr auto kMeetingWait = std::chrono::seconds(5);
constexpr auto kPollPause = std::chrono::milliseconds(50);

#if GLIB_CHECK_VERSION(2, 74, 0)
constexpr auto kFlags = G_APPLICATION_DEFAULT_FLAGS;
#else
constexpr auto kFlags = G_APPLICATION_FLAGS_NONE;
#endif

// "app.ambrel.companion.d" and the first 16 hex digits of the key's SHA-256: a valid application
// id (dot-separated elements of letters, digits and "_", none starting with a digit).
std::string application_id(const std::string& identifier, const std::string& key)
{
    GUnique<gchar> digest(g_compute_checksum_for_string(G_CHECKSUM_SHA256, key.data(), static_cast<gssize>(key.size())));
    return identifier + ".d" + std::string(digest.get(), 16);
}

void pause_a_moment()
{
    g_usleep(static_cast<gulong>(std::chrono::duration_cast<std::chrono::microseconds>(kPollPause).count()));
}

void on_activate(GApplication*, gpointer data)
{
    auto* shell = static_cast<WindowShell*>(data);
    if (shell->window)
        gtk_window_present(GTK_WINDOW(shell->window));
}

// Whether a process owns the name on the bus now.
bool owned(GDBusConnection* bus, const std::string& name)
{
    GErrorOut error;
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner",
                                                  g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"),
                                                  G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error);
    if (!reply)
        return false;
    gboolean has_owner = FALSE;
    g_variant_get(reply, "(b)", &has_owner);
    g_variant_unref(reply);
    return has_owner;
}

// The object GApplication serves its interfaces at: "/" and the id, "." as "/" and "-" as "_".
std::string object_path(const std::string& id)
{
    std::string path = "/" + id;
    for (char& c : path)
        c = c == '.' ? '/' : c == '-' ? '_' : c;
    return path;
}

// Asks the name's owner to bring its window forward, without ever becoming the owner, and
// without waiting on the owner: the request waits in its queue while its main loop is busy (a
// registration as a second instance would first ask the owner for its actions and wait for the
// answer). The request carries what the toolkit adds for a second instance (the launch's
// startup notification), so the owner's window may take the focus.
void hand_over(GDBusConnection* bus, const std::string& id)
{
    GVariantBuilder platform_data;
    g_variant_builder_init(&platform_data, G_VARIANT_TYPE_VARDICT);
    GRef<GtkApplication> launcher = GRef<GtkApplication>::adopt(gtk_application_new(id.c_str(), kFlags));
    G_APPLICATION_GET_CLASS(launcher.get())->add_platform_data(G_APPLICATION(launcher.get()), &platform_data);
    g_dbus_connection_call(bus, id.c_str(), object_path(id).c_str(), "org.freedesktop.Application", "Activate",
                           g_variant_new("(a{sv})", &platform_data), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                           nullptr, nullptr);
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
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

// For a launch that found the store held elsewhere: true once it has taken the store over (its
// holder ended meanwhile); false when it handed over to the holder or told the user.
bool meet_holder(WindowShell& shell, GDBusConnection* bus, const std::string& id, const HeldElsewhere& held_elsewhere)
{
    const auto deadline = Clock::now() + kMeetingWait;
    for (;;) {
        if (bus && owned(bus, id)) {
            hand_over(bus, id);
            return false;
        }
        if (!held_elsewhere.still_held())
            return true;
        if (!bus || Clock::now() >= deadline) {
            say_held_elsewhere(shell, held_elsewhere.message);
            return false;
        }
        pause_a_moment();
    }
}

} // namespace

bool claim_single_instance(WindowShell& shell, const std::string& key,
                           const std::optional<HeldElsewhere>& held_elsewhere)
{
    const std::string id = application_id(shell.context.config.identifier, key);
    // The connection the application registers on below (the process's shared one); none without
    // a session bus.
    GErrorOut no_bus;
    GRef<GDBusConnection> bus = GRef<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, no_bus));
    if (held_elsewhere && !meet_holder(shell, bus.get(), id, *held_elsewhere))
        return false;

    // This process holds the store. A name still owned belongs to no process on it: one that has
    // just ended, whose name outlives its lock for a moment. It is waited for, not obeyed.
    const auto deadline = Clock::now() + kMeetingWait;
    while (bus && owned(bus.get(), id) && Clock::now() < deadline)
        pause_a_moment();
    // Held for the life of the process: the name goes with it.
    GtkApplication* app = gtk_application_new(id.c_str(), kFlags);
    GErrorOut error;
    // Without a session bus the registration succeeds as the only instance there can be known.
    if (!g_application_register(G_APPLICATION(app), nullptr, error)) {
        std::fprintf(stderr, "Could not check for another running instance: %s\n", error.message());
        return true;
    }
    if (g_application_get_is_remote(G_APPLICATION(app)))
        std::fprintf(stderr, "Could not check for another running instance: %s stays taken\n", id.c_str());
    else
        g_signal_connect(app, "activate", G_CALLBACK(on_activate), &shell);
    return true;
}

} // namespace ambrel::shell::gtk
