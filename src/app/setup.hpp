#pragma once

#include "app/shell/app.hpp"
#include "util/error.hpp"

namespace zorvi::app {

// The set-up hook: runs once on the main thread when the event loop starts. Opens the main
// window from the first window entry of the configuration.
Status setup_app(shell::App& app);

// The window-event hook for close requests; true keeps the window open.
bool on_main_window_close(shell::App& app, const std::string& label);

}  // namespace zorvi::app
