#include "app/dispatch/radio_commands.hpp"

#include <algorithm>
#include <chrono>

#include "logging/log.hpp"
#include "mesh/mesh_task.hpp"
#include "meshtastic/codec.hpp"
#include "meshtastic/json.hpp"
#include "radio/events.hpp"
#include "radio/state_json.hpp"
#include "radio/target.hpp"
#include "runtime/runtime.hpp"
#include "session/supervisor.hpp"
#include "store/sqlite.hpp"
#include "store/store.hpp"

namespace zorvi::app::dispatch {
namespace {

using nlohmann::json;

// Takes the open history out of the mesh side, closes its listening period and saves it once;
// failures are dropped.
void close_history(const std::shared_ptr<Mesh>& mesh) {
    if (!mesh) return;
    auto store = mesh->storage_side()->take_history();
    if (!store) return;
    {
        auto connection = store->connection();
        auto statement =
            store::sql::Stmt::prepare(connection.db(), "UPDATE listening SET last = ?1, open = 0 WHERE open = 1");
        const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
        if (statement && statement->bind(1, std::max<std::int64_t>(now, 0)) && statement->run()) store->mark_dirty();
    }
    (void)store->save();
}

session::ConnectHooks connect_hooks(const std::shared_ptr<shell::App>& app, const std::shared_ptr<Radio>& radio,
                                    const std::shared_ptr<Discovery>& discovery, const radio::Target& target) {
    session::ConnectHooks hooks;
    hooks.status = [app](radio::Phase phase, const radio::Target& t, const std::optional<std::string>& detail) {
        radio::emit_radio_event(*app, radio::radio_event::Status{phase, t, detail});
    };
    auto mesh = app->state().get<Mesh>();
    hooks.close_history = [mesh] { close_history(mesh); };
    hooks.release_port = [discovery](const std::string& port) { discovery->release_port(port); };
    hooks.start.make_sink = [app, radio, target](link::Sender<meshtastic::FromRadio> queue) {
        return radio::make_event_sink(app, radio, target, std::move(queue));
    };
    if (mesh) {
        hooks.start.spawn_mesh_task = [mesh](link::Receiver<meshtastic::FromRadio> queue,
                                             std::shared_ptr<radio::Session> session) {
            asio::co_spawn(runtime::scheduler(), mesh::run_mesh_task(std::move(queue), mesh, std::move(session)),
                           runtime::log_failure(log::mesh.data(), "mesh task"));
        };
    }
    // The radio-log watcher is wired here once it exists.
    return hooks;
}

}  // namespace

asio::awaitable<Result<json>> connect(Invocation& call) {
    auto target = radio::target_from_json(call.value(0));
    if (!target) co_return fail(target.error());
    auto& discovery = call.handles.d;
    auto* serial = std::get_if<radio::SerialTarget>(&*target);
    if (serial) discovery->claim_port(serial->port);
    auto connected =
        co_await session::connect_radio(call.handles.radio, *target,
                                        connect_hooks(call.app, call.handles.radio, discovery, *target));
    if (!connected) {
        if (serial) discovery->release_port(serial->port);
        co_return fail(connected.error());
    }
    co_return json(nullptr);
}

asio::awaitable<Result<json>> disconnect(Invocation& call) {
    auto port = call.handles.radio->serial_port();
    co_await session::disconnect_radio(call.handles.radio);
    if (port) call.handles.d->release_port(*port);
    co_return json(nullptr);
}

asio::awaitable<Result<json>> send_to_radio(Invocation& call) {
    auto message = meshtastic::to_radio_from_json(call.value(0));
    if (!message) co_return fail("Bad message: " + message.error().message());
    auto bytes = meshtastic::to_radio_encode(*message);
    auto session = call.handles.radio->session();
    if (!session) co_return fail(session.error());
    if (auto sent = (*session)->queue_to_radio(std::move(bytes)); !sent) co_return fail(sent.error());
    co_return json(nullptr);
}

asio::awaitable<Result<json>> radio_snapshot(Invocation& call) {
    auto target = call.handles.radio->target();
    auto state = co_await call.handles.radio->snapshot();
    co_return radio::radio_snapshot_to_json(target, state.value_or(radio::RadioState{}));
}

}  // namespace zorvi::app::dispatch
