#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>

#include "mesh/mesh.hpp"
#include "meshtastic/codec.hpp"
#include "store/store.hpp"
#include "util/error.hpp"

namespace zorvi::mesh {

// One received store-and-forward packet: routers that answer enter the mesh's router table,
// their status answers are published as "storeForward", and replayed texts are stored as
// received messages. `me` is this radio's node number, 0 while unknown; `store` may be empty.
// Only storing a replayed message can fail.
Status handle_store_forward_packet(Mesh& mesh, const meshtastic::MeshPacket& packet,
                                   const meshtastic::StoreAndForward& message, std::uint32_t me,
                                   const std::shared_ptr<store::Store>& store);

// The routers heard so far, [{heard, node}], most recently heard first.
nlohmann::json store_forward_routers(const Mesh& mesh);

// The CLIENT_HISTORY request for the last `minutes`, its history member always present.
meshtastic::Bytes store_forward_history_request(std::uint32_t minutes);

}  // namespace zorvi::mesh
