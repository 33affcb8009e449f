#include "app/setup.hpp"

namespace zorvi::app {

namespace {

// Nothing the page may ask for is granted yet: geolocation waits for the computer position
// source, and no other permission is ever given.
bool permission_policy(shell::Permission) { return false; }

}  // namespace

Status setup_app(shell::App& app) {
    const auto& windows = app.config().windows;
    if (windows.empty()) return fail("The application configuration file defines no window");
    return app.create_window(windows.front(), permission_policy);
}

// No script can run in the background yet, so a close always closes.
bool on_main_window_close(shell::App&, const std::string&) { return false; }

}  // namespace zorvi::app
