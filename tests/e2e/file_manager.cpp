// A test helper: a stand-in for the desktop's file manager on the session bus. It owns
// org.freedesktop.FileManager1 and writes each URI that ShowItems is asked to show as one line
// of standard output; "ready" is the first line, once the name is owned.
//
//   file_manager

#include <cstdio>

#include <gio/gio.h>

namespace {

// The argument list must agree with the "(as&s)" unpacking in on_call: an array of strings, then
// one string.
constexpr const char* kInterface = R"(
<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowItems">
      <arg type="as" name="URIs" direction="in"/>
      <arg type="s" name="StartupId" direction="in"/>
    </method>
  </interface>
</node>)";

void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* parameters,
             GDBusMethodInvocation* invocation, gpointer)
{
    if (g_strcmp0(method, "ShowItems") != 0) {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
        return;
    }
    // The iterator is allocated by g_variant_get and freed below, while each "&s" string is
    // borrowed from parameters and must not be freed.
    GVariantIter* uris = nullptr;
    const gchar* startup = nullptr;
    g_variant_get(parameters, "(as&s)", &uris, &startup);
    const gchar* uri = nullptr;
    while (g_variant_iter_next(uris, "&s", &uri))
        std::printf("%s\n", uri);
    // Output to a pipe is fully buffered, so without the flush a reader would not see the lines
    // while this process keeps running.
    std::fflush(stdout);
    g_variant_iter_free(uris);
    // A null value answers with an empty tuple, since ShowItems declares no out arguments.
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

} // namespace

int main()
{
    GError* error = nullptr;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kInterface, &error);
    // A null node skips the bus call, so error still holds the parse failure for the message
    // below.
    GDBusConnection* bus = node ? g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error) : nullptr;
    if (!bus) {
        std::fprintf(stderr, "file_manager: %s\n", error ? error->message : "no bus");
        return 1;
    }
    static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
    // The object is registered before the name is requested, so whoever sees the name owned can
    // already call ShowItems.
    if (!g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1", node->interfaces[0], &vtable,
                                           nullptr, nullptr, &error)) {
        std::fprintf(stderr, "file_manager: %s\n", error->message);
        return 1;
    }
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    // DO_NOT_QUEUE makes a name held by another process fail at once through the second callback,
    // which ends the loop, instead of waiting in line.
    g_bus_own_name_on_connection(
        bus, "org.freedesktop.FileManager1", G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
        [](GDBusConnection*, const gchar*, gpointer) {
            std::printf("ready\n");
            std::fflush(stdout);
        },
        [](GDBusConnection*, const gchar* name, gpointer data) {
            std::fprintf(stderr, "file_manager: the name %s is taken\n", name);
            g_main_loop_quit(static_cast<GMainLoop*>(data));
        },
        loop, nullptr);
    g_main_loop_run(loop);
    // The loop ends only when the name is refused or lost, hence the failure status.
    return 1;
}
