#pragma once

#include <asio.hpp>

#include <cstdint>

#include "radio/radio.hpp"
#include "util/error.hpp"

namespace zorvi::mesh_commands {

// Asks `router` for the messages of the last `minutes` on `channel`. Returns once the request is
// queued: the router's answer arrives later as a received packet.
asio::awaitable<Status> store_forward_request(const radio::Radio& radio, std::uint32_t router, std::uint32_t channel,
                                              std::uint32_t minutes);

}  // namespace zorvi::mesh_commands
