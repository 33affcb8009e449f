#pragma once

// Sharing a waypoint with the mesh and withdrawing one.

#include <asio.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>

#include "mesh/mesh.hpp"
#include "radio/radio.hpp"
#include "util/error.hpp"

namespace zorvi::mesh_commands {

inline constexpr std::size_t waypoint_name_limit = 30;          // bytes of UTF-8
inline constexpr std::size_t waypoint_description_limit = 100;  // bytes of UTF-8
// An expiry one second after the epoch: gone everywhere, which is how a deletion travels.
inline constexpr std::uint32_t deleted_expire = 1;

// Checks the waypoint (JSON form), gives id 0 a new odd id, sends it on port 8 (broadcast when
// `to` is none), then stores it when a history is open and announces it. A stored waypoint locked
// to another node is refused before anything is sent. Returns the stored row's JSON.
asio::awaitable<Result<nlohmann::ordered_json>> waypoint_send(mesh::Mesh& mesh, const radio::Radio& radio,
                                                      std::uint32_t channel, std::optional<std::uint32_t> to,
                                                      const nlohmann::json& waypoint);

// Broadcasts the stored waypoint once more with expire 1 on its stored channel, then removes its
// row and announces {"id", "deleted": true}. The row stays when the send fails.
asio::awaitable<Status> waypoint_delete(mesh::Mesh& mesh, const radio::Radio& radio, std::uint32_t id);

}  // namespace zorvi::mesh_commands
