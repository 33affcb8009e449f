/*
 * Builds the configuration the shell starts from: one main window, the content security policy,
 * the plugin commands the page may call, the embedded front end and the window icon.
 */
#include "app/app_config.hpp"

namespace zorvi::app {

shell::AppConfig generated_context() {
    shell::AppConfig c;
    c.product_name = "Zorvi";
    c.version = "0.1.0";
    c.identifier = identifier;
    // The label has to stay "main": the tray and window-close code in desktop.cpp finds the window
    // by that same string.
    c.windows.push_back({.label = "main",
                         .url = "index.html",
                         .title = "Zorvi",
                         .width = 1200,
                         .height = 780,
                         .min_width = 360,
                         .min_height = 460});
    // Adjacent literals join into one string, so every directive but the last needs its own "; "
    // at the end.
    c.content_security_policy =
        "default-src 'self'; "
        "img-src 'self' data: blob:; "
        "style-src 'self' 'unsafe-inline'; "
        "connect-src tiles: 'self'; "
        "worker-src 'self' blob:; "
        "child-src blob:";
    c.allowed_plugin_commands = {
        "dialog|open",
        "dialog|save",
        "dialog|message",
        "opener|open_url",
        "opener|reveal_item_in_dir",
        "notification|is_permission_granted",
        "notification|request_permission",
        "notification|notify",
        "clipboard-manager|read_text",
        "clipboard-manager|write_text",
    };
    c.assets = assets::embedded_assets();
    c.window_icon_png = window_icon_png();
    return c;
}

}  // namespace zorvi::app
