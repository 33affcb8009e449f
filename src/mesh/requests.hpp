#pragma once

#include <asio.hpp>

#include <chrono>
#include <cstdint>
#include <string>

#include "mesh/mesh.hpp"
#include "meshtastic/codec.hpp"
#include "radio/radio.hpp"
#include "util/error.hpp"

namespace zorvi::mesh {

// Asks a node for one kind of telemetry ("environment", "air_quality", "local_stats", "power",
// anything else device metrics) and returns its answer. The answer also reaches the mesh task,
// which alone stores and publishes it; with `until_recorded` the call returns only once it has
// (or after `record_wait`, when the mesh task is that far behind).
asio::awaitable<Result<meshtastic::Telemetry>> request_telemetry(Mesh& mesh, radio::Session& session, std::string kind,
                                                                 std::uint32_t node, std::uint32_t channel,
                                                                 bool until_recorded = false);

// Asks a node for its position; the mesh task records the answer, waited for as above.
asio::awaitable<Status> request_position(Mesh& mesh, radio::Session& session, std::uint32_t node,
                                         bool until_recorded = false);

// The longest a request waits for the mesh task to record its answer.
inline constexpr std::chrono::seconds record_wait{10};

}  // namespace zorvi::mesh
