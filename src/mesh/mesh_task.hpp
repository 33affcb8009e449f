#pragma once

#include <asio.hpp>

#include <memory>

#include "link/queue.hpp"
#include "mesh/mesh.hpp"
#include "meshtastic/codec.hpp"
#include "radio/radio.hpp"

namespace zorvi::mesh {

// The mesh task of one session: records what the radio reports into its history and publishes
// "mesh" notifications, in queue order. It keeps only a weak hold on the session, so the session's
// end closes the queue; what is still queued is handled, then the task returns.
asio::awaitable<void> run_mesh_task(link::Receiver<meshtastic::FromRadio> queue, std::shared_ptr<Mesh> mesh,
                                    std::shared_ptr<radio::Session> session);

// The range-test sequence of a payload ("seq 42"), or none.
std::optional<std::uint32_t> range_test_sequence(std::span<const std::uint8_t> payload);

}  // namespace zorvi::mesh
