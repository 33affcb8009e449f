#include "app/dispatch/notifications.hpp"

#include <asio.hpp>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include "app/page/position_json.hpp"
#include "meshtastic/node.json.hpp"
#include "position/radio_position.hpp"
#include "runtime/runtime.hpp"
#include "store/store.hpp"

namespace zorvi::app {
namespace {

using nlohmann::json;

// One hour: a node heard again after longer than this appears once more.
constexpr std::int64_t appears_again_after_ms = 3'600'000;

const json* member(const json& data, const char* key) {
    if (!data.is_object()) return nullptr;
    auto it = data.find(key);
    return it == data.end() ? nullptr : &*it;
}

bool is_true(const json& data, const char* key) {
    const json* v = member(data, key);
    return v && v->is_boolean() && v->get<bool>();
}

// A JSON integer (not fractional) as 64 bits; an unsigned one beyond the signed range is none.
std::optional<std::int64_t> integer(const json& data, const char* key) {
    const json* v = member(data, key);
    if (!v) return std::nullopt;
    if (v->is_number_unsigned()) {
        auto u = v->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (v->is_number_integer()) return v->get<std::int64_t>();
    return std::nullopt;
}

// A non-negative integer kept as its low 32 bits.
std::optional<std::uint32_t> unsigned32(const json& data, const char* key) {
    const json* v = member(data, key);
    if (!v) return std::nullopt;
    if (v->is_number_unsigned()) return static_cast<std::uint32_t>(v->get<std::uint64_t>());
    if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint32_t>(v->get<std::int64_t>());
    return std::nullopt;
}



void detect_node_appears(Engine& engine, const placeholder::RunningScripts& scripts, const json& data) {
    const std::uint32_t num = unsigned32(data, "num").value_or(0);
    const std::int64_t last_heard = integer(data, "lastHeard").value_or(0);
    const std::int64_t first_seen = integer(data, "firstSeen").value_or(0);
    const auto previous = engine.note_node_heard(num, last_heard);
    const bool is_new = !previous;
    const bool appears = is_new ? first_seen >= engine.start_time() : last_heard - *previous > appears_again_after_ms;
    if (!appears) return;

    const json* info = member(data, "info");
    if (info && !info->is_object()) info = nullptr;
    const json vars = placeholder::node_event_vars(num, info);
    using Kind = placeholder::Trigger::Kind;
    for (const auto& [id, script] : scripts) {
        for (std::size_t i = 0; i < script.handlers.size(); ++i) {
            const auto& trigger = script.handlers[i];
            const bool fires = (trigger.kind == Kind::new_node && is_new) ||
                               (trigger.kind == Kind::node_appears && trigger.node &&
                                placeholder::node_selector_matches(*trigger.node, num, info));
            if (fires) engine.fire_handler(id, i, vars);
        }
    }
}

}  // namespace

survey::Notifier event_notifier(std::weak_ptr<shell::App> app, std::string event) {
    return [app = std::move(app), event = std::move(event)](std::string_view kind, const json& data) {
        if (auto handle = app.lock()) handle->emit(event, {{"type", kind}, {"data", data}});
    };
}

Positions::StatusNotifier position_notifier(std::weak_ptr<shell::App> app) {
    return [app = std::move(app)](const position::PositionStatus& status) {
        // As text, so the members keep their order.
        if (auto handle = app.lock()) handle->emit_text("position", page::position_status_json(status).dump());
    };
}

Spawner scheduler_spawner() {
    return [](std::function<void()> work) { asio::post(runtime::scheduler(), std::move(work)); };
}

mesh::NotificationSink mesh_notifications(MeshForwarding f) {
    return [f = std::move(f)](std::string_view type, const json& data) {
        if (type == "heard") {
            if (auto surveys = f.surveys->get()) survey::record_survey_sample(*surveys, data);
            return;
        }
        if (auto engine = f.engine->get()) {
            if (type == "message") {
                // Own messages and reactions never start a script.
                if (!is_true(data, "outgoing") && !is_true(data, "emoji")) {
                    f.spawn([engine, scripts = engine->running_scripts(), data] {
                        placeholder::dispatch_mesh_event(*engine, scripts, data);
                    });
                }
            } else if (type == "node") {
                detect_node_appears(*engine, engine->running_scripts(), data);
            }
        }
        if (type == "selfPosition" && f.positions) {
            if (auto position = meshtastic::position_from_json(data)) {
                position::accept_radio_position(*f.positions, *position);
                return;
            }
        }
        if (auto app = f.app.lock()) app->emit("mesh", {{"type", type}, {"data", data}});
    };
}

}  // namespace zorvi::app
