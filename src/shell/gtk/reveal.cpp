// "Show in Folder": the desktop's file manager shows the item selected in its folder, asked
// over the session bus (org.freedesktop.FileManager1.ShowItems). Without a file manager that
// answers, the folder itself is opened. The item itself is never opened: it came from a
// website and may be a page, a picture with scripts, or a program.

#include <filesystem>

#include <gio/gio.h>

#include "shell/gtk/window_shell.hpp"

namespace ambrel::shell::gtk {

namespace {

constexpr const char* kFileManager = "org.freedesktop.FileManager1";
constexpr const char* kFileManagerPath = "/org/freedesktop/FileManager1";
// Long enough for the bus to start a file manager that is not running yet.
constexpr int kShowItemsTimeoutMs = 10'000;

struct Reveal {
    std::string item_uri;
    std::string folder_uri;
    Replier reply;
};

void open_folder_instead(Reveal* reveal)
{
    reveal->reply(as_null(launch_uri(reveal->folder_uri)));
    delete reveal;
}

void on_shown(GObject* source, GAsyncResult* result, gpointer data)
{
    auto* reveal = static_cast<Reveal*>(data);
    GErrorOut error;
    GVariant* answer = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error);
    if (!answer) {
        open_folder_instead(reveal);
        return;
    }
    g_variant_unref(answer);
    reveal->reply(std::string("null"));
    delete reveal;
}

void on_bus(GObject*, GAsyncResult* result, gpointer data)
{
    auto* reveal = static_cast<Reveal*>(data);
    GErrorOut error;
    GRef<GDBusConnection> bus = GRef<GDBusConnection>::adopt(g_bus_get_finish(result, error));
    if (!bus) {
        open_folder_instead(reveal);
        return;
    }
    const char* uris[] = {reveal->item_uri.c_str(), nullptr};
    g_dbus_connection_call(bus.get(), kFileManager, kFileManagerPath, kFileManager, "ShowItems",
                           g_variant_new("(^ass)", uris, ""), G_VARIANT_TYPE("()"), G_DBUS_CALL_FLAGS_NONE,
                           kShowItemsTimeoutMs, nullptr, on_shown, reveal);
}

} // namespace

void reveal_item(WindowShell& shell, const std::string& path, Replier reply)
{
    auto item_uri = scoped_file_uri(shell, path);
    if (!item_uri) {
        reply(fail(item_uri.error()));
        return;
    }
    GErrorOut error;
    const auto folder = std::filesystem::weakly_canonical(path).parent_path();
    GUnique<char> folder_uri(g_filename_to_uri(folder.c_str(), nullptr, error));
    if (!folder_uri) {
        reply(fail("Failed to open " + folder.string() + ": " + error.message()));
        return;
    }
    g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_bus, new Reveal{std::move(*item_uri), folder_uri.get(), std::move(reply)});
}

} // namespace ambrel::shell::gtk
