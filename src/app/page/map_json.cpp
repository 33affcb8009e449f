/*
 * Converts the descriptions of map files into JSON values for the page, one object per map and in
 * the order of the list given. Bounds are the only nested part, and `degrees` guards each of their
 * four numbers.
 */
#include "app/page/map_json.hpp"

#include <cmath>

namespace zorvi::page {
namespace {

using nlohmann::ordered_json;

// JSON has no form for NaN or infinity, so such a bound is null while the other three keep their
// values.
ordered_json degrees(double value) { return std::isfinite(value) ? ordered_json(value) : ordered_json(nullptr); }

}  // namespace

ordered_json map_info_json(const maps::MapInfo& info) {
    ordered_json j = ordered_json::object();
    j["file"] = info.file;
    j["name"] = info.name;
    // Null for the whole object means that the map has no bounds at all, unlike an object with a
    // null side.
    if (info.bounds) {
        ordered_json b = ordered_json::object();
        b["west"] = degrees(info.bounds->west);
        b["south"] = degrees(info.bounds->south);
        b["east"] = degrees(info.bounds->east);
        b["north"] = degrees(info.bounds->north);
        j["bounds"] = std::move(b);
    } else {
        j["bounds"] = nullptr;
    }
    j["minZoom"] = info.min_zoom;
    j["maxZoom"] = info.max_zoom;
    j["format"] = info.format;
    j["bytes"] = info.bytes;
    j["attribution"] = info.attribution;
    return j;
}

ordered_json map_list_json(const std::vector<maps::MapInfo>& maps) {
    ordered_json list = ordered_json::array();
    for (const auto& info : maps) list.push_back(map_info_json(info));
    return list;
}

}  // namespace zorvi::page
