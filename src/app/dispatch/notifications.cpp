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
using position::PositionSource;

// One hour: a node heard again after longer than this appears once more.
constexpr std::int64_t appears_again_after_ms = 3'600'000;
// A fix counts for a sample while younger than this; the radio reports its position seldom.
constexpr std::int64_t radio_fix_fresh_ms = 360'000;
constexpr std::int64_t other_fix_fresh_ms = 120'000;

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

std::optional<std::int32_t> signed32(const json& data, const char* key) {
    const json* v = member(data, key);
    if (!v) return std::nullopt;
    if (v->is_number_unsigned()) return static_cast<std::int32_t>(v->get<std::uint64_t>());
    if (v->is_number_integer()) return static_cast<std::int32_t>(v->get<std::int64_t>());
    return std::nullopt;
}

std::optional<float> number32(const json& data, const char* key) {
    const json* v = member(data, key);
    if (!v || !v->is_number()) return std::nullopt;
    return v->get<float>();
}

// The freshest source that counts, in the order usb, radio, computer.
std::optional<position::Fix> choose_fix(const Positions& positions, std::int64_t now) {
    const auto sources = positions.snapshot().sources;
    for (auto source : {PositionSource::usb, PositionSource::radio, PositionSource::computer}) {
        const auto& s = sources[static_cast<std::size_t>(source)];
        if (!s.on || !s.fix) continue;
        const std::int64_t limit = source == PositionSource::radio ? radio_fix_fresh_ms : other_fix_fresh_ms;
        if (now - s.fix->time < limit) return s.fix;
    }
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

placeholder::Notifier event_notifier(std::weak_ptr<shell::App> app, std::string event) {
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

double survey_distance_m(double lat1, double lon1, double lat2, double lon2) {
    constexpr double diameter_m = 12'742'000.0;
    constexpr double rad = 3.14159265358979323846 / 180.0;
    const double dlat = (lat2 - lat1) * rad;
    const double dlon = (lon2 - lon1) * rad;
    const double a = std::sin(dlat / 2) * std::sin(dlat / 2) +
                     std::cos(lat1 * rad) * std::cos(lat2 * rad) * std::sin(dlon / 2) * std::sin(dlon / 2);
    return diameter_m * std::asin(std::sqrt(std::min(1.0, a)));
}

void record_survey_sample(Surveys& surveys, Positions& positions, Mesh& mesh, const json& heard) {
    if (is_true(heard, "viaMqtt")) return;
    auto active = surveys.active();
    if (!active) return;
    auto history = mesh.history();
    auto target = active->store.lock();
    if (!history || history != target) {
        // Another radio's history, or none: this survey cannot go on.
        surveys.end_survey();
        return;
    }
    auto seq = unsigned32(heard, "seq");
    if (!seq && active->kind == placeholder::SurveyKind::range_test) return;

    const std::int64_t now = mesh.now_ms();
    const auto fix = choose_fix(positions, now);
    store::SurveySample sample;
    sample.time = now;
    sample.from_node = unsigned32(heard, "from").value_or(0);
    sample.snr = number32(heard, "snr");
    sample.rssi = signed32(heard, "rssi");
    sample.hops = unsigned32(heard, "hops");
    sample.port = signed32(heard, "port");
    sample.seq = seq;
    if (fix) {
        sample.lat = fix->lat;
        sample.lon = fix->lon;
        sample.alt = fix->alt;
        sample.accuracy = fix->accuracy;
        sample.source = std::string(position::position_source_name(fix->source));
        // By the node's number: listing a history of thousands of nodes per packet would not keep up.
        if (auto node = history->node_position(sample.from_node); node && *node)
            sample.distance = survey_distance_m(fix->lat, fix->lon, (*node)->first, (*node)->second);
    }
    // A lost sample is one point fewer on the map; the survey goes on.
    if (!history->insert_survey_sample(active->id, sample)) return;
    surveys.notify("surveySample", {{"survey", active->id}, {"sample", json(store::to_json(sample))}});
}

mesh::NotificationSink mesh_notifications(MeshForwarding f) {
    return [f = std::move(f)](std::string_view type, const json& data) {
        if (type == "heard") {
            auto surveys = f.surveys->get();
            auto app = f.app.lock();
            auto mesh = app ? app->state().get<Mesh>() : nullptr;
            if (surveys && f.positions && mesh) record_survey_sample(*surveys, *f.positions, *mesh, data);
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
