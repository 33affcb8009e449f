#pragma once

#include <cstdint>

namespace zorvi::radio {

// A fresh packet id: odd, between 1 and 0x7FFFFFFF.
std::uint32_t new_packet_id();

}  // namespace zorvi::radio
