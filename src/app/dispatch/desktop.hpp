#pragma once

// The desktop side of the shell: the main window brought forward, the tray icon with its menu,
// the close of the main window, and the small application commands.

#include <string>

#include "app/dispatch/dispatcher.hpp"

namespace zorvi::app {

// Shows, unminimises and focuses the window labelled "main"; nothing without one.
void show_main_window(shell::App& app);

// Makes sure the tray icon "zorvi" exists; true when it does afterwards. A failure is logged.
bool build_tray(shell::App& app);

// The window-event hook for close requests; true keeps the window open. While a background script
// runs the window goes out of sight instead of closing, with the tray icon to bring it back.
// `socket_served`: whether this program serves the control socket, through which a second start
// shows the window; without it and without a tray a hidden window could never come back, so it is
// minimised instead.
bool on_main_window_close(shell::App& app, const std::string& label, bool socket_served);

}  // namespace zorvi::app

namespace zorvi::app::dispatch {

Answer app_info(Invocation& call);
Answer tray_set(Invocation& call);
asio::awaitable<Answer> save_text(Invocation& call);

// Creates or truncates the file at `path` and writes `text` exactly; the system's error text on
// failure. Blocking.
Status write_text_file(const std::string& path, const std::string& text);

}  // namespace zorvi::app::dispatch
