#include "app/setup.hpp"

#include <chrono>
#include <memory>

#include "app/dispatch/handles.hpp"
#include "ipc/handler.hpp"
#include "ipc/server.hpp"

namespace zorvi::app {

namespace {

// Geolocation only while the computer position source is on; nothing else is ever granted.
shell::PermissionPolicy permission_policy(std::shared_ptr<shell::App> handle) {
    return [handle](shell::Permission kind) {
        if (kind != shell::Permission::geolocation) return false;
        auto positions = handle->state().get<Positions>();
        return positions && positions->computer_source_on();
    };
}

std::filesystem::path data_dir(const shell::App& app) {
    if (auto dir = app.data_dir()) return *dir;
    return app.temp_dir() / "zorvi-mesh";
}

std::int64_t now_ms() {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                  .count();
    return ms < 0 ? 0 : ms;
}

}  // namespace

Status setup_app(shell::App& app) {
    const auto& windows = app.config().windows;
    if (windows.empty()) return fail("The application configuration file defines no window");
    auto handle = app.handle();
    if (auto opened = app.create_window(windows.front(), permission_policy(handle)); !opened) return opened;

    auto& state = app.state();
    state.put(std::make_shared<Maps>(data_dir(app) / "maps"));
    state.put(std::make_shared<MapBuildCache>());
    state.put(std::make_shared<Discovery>());
    state.put(std::make_shared<Radio>());
    auto storage = std::make_shared<MeshStorage>(data_dir(app) / "history");
    state.put(std::make_shared<Logbook>(storage));
    state.put(std::make_shared<SerialMonitor>());
    auto positions = std::make_shared<Positions>();
    state.put(positions);
    auto mesh = std::make_shared<Mesh>(storage, now_ms());
    state.put(mesh);
    state.put(std::make_shared<Surveys>());
    state.put(std::make_shared<Engine>());

    // Last: the control socket, so a client finds everything in place. No radio session exists yet,
    // so command lines from the socket find none.
    ipc::IpcRunner runner{.current_session = [] { return ipc::SessionRef{}; }, .mesh = mesh};
    ipc::spawn_ipc_server(ipc::desktop_ipc_handler(
        [handle] { handle->run_on_main([handle] { handle->show_window("main"); }); }, std::move(runner)));
    return {};
}

// No script can run in the background yet, so a close always closes.
bool on_main_window_close(shell::App&, const std::string&) { return false; }

}  // namespace zorvi::app
