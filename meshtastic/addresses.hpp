#pragma once

#include <cstdint>

namespace zorvi::meshtastic {

// The destination of a packet for every node on its channel.
inline constexpr std::uint32_t broadcast_address = 0xFFFFFFFF;

}  // namespace zorvi::meshtastic
