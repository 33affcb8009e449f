#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

#include "mesh/mesh.hpp"
#include "util/error.hpp"

// Bodies of the front end's delivery and statistics commands.
namespace zorvi::page {

// {delivery, verdict} for one sent packet; null without an open history or a record.
Result<nlohmann::json> delivery(mesh::Mesh& mesh, std::uint32_t packet_id);

// Direct-message delivery per recipient over the last `days` (1 to 90) days, as a JSON array
// text of {node, tally, lastSent, days, hopsAway, snr, oneWay}.
Result<std::string> delivery_history(mesh::Mesh& mesh, std::uint32_t days);

// {since, total, encrypted, viaMqtt, byPort, perMinute}.
std::string packet_stats(mesh::Mesh& mesh);

// [{num, count, latest}], newest first.
Result<std::string> telemetry_nodes(mesh::Mesh& mesh);

}  // namespace zorvi::page
