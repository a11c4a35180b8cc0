/*
 * Supplies the fixed table of menu commands and shortcuts that a backend turns into its own menu
 * or key bindings.
 */
#include "shell/menu.hpp"

#include <array>

namespace ambrel::shell {

std::span<const MenuItem> default_menu()
{
    // Static storage keeps the returned span valid after the call. Redo fills two rows, one for
    // each shortcut, so rows are not unique by action.
    static constexpr std::array kItems = {
        MenuItem{"App", "Quit", MenuAction::quit, "<Primary>q"},
        MenuItem{"Edit", "Undo", MenuAction::undo, "<Primary>z"},
        MenuItem{"Edit", "Redo", MenuAction::redo, "<Primary><Shift>z"},
        MenuItem{"Edit", "Redo", MenuAction::redo, "<Primary>y"},
        MenuItem{"Edit", "Cut", MenuAction::cut, "<Primary>x"},
        MenuItem{"Edit", "Copy", MenuAction::copy, "<Primary>c"},
        MenuItem{"Edit", "Paste", MenuAction::paste, "<Primary>v"},
        MenuItem{"Edit", "Select All", MenuAction::select_all, "<Primary>a"},
        MenuItem{"Window", "Close Window", MenuAction::close_window, "<Primary>w"},
    };
    return kItems;
}

} // namespace ambrel::shell
