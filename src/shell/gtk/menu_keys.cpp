// The default menu's shortcuts for the GTK window. Linux desktops show no menu bar for a
// single-window application, so the menu is offered as its shortcuts alone. A key reaches
// them only when the page did not handle it: WebKit hands an unhandled key back to the window,
// after the handlers connected here with "after" (so the grid's own Ctrl+A, say, comes first).

#include <vector>

#include "shell/gtk/window_shell.hpp"
#include "shell/menu.hpp"

namespace ambrel::shell::gtk {

namespace {

struct Shortcut {
    guint key = 0;
    GdkModifierType modifiers{};
    MenuAction action{};
};

struct MenuKeys {
    WindowShell* shell;
    std::vector<Shortcut> shortcuts;
};

void run_action(WindowShell& shell, MenuAction action)
{
    const auto edit = [&](const char* command) { webkit_web_view_execute_editing_command(shell.view, command); };
    switch (action) {
    case MenuAction::undo: edit(WEBKIT_EDITING_COMMAND_UNDO); break;
    case MenuAction::redo: edit(WEBKIT_EDITING_COMMAND_REDO); break;
    case MenuAction::cut: edit(WEBKIT_EDITING_COMMAND_CUT); break;
    case MenuAction::copy: edit(WEBKIT_EDITING_COMMAND_COPY); break;
    case MenuAction::paste: edit(WEBKIT_EDITING_COMMAND_PASTE); break;
    case MenuAction::select_all: edit(WEBKIT_EDITING_COMMAND_SELECT_ALL); break;
    // One window: closing it ends the process, as quitting does.
    case MenuAction::close_window: gtk_widget_destroy(shell.window); break;
    case MenuAction::quit: gtk_main_quit(); break;
    }
}

gboolean on_unhandled_key(GtkWidget*, GdkEventKey* event, gpointer data)
{
    auto* keys = static_cast<MenuKeys*>(data);
    const guint key = gdk_keyval_to_lower(event->keyval);
    const auto modifiers = static_cast<GdkModifierType>(event->state & gtk_accelerator_get_default_mod_mask());
    for (const auto& shortcut : keys->shortcuts) {
        if (shortcut.key == key && shortcut.modifiers == modifiers) {
            run_action(*keys->shell, shortcut.action);
            return TRUE;
        }
    }
    return FALSE;
}

} // namespace

void install_default_menu(WindowShell& shell)
{
    auto* keys = new MenuKeys{&shell, {}};
    for (const auto& item : default_menu()) {
        Shortcut shortcut{.action = item.action};
        const std::string text(item.shortcut);
        gtk_accelerator_parse(text.c_str(), &shortcut.key, &shortcut.modifiers);
        if (shortcut.key != 0)
            keys->shortcuts.push_back(shortcut);
    }
    g_signal_connect_data(shell.window, "key-press-event", G_CALLBACK(on_unhandled_key), keys,
                          [](gpointer data, GClosure*) { delete static_cast<MenuKeys*>(data); }, G_CONNECT_AFTER);
}

} // namespace ambrel::shell::gtk
