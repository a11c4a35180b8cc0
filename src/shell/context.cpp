/*
 * Assembles the application's fixed settings, with the icon drawn in code and the permissions
 * taken from default_permissions(). A build with AMBREL_DEV_SERVER also sets the address of a
 * local page server.
 */
#include "shell/context.hpp"

#include <algorithm>

namespace ambrel::shell {

namespace {

// A plain mark for the window until the desktop's icon theme supplies one: a dark rounded
// square on transparent ground.
std::vector<std::uint8_t> default_icon()
{
    constexpr int size = 32;
    std::vector<std::uint8_t> pixels(size * size * 4, 0);
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x) {
            // dx and dy measure how far a pixel lies outside columns and rows 3 to 28; beyond a
            // radius of 3 it stays transparent. Pixel (0,0) gives 9 + 9 = 18 and is skipped, (1,1)
            // gives 4 + 4 = 8 and is painted.
            const int dx = std::max({3 - x, x - (size - 4), 0});
            const int dy = std::max({3 - y, y - (size - 4), 0});
            if (dx * dx + dy * dy > 9)
                continue;
            auto* p = &pixels[(y * size + x) * 4];
            p[0] = p[1] = p[2] = 0x26;
            p[3] = 0xff;
        }
    return pixels;
}

} // namespace

AppContext build_context(const AssetTable& assets)
{
    AppContext context;
    context.config.product_name = "Ambrel";
    context.config.version = {0, 1, 0};
    context.config.version_text = "0.1.0";
    context.config.identifier = "app.ambrel.companion";
    context.config.windows.push_back(WindowConfig{
        .label = "main",
        .url = "index.html",
        .title = "Ambrel",
        .width = 1280,
        .height = 820,
        .min_width = 1060,
        .min_height = 700,
    });
#ifdef AMBREL_DEV_SERVER
    context.config.dev_url = "http://127.0.0.1:1420/";
#endif
    context.config.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                                   "icons/icon.ico"};
    context.package = {"ambrel-companion", "Desktop companion app for Ambrel", "Ambrel"};
    context.default_icon_rgba = default_icon();
    context.permissions = default_permissions();
    // Only the address is kept, so the table must outlive the context.
    context.assets = &assets;
    return context;
}

} // namespace ambrel::shell
