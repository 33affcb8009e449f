#pragma once

#include <asio.hpp>

#include <cstdint>
#include <string>

#include "mesh/mesh.hpp"
#include "meshtastic/codec.hpp"
#include "radio/radio.hpp"
#include "util/error.hpp"

namespace zorvi::mesh {

// Asks a node for one kind of telemetry ("environment", "air_quality", "local_stats", "power",
// anything else device metrics) and returns its answer. The answer also reaches the mesh task,
// which alone stores and publishes it.
asio::awaitable<Result<meshtastic::Telemetry>> request_telemetry(Mesh& mesh, radio::Session& session, std::string kind,
                                                                 std::uint32_t node, std::uint32_t channel);

// Asks a node for its position; the mesh task records the answer.
asio::awaitable<Status> request_position(Mesh& mesh, radio::Session& session, std::uint32_t node);

}  // namespace zorvi::mesh
