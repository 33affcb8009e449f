/*
 * Builds the hooks a connection runs with, joining it to the page, the logbook, the stored history
 * and the mesh coroutines. wire_connections puts one ConnectionWiring into the app's state, and
 * its hooks method makes a fresh set for a given target. Callbacks that report to the page hold
 * the app weakly, so events that arrive after it is gone are dropped. Without a mesh, closing the
 * history does nothing and the two mesh coroutines are not hooked in.
 */
#include "app/dispatch/wiring.hpp"

#include <charconv>
#include <cstdlib>
#include <cstring>

#include "app/page/radio_events.hpp"
#include "logging/log.hpp"
#include "mesh/log_watcher.hpp"
#include "mesh/mesh_task.hpp"
#include "radio/events.hpp"
#include "runtime/runtime.hpp"
#include "store/store.hpp"

namespace zorvi::app {
namespace {

// Takes the open history out of the mesh side, closes its listening period and saves it once;
// failures are dropped.
void close_history(Mesh& mesh) {
    // Null means no history was open. The listening period is closed before the save so that the
    // saved file has its end.
    auto store = mesh.storage_side()->take_history();
    if (!store) return;
    (void)store->close_listening_period();
    (void)store->save();
}

// Tests only: shorter time limits for the handshake and for restoring a connection, so a window
// test sees a radio given up on in seconds.
constexpr const char* handshake_limit_variable = "ZORVI_HANDSHAKE_LIMIT_MS";
constexpr const char* restore_limit_variable = "ZORVI_RESTORE_LIMIT_MS";

// The whole value must be a decimal number above zero: "1500" gives 1500 ms, while "1500ms", "-5",
// "0" and an empty value give nullopt, and the caller then keeps its default.
std::optional<std::chrono::milliseconds> limit_from_env(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    unsigned long ms = 0;
    const char* end = v + std::strlen(v);
    auto [at, ec] = std::from_chars(v, end, ms);
    if (ec != std::errc() || at != end || ms == 0) return std::nullopt;
    return std::chrono::milliseconds(ms);
}

}  // namespace

ConnectionWiring::ConnectionWiring(std::shared_ptr<shell::App> app, std::shared_ptr<Radio> radio,
                                   std::shared_ptr<Discovery> discovery, std::shared_ptr<Mesh> mesh)
    : app_(std::move(app)), radio_(std::move(radio)), discovery_(std::move(discovery)), mesh_(std::move(mesh)) {}

session::ConnectHooks ConnectionWiring::hooks(const radio::Target& target) const {
    session::ConnectHooks hooks;
    // The resend falls due at half the limit, so it still has time to work: with 3000 ms the
    // config is asked for again after 1500 ms.
    if (auto limit = limit_from_env(handshake_limit_variable)) {
        hooks.session.give_up_after = *limit;
        hooks.session.resend_config_after = *limit / 2;
    }
    // This is the limit for restoring a connection; the one inside hooks.session above is for the
    // handshake.
    if (auto limit = limit_from_env(restore_limit_variable)) hooks.give_up_after = *limit;
    hooks.status = [weak = app_](radio::Phase phase, const radio::Target& t, const std::optional<std::string>& detail) {
        if (auto app = weak.lock()) page::emit_radio_event(*app, radio::radio_event::Status{phase, t, detail});
    };
    hooks.close_history = [mesh = mesh_] {
        if (mesh) close_history(*mesh);
    };
    hooks.release_port = [discovery = discovery_](const std::string& port) { discovery->release_port(port); };
    // `target` is captured by copy, since the caller's reference may be gone when the sink is
    // made. The app is locked once here for the set-up, and again in `publish` for each event, so
    // the sink doesn't keep it alive.
    hooks.start.make_sink = [weak = app_, radio = radio_, discovery = discovery_,
                             target](link::Sender<meshtastic::FromRadio> queue) {
        auto app = weak.lock();
        radio::RadioEventPublisher publish = [weak](const radio::RadioEvent& event) {
            if (auto app = weak.lock()) page::emit_radio_event(*app, event);
        };
        radio::EventSinkOptions options;
        options.boards = discovery->known_board_options();
        // Without an app or a logbook keep_log_line stays unset. Otherwise the callback shares
        // ownership of the logbook, which therefore lives as long as the sink can write to it.
        if (auto logbook = app ? app->state().get<Logbook>() : nullptr)
            options.keep_log_line = [logbook](const std::string& line) { logbook->add("radio", line); };
        return radio::make_event_sink(std::move(publish), radio, target, std::move(queue),
                                      app ? app->data_dir() : std::nullopt, std::move(options));
    };
    // The task is started on the scheduler and not awaited; log_failure is its completion handler,
    // the one place its failure shows up.
    if (mesh_) {
        hooks.start.spawn_mesh_task = [mesh = mesh_](link::Receiver<meshtastic::FromRadio> queue,
                                                     std::shared_ptr<radio::Session> session) {
            asio::co_spawn(runtime::scheduler(), mesh::run_mesh_task(std::move(queue), mesh, std::move(session)),
                           runtime::log_failure(log::mesh.data(), "mesh task"));
        };
    }
    // The watcher gets a weak pointer where the mesh task gets a shared one, so waiting for log
    // lines does not by itself keep the mesh alive.
    if (mesh_) {
        hooks.start.spawn_log_watcher = [weak = std::weak_ptr<Mesh>(mesh_)](
                                            session::Broadcast<std::string>::Reader lines) {
            asio::co_spawn(runtime::scheduler(), mesh::watch_radio_log(std::move(lines), weak),
                           runtime::log_failure(log::mesh.data(), "radio-log watcher"));
        };
    }
    return hooks;
}

Status wire_connections(shell::App& app) {
    // The radio and the device list must be registered before this call, or nothing is put into
    // the state. The mesh may be missing: its null pointer is passed on, and hooks() checks for
    // it.
    auto& state = app.state();
    auto radio = state.get<Radio>();
    auto discovery = state.get<Discovery>();
    if (!radio || !discovery) return fail("Connections need the radio and the device list registered first");
    state.put(std::make_shared<ConnectionWiring>(app.handle(), std::move(radio), std::move(discovery),
                                                 state.get<Mesh>()));
    return {};
}

}  // namespace zorvi::app
