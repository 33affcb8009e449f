#include "app/setup.hpp"

#include <memory>

#include "app/dispatch/handles.hpp"
#include "ipc/handler.hpp"
#include "ipc/server.hpp"
#include "runtime/runtime.hpp"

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

// Mesh notifications reach the page as "mesh" {type, data}; "heard" is for the back end alone.
mesh::NotificationSink mesh_notifications(std::shared_ptr<shell::App> handle) {
    return [handle](std::string_view type, const nlohmann::json& data) {
        if (type == "heard") return;
        handle->emit("mesh", {{"type", type}, {"data", data}});
    };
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
    auto radio = std::make_shared<Radio>();
    state.put(radio);
    // The mesh handle carries its storage side, shared with the logbook before the handle itself
    // is registered. Opening storage may wait on the desktop keyring (even on its unlock prompt),
    // so it starts now on the blocking pool instead of holding up the window; a command that needs
    // storage meanwhile waits for that opening.
    auto mesh = std::make_shared<Mesh>(data_dir(app) / "history", mesh_notifications(handle));
    asio::post(runtime::blocking_pool(), [storage = mesh->storage_side()] { storage->open_storage(); });
    state.put(std::make_shared<Logbook>(mesh->storage_side()));
    state.put(std::make_shared<SerialMonitor>());
    auto positions = std::make_shared<Positions>();
    state.put(positions);
    state.put(mesh);
    state.put(std::make_shared<Surveys>());
    state.put(std::make_shared<Engine>());

    // Last: the control socket, so a client finds everything in place. Its command lines run on
    // the session of the radio connected at the time.
    ipc::IpcRunner runner{
        .current_session = [radio]() -> ipc::SessionRef {
            auto session = radio->session();
            return session ? *session : nullptr;
        },
        .mesh = mesh,
    };
    ipc::spawn_ipc_server(ipc::desktop_ipc_handler(
        [handle] { handle->run_on_main([handle] { handle->show_window("main"); }); }, std::move(runner)));
    return {};
}

// No script can run in the background yet, so a close always closes.
bool on_main_window_close(shell::App&, const std::string&) { return false; }

}  // namespace zorvi::app
