#pragma once

#include <asio.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "mesh/mesh.hpp"
#include "meshtastic/codec.hpp"
#include "radio/radio.hpp"
#include "util/error.hpp"

namespace zorvi::mesh {

// What one received packet means for the history and the front end: receipts, the sender's
// node row, telemetry, positions, text messages and reactions, and routing answers turned into
// delivery events. `me` is this radio's node number, 0 while unknown. Returns the first storage
// failure; what was stored or published before it stays.
Status handle_mesh_packet(Mesh& mesh, std::uint32_t me, const meshtastic::MeshPacket& packet);
asio::awaitable<Status> handle_mesh_packet(Mesh& mesh, radio::Session& session, const meshtastic::MeshPacket& packet);

// The node behind a relay byte: the one stored node ending in it (other than this radio), or
// among several the one heard directly; none otherwise.
std::optional<std::uint32_t> resolve_relay_node(store::Store& store, std::uint32_t me, std::uint32_t relay);

meshtastic::Bytes encode_position(const meshtastic::Position& position);
Result<meshtastic::Position> decode_position(std::span<const std::uint8_t> bytes);

nlohmann::json u32_array(const std::vector<std::uint32_t>& values);
// Quarter decibels to decibels; -128 (unknown) becomes null.
nlohmann::json snr_array(const std::vector<std::int32_t>& quarter_db);
nlohmann::json json_array(const std::vector<nlohmann::json>& values);

// hop_start - hop_limit, when hop_start is set and not below hop_limit.
std::optional<std::uint32_t> hops_of(const meshtastic::MeshPacket& packet);

}  // namespace zorvi::mesh
