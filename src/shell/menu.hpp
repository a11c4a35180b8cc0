#pragma once
// The shell's default application menu, whatever the platform: the editing commands the page's
// text fields use and the window commands, each with its keyboard shortcut. The application
// adds no menu of its own; each backend offers these in its platform's way (a menu bar, or
// the shortcuts alone), and a shortcut acts only when the page has not handled the key itself.

#include <span>
#include <string_view>

namespace ambrel::shell {

enum class MenuAction { undo, redo, cut, copy, paste, select_all, close_window, quit };

struct MenuItem {
    std::string_view menu;  // "Edit", "Window", or the application menu ("App")
    std::string_view label;
    MenuAction action;
    // In the notation "<Primary>z": Primary is Ctrl, or Command on macOS; Shift as written.
    std::string_view shortcut;
};

// In menu order; an action may have a second shortcut (Redo: Shift+Primary+Z and Primary+Y).
std::span<const MenuItem> default_menu();

} // namespace ambrel::shell
