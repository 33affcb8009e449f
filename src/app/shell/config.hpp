#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/assets/asset_table.hpp"

namespace zorvi::shell {

struct WindowConfig {
    std::string label;
    std::string url;  // path of the page inside the app origin
    std::string title;
    int width = 800;
    int height = 600;
    int min_width = 0;
    int min_height = 0;
};

// What the window shell is built from; fixed at build time.
struct AppConfig {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::vector<WindowConfig> windows;
    std::string content_security_policy;
    // Plug-in commands the page of the main window may call, as "plugin|command".
    std::set<std::string> allowed_plugin_commands;
    assets::AssetTable assets;
    // The default icon of every window and of the tray: a 32 x 32 RGBA image as PNG; empty for none.
    std::string_view window_icon_png;
};

}  // namespace zorvi::shell
