#include <cmath>
#include <limits>

#include "store/store.hpp"
#include "survey/surveys.hpp"

// Samples: what a heard packet becomes while a survey runs.
namespace zorvi::survey {
namespace {

using nlohmann::json;
using position::PositionSource;

// A fix counts while younger than this; the radio reports its position seldom.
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

// The first source that is on with a fresh fix, in the order usb, radio, computer.
std::optional<position::Fix> choose_fix(const position::Positions& positions, std::int64_t now) {
    const auto sources = positions.snapshot().sources;
    for (auto source : {PositionSource::usb, PositionSource::radio, PositionSource::computer}) {
        const auto& s = sources[static_cast<std::size_t>(source)];
        if (!s.on || !s.fix) continue;
        const std::int64_t limit = s.fix->source == PositionSource::radio ? radio_fix_fresh_ms : other_fix_fresh_ms;
        if (now - s.fix->time < limit) return s.fix;
    }
    return std::nullopt;
}

}  // namespace

double survey_distance_m(double lat1, double lon1, double lat2, double lon2) {
    constexpr double k = 0.017453292519943295;
    const double a = std::pow(std::sin((lat2 - lat1) * k * 0.5), 2);
    const double b = std::cos(lat1 * k) * std::cos(lat2 * k) * std::pow(std::sin((lon2 - lon1) * k * 0.5), 2);
    // Rounding can push a + b past 1 for antipodes.
    return 12'742'000.0 * std::asin(std::sqrt(std::min(1.0, a + b)));
}

nlohmann::ordered_json survey_sample_json(const store::SurveySample& s) { return store::to_json(s); }

void record_survey_sample(Surveys& surveys, const json& heard) {
    if (is_true(heard, "viaMqtt")) return;
    auto active = surveys.running();
    if (!active) return;
    const auto& mesh = surveys.mesh();
    auto history = mesh ? mesh->history() : nullptr;
    if (!history || history != active->store) {
        // Another radio's history, or none: this survey cannot go on.
        surveys.end_survey();
        return;
    }
    auto seq = unsigned32(heard, "seq");
    // A range test records only range-test packets.
    if (!seq && active->kind == SurveyKind::range_test) return;

    store::SurveySample sample;
    sample.from_node = unsigned32(heard, "from").value_or(0);
    const std::int64_t now = mesh->now_ms();
    const auto fix = surveys.positions() ? choose_fix(*surveys.positions(), now) : std::nullopt;
    if (fix) {
        sample.lat = fix->lat;
        sample.lon = fix->lon;
        sample.alt = fix->alt;
        sample.accuracy = fix->accuracy;
        sample.source = std::string(position::position_source_name(fix->source));
        // By the node's number: listing a history of thousands of nodes per packet would not keep up.
        if (auto node = active->store->node_position(sample.from_node); node && *node)
            sample.distance = survey_distance_m(fix->lat, fix->lon, (*node)->first, (*node)->second);
    }
    sample.time = now;
    sample.snr = number32(heard, "snr");
    sample.rssi = signed32(heard, "rssi");
    sample.hops = unsigned32(heard, "hops");
    sample.port = signed32(heard, "port");
    sample.seq = seq;
    // A lost sample is one point fewer on the map; the survey goes on.
    if (!active->store->insert_survey_sample(active->id, sample)) return;
    surveys.notify("surveySample", {{"survey", active->id}, {"sample", survey_sample_json(sample)}});
}

}  // namespace zorvi::survey
