#pragma once
// The permission set: which of the shell's own facilities the page may call, from which
// window, and the opener's scopes (URL patterns, the connected sites' sync folders).

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "models/result.hpp"

namespace ambrel::shell {

// The facility operations the page can ask for over the bridge.
namespace op {
inline constexpr std::string_view dialog_open = "dialog.open";
inline constexpr std::string_view dialog_save = "dialog.save";
inline constexpr std::string_view dialog_message = "dialog.message";
inline constexpr std::string_view dialog_ask = "dialog.ask";
inline constexpr std::string_view open_url = "opener.open_url";
inline constexpr std::string_view open_path = "opener.open_path";
inline constexpr std::string_view reveal_item = "opener.reveal_item_in_dir";
inline constexpr std::string_view event_listen = "event.listen";
inline constexpr std::string_view event_unlisten = "event.unlisten";
inline constexpr std::string_view window_set_title = "window.set_title";
} // namespace op

struct PermissionSet {
    std::vector<std::string> windows;      // window label patterns
    std::vector<std::string> operations;   // granted operations
    std::vector<std::string> url_patterns; // addresses the opener may open
};

// The application's fixed set: the default operations of the dialogs, the opener (URLs of
// "mailto:", "tel:", "http://", "https://"; local paths inside the path scope) and events,
// for the window "main".
PermissionSet default_permissions();

// "*" stands for any text, everything else for itself.
bool glob_match(std::string_view pattern, std::string_view text);

// Allowed when the operation is granted, the window matches and the page is the application's own.
Status check_operation(const PermissionSet& set, std::string_view operation, std::string_view window_label,
                       bool own_page);

Status check_url(const PermissionSet& set, std::string_view url);

// Whether the web view shows the application's own page: one from the application's origin, or
// from the development server in a development build.
bool is_own_page(std::string_view page_address, const std::optional<std::string>& dev_url);

// A request to the application's address for a command's answer, or carrying a message of the
// bridge, is served only to the page of the application: the web view shows the page loaded from
// the application's address (or, given `dev_url`, from the development server), and the request
// names no origin but that page's (a frame of another page would).
Status check_fetched_command(std::string_view page_address, std::optional<std::string_view> origin,
                             const std::optional<std::string>& dev_url = std::nullopt);

// Allowed when the path, with every link resolved, lies inside (or is) one of the folders,
// compared component by component.
Status check_path_in_scope(const std::filesystem::path& path, std::span<const std::filesystem::path> folders);

} // namespace ambrel::shell
