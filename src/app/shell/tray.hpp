#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/shell/app.hpp"
#include "util/error.hpp"

namespace zorvi::shell {

// The picture of a tray icon as the bus carries it: ARGB32 pixels in network byte order.
struct TrayImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> argb;
};

// A tray icon exported on the session bus as a StatusNotifierItem with its menu over dbusmenu,
// and registered with the desktop's StatusNotifierWatcher, and again with each watcher that
// takes the name later (a restarted panel knows nothing of the items before it). Our own item
// rather than an indicator library's: a left click must show the window (Activate), not open the
// menu. Main thread only; the handlers run on a later turn of the main loop, never inside a bus call.
class Tray {
public:
    // Fails with no_tray_support when no watcher is on the bus, else with the bus's reason. An
    // empty `image` shows none.
    static Result<std::unique_ptr<Tray>> create(TrayIcon icon, std::string title, TrayImage image);
    ~Tray();
    Tray(const Tray&) = delete;
    Tray& operator=(const Tray&) = delete;

    struct State;

private:
    explicit Tray(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace zorvi::shell
