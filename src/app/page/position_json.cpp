/*
 * Translates positions between the program and the page in both directions. Outgoing fixes and
 * source states become ordered JSON in which unknown values are null. An incoming fix is checked
 * member by member by `fix_from_json`, which stops at the first fault and returns its message, so
 * a caller never gets a partly filled fix.
 */
#include "app/page/position_json.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

namespace zorvi::page {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Takes plain doubles as well as optional ones, since a double converts to a filled optional; that
// is how `lat` and `lon` use it.
ordered_json number_or_null(std::optional<double> v) {
    if (!v || !std::isfinite(*v)) return nullptr;
    return *v;
}

ordered_json text_or_null(const std::optional<std::string>& v) { return v ? ordered_json(*v) : ordered_json(nullptr); }

// Makes an absent member and an explicit null the same for the caller. The pointer points into
// `object` and is valid only while that lives unchanged.
const json* optional_member(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

}  // namespace

ordered_json fix_json(const position::Fix& f) {
    ordered_json j;
    j["source"] = position::position_source_name(f.source);
    j["time"] = f.time;
    j["lat"] = number_or_null(f.lat);
    j["lon"] = number_or_null(f.lon);
    j["alt"] = number_or_null(f.alt);
    j["accuracy"] = number_or_null(f.accuracy);
    j["sats"] = f.sats ? ordered_json(*f.sats) : ordered_json(nullptr);
    j["kind"] = text_or_null(f.kind);
    return j;
}

// Each source carries its own fix and error side by side, so a source can report an error and
// still show a fix.
ordered_json position_status_json(const position::PositionStatus& status) {
    ordered_json sources = ordered_json::array();
    for (const auto& s : status.sources) {
        ordered_json one;
        one["source"] = position::position_source_name(s.source);
        one["on"] = s.on;
        one["fix"] = s.fix ? fix_json(*s.fix) : ordered_json(nullptr);
        one["error"] = text_or_null(s.error);
        one["detail"] = text_or_null(s.detail);
        sources.push_back(std::move(one));
    }
    ordered_json j;
    j["sources"] = std::move(sources);
    j["active"] = status.active;
    j["recording"] = status.recording;
    return j;
}

// Shape and type are checked, but not whether a coordinate lies in a sensible range: a latitude of
// 200 passes. Nulls that `fix_json` writes for optional members are read back as absent.
Result<position::Fix> fix_from_json(const json& v) {
    if (!v.is_object()) return fail("the fix must be an object");
    position::Fix fix;
    auto time = v.find("time");
    if (time == v.end() || !time->is_number_integer()) return fail("`time` must be an integer");
    // The library may hold a non-negative integer as unsigned 64-bit. Anything above
    // 9223372036854775807 would turn negative in the signed conversion below, so it is refused
    // first.
    if (time->is_number_unsigned() &&
        time->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return fail("`time` is out of range");
    fix.time = time->get<std::int64_t>();
    // The pairs hold pointers into `fix`, so one loop body checks and fills both required members.
    // Unlike the optional ones below, a null here is an error.
    for (auto [key, field] : {std::pair{"lat", &fix.lat}, std::pair{"lon", &fix.lon}}) {
        auto it = v.find(key);
        if (it == v.end() || !it->is_number()) return fail(fmt::format("`{}` must be a number", key));
        *field = it->get<double>();
    }
    auto source = v.find("source");
    if (source == v.end() || !source->is_string()) return fail("`source` must be a text");
    auto named = position::position_source_from_name(source->get<std::string>());
    if (!named) return fail(fmt::format("unknown source `{}`", source->get<std::string>()));
    fix.source = *named;
    // A skipped member leaves its field empty, while one of the wrong type fails the whole fix.
    for (auto [key, field] : {std::pair{"alt", &fix.alt}, std::pair{"accuracy", &fix.accuracy}}) {
        const json* m = optional_member(v, key);
        if (!m) continue;
        if (!m->is_number()) return fail(fmt::format("`{}` must be a number", key));
        *field = m->get<double>();
    }
    if (const json* sats = optional_member(v, "sats")) {
        // 12 passes; -1 fails as negative, 4294967296 as one more than 32 bits hold, and 4.0
        // because it is a floating-point number. The narrowing cast below relies on this check.
        if (!sats->is_number_integer() || (!sats->is_number_unsigned() && sats->get<std::int64_t>() < 0) ||
            sats->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max())
            return fail("`sats` must be an unsigned 32-bit integer");
        fix.sats = static_cast<std::uint32_t>(sats->get<std::uint64_t>());
    }
    if (const json* kind = optional_member(v, "kind")) {
        if (!kind->is_string()) return fail("`kind` must be a text");
        fix.kind = kind->get<std::string>();
    }
    return fix;
}

}  // namespace zorvi::page
