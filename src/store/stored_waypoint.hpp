#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace zorvi::store {

// The latest known version of one waypoint, one row of `waypoints`.
struct StoredWaypoint {
    std::uint32_t id = 0;
    std::uint32_t from_node = 0;  // the node that sent this version
    std::uint32_t channel = 0;
    nlohmann::json waypoint;  // the Waypoint JSON; null when the stored text is not JSON
    std::int64_t updated = 0;  // Unix ms when this computer wrote the row

    friend bool operator==(const StoredWaypoint&, const StoredWaypoint&) = default;
};

// {"id", "fromNode", "channel", "waypoint", "updated"}: as a value (members sorted, for mesh
// events) and as compact text in that order (for command replies).
nlohmann::ordered_json stored_waypoint_value(const StoredWaypoint& waypoint);
std::string serialize_stored_waypoint(const StoredWaypoint& waypoint);

}  // namespace zorvi::store
