#include "app/setup.hpp"

#include "ipc/handler.hpp"
#include "ipc/server.hpp"

namespace zorvi::app {

namespace {

// Nothing the page may ask for is granted yet: geolocation waits for the computer position
// source, and no other permission is ever given.
bool permission_policy(shell::Permission) { return false; }

}  // namespace

Status setup_app(shell::App& app) {
    const auto& windows = app.config().windows;
    if (windows.empty()) return fail("The application configuration file defines no window");
    if (auto opened = app.create_window(windows.front(), permission_policy); !opened) return opened;

    // Last: the control socket, so a client finds everything in place. No radio exists yet, so
    // command lines from the socket find no session.
    auto handle = app.handle();
    ipc::IpcRunner runner{.current_session = [] { return ipc::SessionRef{}; }, .mesh = nullptr};
    ipc::spawn_ipc_server(ipc::desktop_ipc_handler(
        [handle] { handle->run_on_main([handle] { handle->show_window("main"); }); }, std::move(runner)));
    return {};
}

// No script can run in the background yet, so a close always closes.
bool on_main_window_close(shell::App&, const std::string&) { return false; }

}  // namespace zorvi::app
