#pragma once

#include <cstdint>
#include <string_view>

namespace zorvi::meshtastic {

// The destination of a packet for every node on its channel.
inline constexpr std::uint32_t broadcast_address = 0xFFFFFFFF;

// What channel and contact links start with, as the other Meshtastic apps write them.
inline constexpr std::string_view link_site = "https://meshtastic.org";

}  // namespace zorvi::meshtastic
