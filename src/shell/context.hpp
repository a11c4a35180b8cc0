#pragma once
// The application context: the fixed configuration compiled into the program, the package
// information, the default window icon, the permission set and the embedded page.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "shell/assets.hpp"
#include "shell/permissions.hpp"

namespace ambrel::shell {

struct WindowConfig {
    std::string label;
    std::string url; // page of the embedded interface
    std::string title;
    int width = 0, height = 0;
    int min_width = 0, min_height = 0;
    bool resizable = true;
    bool zoom_hotkeys = false;
};

struct SemanticVersion {
    unsigned major = 0, minor = 0, patch = 0;
};

struct AppConfig {
    std::string product_name;
    SemanticVersion version;
    std::string version_text;
    std::string identifier;
    std::vector<WindowConfig> windows;
    std::optional<std::string> dev_url; // development builds load the page from here
    std::vector<std::string> bundle_icons;
};

struct PackageInfo {
    std::string name;
    std::string description;
    std::string authors;
};

struct AppContext {
    AppConfig config;
    PackageInfo package;
    std::vector<std::uint8_t> default_icon_rgba; // 32 x 32
    PermissionSet permissions;
    const AssetTable* assets = nullptr;
};

// The scheme and origin through which the window loads the embedded page.
inline constexpr const char* kAppScheme = "ambrel";
inline constexpr const char* kAppOrigin = "ambrel://localhost";
// The address under kAppOrigin at which the page fetches a command's answer:
// kCommandPath + name + "?args=" + the percent-encoded JSON object of its arguments.
inline constexpr const char* kCommandPath = "/commands/";
// The address under kAppOrigin to which the bridge posts each message of the page: the JSON
// text of { cmd, args }, answered with the reply's JSON text, or its message with a failure status.
inline constexpr const char* kMessagePath = "/ipc";
// The local-file protocol: kFileOrigin + "/" + the percent-encoded absolute path.
inline constexpr const char* kFileScheme = "asset";
inline constexpr const char* kFileOrigin = "asset://localhost";

AppContext build_context(const AssetTable& assets);

} // namespace ambrel::shell
