#pragma once

#include <cstdint>
#include <memory>

#include "mesh/mesh.hpp"
#include "meshtastic/codec.hpp"
#include "store/store.hpp"
#include "util/error.hpp"

namespace zorvi::mesh {

// The node a stored waypoint's JSON is locked to; 0 when it names none or no readable number.
std::uint32_t stored_waypoint_lock(const nlohmann::json& stored);

// Keeps the history's row of one received waypoint in step and publishes "waypoint": a version
// that has expired deletes the row, any other replaces it, and a stored waypoint locked to a node
// takes versions from that node only. Without a history (`store` empty) the waypoint is only
// published, without "updated". Returns the first storage or JSON failure.
Status handle_waypoint_packet(Mesh& mesh, std::uint32_t from, std::uint32_t channel,
                              const meshtastic::Waypoint& waypoint, const std::shared_ptr<store::Store>& store);

}  // namespace zorvi::mesh
