#include "app/setup.hpp"

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "app/dispatch/desktop.hpp"
#include "app/dispatch/handles.hpp"
#include "app/dispatch/notifications.hpp"
#include "app/dispatch/wiring.hpp"
#include "app/page/devices_json.hpp"
#include "ipc/handler.hpp"
#include "ipc/server.hpp"
#include "logging/log.hpp"
#include "runtime/runtime.hpp"
#include "script/engine/triggers.hpp"
#include "store/store.hpp"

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

// Tests only: how long a keyring call may wait on a Secret Service that is there but slow.
constexpr const char* keyring_limit_variable = "ZORVI_KEYRING_LIMIT_MS";

vault::SecretServiceOptions secret_service_options() {
    vault::SecretServiceOptions options;
    if (const char* v = std::getenv(keyring_limit_variable)) {
        unsigned long ms = 0;
        const char* end = v + std::strlen(v);
        if (auto [at, ec] = std::from_chars(v, end, ms); ec == std::errc() && at == end)
            options.limit = std::chrono::milliseconds(ms);
    }
    return options;
}

// Tests only, and only with the automation switch on: "PATH=VVVV:PPPP[:SERIAL];..." lists
// pseudo-terminals as USB serial ports with these ids.
constexpr const char* test_usb_ports_variable = "ZORVI_TEST_USB_PORTS";

bool automation_on() {
    const char* v = std::getenv("ZORVI_AUTOMATION");
    return v && std::strcmp(v, "1") == 0;
}

// Tests only, and only with the automation switch on: a background script runs from the start,
// until scripts can be saved from the page.
constexpr const char* test_background_script_variable = "ZORVI_TEST_BACKGROUND_SCRIPT";

discovery::DiscoveryOptions discovery_options(shell::App& app) {
    discovery::DiscoveryOptions options;
    options.data_dir = app.data_dir();
    options.publish = [weak = std::weak_ptr<shell::App>(app.handle())](const discovery::DeviceList& list) {
        if (auto handle = weak.lock()) page::emit_devices(*handle, list);
    };
    const char* ports = automation_on() ? std::getenv(test_usb_ports_variable) : nullptr;
    if (ports) {
        if (auto parsed = discovery::parse_ports_with_identity(ports)) {
            options.serial.extra = std::move(*parsed);
        } else {
            log::warn(log::app, "{} ignored: {}", test_usb_ports_variable, parsed.error().message());
        }
    }
    return options;
}

// `bound`: the socket the start-up bound, or null when another process serves it; nothing: bind
// one here.
Status setup_with(shell::App& app, std::optional<std::shared_ptr<ipc::BoundSocket>> bound) {
    const auto& windows = app.config().windows;
    if (windows.empty()) return fail("The application configuration file defines no window");
    auto handle = app.handle();
    if (auto opened = app.create_window(windows.front(), permission_policy(handle)); !opened) return opened;

    auto& state = app.state();
    auto map_library = std::make_shared<Maps>(data_dir(app) / "maps");
    // A folder that cannot be read yet only means no map is served until the next rescan.
    (void)maps::rescan_maps(*map_library);
    state.put(map_library);
    state.put(std::make_shared<MapBuildCache>());
    auto discovery = std::make_shared<Discovery>(discovery_options(app));
    state.put(discovery);
    asio::co_spawn(runtime::scheduler(), discovery::run_discovery(discovery),
                   runtime::log_failure(log::app.data(), "device discovery"));
    auto radio = std::make_shared<Radio>();
    state.put(radio);
    // The mesh handle carries its storage side, shared with the logbook before the handle itself
    // is registered. Opening storage may wait on the desktop keyring (even on its unlock prompt),
    // so it starts now on a thread of its own instead of holding up the window; a command that needs
    // storage meanwhile waits for that opening.
    mesh::MeshStorageOptions storage_options;
    storage_options.keyring =
        vault::storage_keyring(data_dir(app) / "history", secret_service_options());
    // The page hears at once that saving stopped, or works again, and asks storage_status why.
    storage_options.vault.save_error_changed = [notify = event_notifier(handle, "mesh")] {
        notify("storage", nullptr);
    };
    // The mesh side reports to the page, the scripts, the surveys and the radio position source;
    // the last two are made after it, so the callback finds them through slots.
    auto positions = std::make_shared<Positions>(position_notifier(handle), radio->follow_session());
    MeshForwarding forwarding{.app = handle, .positions = positions};
    auto mesh = std::make_shared<Mesh>(data_dir(app) / "history", mesh_notifications(forwarding),
                                       std::move(storage_options));
    runtime::start_long([storage = mesh->storage_side()] { storage->open_storage(); });
    auto logbook = std::make_shared<Logbook>(mesh->storage_side());
    Logbook::spawn_flush_task(logbook);
    state.put(std::move(logbook));
    state.put(std::make_shared<SerialMonitor>());
    state.put(positions);
    state.put(mesh);
    auto surveys = std::make_shared<Surveys>(mesh, positions, radio->follow_session(), event_notifier(handle, "survey"));
    forwarding.surveys->fill(surveys);
    state.put(std::move(surveys));
    auto engine = Engine::make(mesh, radio->follow_session(), event_notifier(handle, "script"));
    script::spawn_engine_loop(engine);
    if (automation_on() && std::getenv(test_background_script_variable)) {
        script::ScriptDef background;
        background.id = "background-test";
        background.name = "Background test";
        background.source = "when connected\n  log Connected";
        background.enabled = true;
        background.background = true;
        // The page's first script list would otherwise read the saved list over it.
        engine->put_loaded_scripts({background});
        if (auto started = engine->start_script("background-test", false); !started)
            log::warn(log::app, "{} ignored: {}", test_background_script_variable, started.error().message());
    } else {
        // Waits for the storage opening; locked storage (Hardened mode) leaves it to the unlock.
        runtime::start_long([engine] { (void)engine->load_scripts(); });
    }
    forwarding.engine->fill(engine);
    state.put(std::move(engine));
    if (auto wired = wire_connections(app); !wired) return wired;

    // Last: the control socket, so a client finds everything in place. Its command lines run on
    // the session of the radio connected at the time.
    ipc::IpcRunner runner{
        .current_session = [radio]() -> ipc::SessionRef {
            auto session = radio->session();
            return session ? *session : nullptr;
        },
        .mesh = mesh,
    };
    auto handler = ipc::desktop_ipc_handler(
        [handle] { handle->run_on_main([handle] { show_main_window(*handle); }); }, std::move(runner));
    if (!bound) {
        ipc::spawn_ipc_server(std::move(handler));
    } else if (*bound) {
        ipc::spawn_ipc_server(std::move(handler), std::move(**bound));
    }
    return {};
}

}  // namespace

Status setup_app(shell::App& app) { return setup_with(app, std::nullopt); }

Status setup_app_serving(shell::App& app, std::shared_ptr<ipc::BoundSocket> control_socket) {
    return setup_with(app, std::move(control_socket));
}


}  // namespace zorvi::app
