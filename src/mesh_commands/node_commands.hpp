#pragma once

// What the open history knows about other nodes, and acting on one node through the radio.

#include <asio.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string_view>

#include "mesh/mesh.hpp"
#include "meshtastic/codec.hpp"
#include "radio/radio.hpp"
#include "util/error.hpp"

namespace zorvi::mesh_commands {

inline constexpr std::uint32_t traceroutes_shown = 10;

// Each fails with the history sentence when no history is open, never with an empty answer.
Result<nlohmann::ordered_json> list_nodes(mesh::Mesh& mesh);
// Drops the node and its positions, telemetry and traceroutes from the history only: the radio
// keeps it, and it comes back once heard again.
Status forget_node(mesh::Mesh& mesh, std::uint32_t node);
// The newest stored traceroute records towards the node, newest first.
Result<nlohmann::ordered_json> traceroutes(mesh::Mesh& mesh, std::uint32_t node);
// The node's telemetry since `since` (Unix ms), thinned by the store, as [{time, data}] oldest first.
Result<nlohmann::ordered_json> telemetry(mesh::Mesh& mesh, std::uint32_t node, std::int64_t since);

// The admin payload of a node action ("favorite", "unfavorite", "ignore", "unignore", "remove",
// compared exactly), none for any other text.
std::optional<meshtastic::AdminMessage::PayloadVariant> node_action_payload(std::string_view action,
                                                                             std::uint32_t node);

// Tells the connected radio first; only then mirrors the change into the open history and
// announces it ("node" or "nodeRemoved"). Without a history the radio alone changes.
asio::awaitable<Status> node_action(mesh::Mesh& mesh, const radio::Radio& radio, std::uint32_t node,
                                    std::string_view action);

// Asks the node for its "position" or its device "telemetry" and returns once it answered and the
// mesh task, which records the answer like any received packet, has stored it.
asio::awaitable<Status> request_info(mesh::Mesh& mesh, const radio::Radio& radio, std::uint32_t node,
                                     std::string_view what);

// Traces the route to the node; the record, also stored and announced as "traceroute".
asio::awaitable<Result<nlohmann::ordered_json>> traceroute(mesh::Mesh& mesh, const radio::Radio& radio, std::uint32_t node);

}  // namespace zorvi::mesh_commands
