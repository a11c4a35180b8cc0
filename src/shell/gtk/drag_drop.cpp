// Files dragged over the window reach the page as CustomEvents on window, while it listens:
// "ambrel:drag-enter" (paths), "ambrel:drag-over", "ambrel:drag-drop" (paths), "ambrel:drag-leave",
// each with detail { paths, position: { x, y } }.

#include "shell/gtk/window_shell.hpp"

namespace ambrel::shell::gtk {

namespace {

// One state is shared by the four signal handlers of a view. Motion asks for the drag's data,
// on_data announces "enter" once the paths are there, later motions send "over", and a drop asks
// for the data again before "drop" goes out.
struct DragState {
    WindowShell* shell = nullptr;
    // Serves only to recognise the drag by address; no reference is held.
    GdkDragContext* current = nullptr;
    bool entered = false;
    bool dropping = false;
    // Id of the waiting "leave" timer, 0 when none is pending.
    guint leave_source = 0;
    int x = 0, y = 0;
};

GdkAtom uri_list()
{
    return gdk_atom_intern_static_string("text/uri-list");
}

bool carries_files(GtkWidget* widget, GdkDragContext* context)
{
    GtkTargetList* targets = gtk_target_list_new(nullptr, 0);
    gtk_target_list_add_uri_targets(targets, 0);
    const bool files = gtk_drag_dest_find_target(widget, context, targets) != GDK_NONE;
    gtk_target_list_unref(targets);
    return files;
}

void dispatch(DragState& state, const char* kind, const nlohmann::json& paths)
{
    // Without listeners no script runs, but the handlers still keep the drag's state up to date.
    if (state.shell->listener_ids.empty())
        return;
    // File names need not be valid UTF-8; the replace handler used in the dump below substitutes
    // bad bytes where the default would throw.
    nlohmann::json detail = {{"paths", paths}, {"position", {{"x", state.x}, {"y", state.y}}}};
    run_page_script(*state.shell, std::string("window.dispatchEvent(new CustomEvent('ambrel:drag-") + kind +
                                      "', { detail: " +
                                      detail.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + " }));");
}

void reset(DragState& state)
{
    state.current = nullptr;
    state.entered = false;
    state.dropping = false;
}

// Whether this drag is ours (it carries files); if so a pending "leave" is called off, since
// the drag is still over the window, and the pointer position is kept.
bool take_file_drag(DragState& state, GtkWidget* widget, GdkDragContext* context, gint x, gint y)
{
    if (!carries_files(widget, context))
        return false;
    if (state.leave_source) {
        g_source_remove(state.leave_source);
        state.leave_source = 0;
    }
    state.x = x;
    state.y = y;
    return true;
}

gboolean on_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer data)
{
    auto& state = *static_cast<DragState*>(data);
    // FALSE leaves drags without files to the view's other handlers.
    if (!take_file_drag(state, widget, context, x, y))
        return FALSE;
    // A new drag only requests its data here. Until on_data has set entered, further motions send
    // nothing, so "over" cannot precede "enter".
    if (state.current != context) {
        reset(state);
        state.current = context;
        gtk_drag_get_data(widget, context, uri_list(), time); // "enter" goes out with the paths
    } else if (state.entered) {
        dispatch(state, "over", nlohmann::json::array());
    }
    // A motion handler that returns TRUE must report a status itself, or the drag source does not
    // learn that a copy is accepted.
    gdk_drag_status(context, GDK_ACTION_COPY, time);
    return TRUE;
}

gboolean on_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer data)
{
    auto& state = *static_cast<DragState*>(data);
    if (!take_file_drag(state, widget, context, x, y))
        return FALSE;
    state.current = context;
    // Set before the data is requested, since on_data uses it to tell a drop from an "enter".
    state.dropping = true;
    gtk_drag_get_data(widget, context, uri_list(), time);
    return TRUE;
}

void on_leave(GtkWidget* widget, GdkDragContext* context, guint, gpointer data)
{
    auto& state = *static_cast<DragState*>(data);
    if (state.current != context)
        return;
    // Keeps handlers that would run later from also acting on a drag that is handled here.
    g_signal_stop_emission_by_name(widget, "drag-leave");
    // GTK sends "leave" before every drop too: it goes out only when no drop follows.
    state.leave_source = g_timeout_add(50, [](gpointer p) -> gboolean {
        auto& s = *static_cast<DragState*>(p);
        // The source ends when this callback returns, so its id is cleared first and
        // take_file_drag will not remove a source that is gone.
        s.leave_source = 0;
        if (!s.dropping) {
            if (s.entered)
                dispatch(s, "leave", nlohmann::json::array());
            reset(s);
        }
        return G_SOURCE_REMOVE;
    }, &state);
}

void on_data(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* selection, guint,
             guint time, gpointer data)
{
    auto& state = *static_cast<DragState*>(data);
    if (state.current != context)
        return;
    g_signal_stop_emission_by_name(widget, "drag-data-received");
    nlohmann::json paths = nlohmann::json::array();
    GStrv uris(gtk_selection_data_get_uris(selection));
    for (char** uri = uris.get(); uri && *uri; ++uri) {
        // Gives null for a URI that is not a local file, such as an https link, and that entry is
        // skipped.
        GUnique<char> path(g_filename_from_uri(*uri, nullptr, nullptr));
        if (path)
            paths.push_back(path.get());
    }
    // A quick drop can come before "enter" was sent; it is then sent first, so the page sees both
    // events in order.
    if (state.dropping) {
        if (!state.entered)
            dispatch(state, "enter", paths);
        dispatch(state, "drop", paths);
        gtk_drag_finish(context, TRUE, FALSE, time);
        // Clearing current makes on_data ignore a further answer for the same drag, so the drop is
        // finished once.
        reset(state);
    } else if (!state.entered) {
        state.entered = true;
        dispatch(state, "enter", paths);
    }
}

} // namespace

void connect_drag_and_drop(WindowShell& shell)
{
    // The state keeps a plain pointer to the shell, which must therefore live as long as these
    // signals can fire.
    auto* state = new DragState{&shell};
    GtkWidget* widget = GTK_WIDGET(shell.view);
    g_signal_connect(widget, "drag-motion", G_CALLBACK(on_motion), state);
    g_signal_connect(widget, "drag-drop", G_CALLBACK(on_drop), state);
    g_signal_connect(widget, "drag-leave", G_CALLBACK(on_leave), state);
    g_signal_connect(widget, "drag-data-received", G_CALLBACK(on_data), state);
}

} // namespace ambrel::shell::gtk
