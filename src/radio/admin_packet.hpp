#pragma once

#include <cstdint>

#include "meshtastic/codec.hpp"

namespace zorvi::radio {

// A packet to `to` carrying `admin` on the admin port, asking for an answer when `want_response`.
meshtastic::MeshPacket admin_packet(std::uint32_t to, std::uint32_t id, const meshtastic::AdminMessage& admin,
                                    bool want_response);

}  // namespace zorvi::radio
