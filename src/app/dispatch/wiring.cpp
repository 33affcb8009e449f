#include "app/dispatch/wiring.hpp"

#include "app/page/radio_events.hpp"
#include "logging/log.hpp"
#include "mesh/mesh_task.hpp"
#include "radio/events.hpp"
#include "runtime/runtime.hpp"
#include "store/store.hpp"

namespace zorvi::app {
namespace {

// Takes the open history out of the mesh side, closes its listening period and saves it once;
// failures are dropped.
void close_history(Mesh& mesh) {
    auto store = mesh.storage_side()->take_history();
    if (!store) return;
    (void)store->close_listening_period();
    (void)store->save();
}

}  // namespace

ConnectionWiring::ConnectionWiring(std::shared_ptr<shell::App> app, std::shared_ptr<Radio> radio,
                                   std::shared_ptr<Discovery> discovery, std::shared_ptr<Mesh> mesh)
    : app_(std::move(app)), radio_(std::move(radio)), discovery_(std::move(discovery)), mesh_(std::move(mesh)) {}

session::ConnectHooks ConnectionWiring::hooks(const radio::Target& target) const {
    session::ConnectHooks hooks;
    hooks.status = [weak = app_](radio::Phase phase, const radio::Target& t, const std::optional<std::string>& detail) {
        if (auto app = weak.lock()) page::emit_radio_event(*app, radio::radio_event::Status{phase, t, detail});
    };
    hooks.close_history = [mesh = mesh_] {
        if (mesh) close_history(*mesh);
    };
    hooks.release_port = [discovery = discovery_](const std::string& port) { discovery->release_port(port); };
    hooks.start.make_sink = [weak = app_, radio = radio_, target](link::Sender<meshtastic::FromRadio> queue) {
        auto app = weak.lock();
        radio::RadioEventPublisher publish = [weak](const radio::RadioEvent& event) {
            if (auto app = weak.lock()) page::emit_radio_event(*app, event);
        };
        radio::EventSinkOptions options;
        if (auto logbook = app ? app->state().get<Logbook>() : nullptr)
            options.keep_log_line = [logbook](const std::string& line) { logbook->add("radio", line); };
        return radio::make_event_sink(std::move(publish), radio, target, std::move(queue),
                                      app ? app->data_dir() : std::nullopt, std::move(options));
    };
    if (mesh_) {
        hooks.start.spawn_mesh_task = [mesh = mesh_](link::Receiver<meshtastic::FromRadio> queue,
                                                     std::shared_ptr<radio::Session> session) {
            asio::co_spawn(runtime::scheduler(), mesh::run_mesh_task(std::move(queue), mesh, std::move(session)),
                           runtime::log_failure(log::mesh.data(), "mesh task"));
        };
    }
    // The radio-log watcher is wired here once it exists.
    return hooks;
}

Status wire_connections(shell::App& app) {
    auto& state = app.state();
    auto radio = state.get<Radio>();
    auto discovery = state.get<Discovery>();
    if (!radio || !discovery) return fail("Connections need the radio and the device list registered first");
    state.put(std::make_shared<ConnectionWiring>(app.handle(), std::move(radio), std::move(discovery),
                                                 state.get<Mesh>()));
    return {};
}

}  // namespace zorvi::app
