/*
 * Builds the callbacks that carry back-end notifications to the page. They hold the app weakly, so
 * a service that keeps a callback does not keep the app alive, and events are dropped once it is
 * gone. The mesh callback looks up surveys and engine in their slots on every call, so it can be
 * created before either exists.
 */
#include "app/dispatch/notifications.hpp"

#include <asio.hpp>

#include <cstdint>

#include "app/page/position_json.hpp"
#include "meshtastic/node.json.hpp"
#include "position/radio_position.hpp"
#include "runtime/runtime.hpp"
#include "script/engine/triggers.hpp"
#include "store/store.hpp"

namespace zorvi::app {
namespace {

using nlohmann::json;

// The result points into `data` and is valid only as long as that object is; null covers both a
// missing key and a value that is not an object.
const json* member(const json& data, const char* key) {
    if (!data.is_object()) return nullptr;
    auto it = data.find(key);
    return it == data.end() ? nullptr : &*it;
}

// Strict on type: {"emoji": 1} counts as false, as does a missing key.
bool is_true(const json& data, const char* key) {
    const json* v = member(data, key);
    return v && v->is_boolean() && v->get<bool>();
}

}  // namespace

survey::Notifier event_notifier(std::weak_ptr<shell::App> app, std::string event) {
    return [app = std::move(app), event = std::move(event)](std::string_view kind, const nlohmann::ordered_json& data) {
        if (auto handle = app.lock()) handle->emit(event, {{"type", kind}, {"data", data}});
    };
}

Positions::StatusNotifier position_notifier(std::weak_ptr<shell::App> app) {
    return [app = std::move(app)](const position::PositionStatus& status) {
        if (auto handle = app.lock()) handle->emit("position", page::position_status_json(status));
    };
}

Spawner scheduler_spawner() {
    return [](asio::awaitable<void> task) {
        asio::co_spawn(runtime::scheduler(), std::move(task), runtime::log_failure("app", "a message's scripts"));
    };
}

mesh::NotificationSink mesh_notifications(MeshForwarding f) {
    return [f = std::move(f)](std::string_view type, const nlohmann::ordered_json& ordered) {
        // The side readers take the sorted form; the page gets the members as written.
        const json data = ordered;
        // Returns even when no survey slot is filled, so these notifications never reach the
        // scripts or the page.
        if (type == "heard") {
            if (auto surveys = f.surveys->get()) survey::record_survey_sample(*surveys, data);
            return;
        }
        if (auto engine = f.engine->get()) {
            if (type == "message") {
                // Own messages and reactions never start a script.
                if (!is_true(data, "outgoing") && !is_true(data, "emoji"))
                    f.spawn(script::dispatch_mesh_event(engine, engine->running_scripts(), data));
            } else if (type == "node") {
                script::on_node_event(*engine, engine->running_scripts(), data);
            }
        }
        // A position that cannot be read falls through and is emitted like other notifications, as
        // is one that arrives when no position source was supplied.
        if (type == "selfPosition" && f.positions) {
            if (auto position = meshtastic::position_from_json(data)) {
                position::accept_radio_position(*f.positions, *position);
                return;
            }
        }
        if (auto app = f.app.lock()) app->emit("mesh", {{"type", type}, {"data", ordered}});
    };
}

}  // namespace zorvi::app
