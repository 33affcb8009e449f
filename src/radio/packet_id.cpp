/*
 * Draws packet ids from one generator per thread, so callers need no lock.
 */
#include "radio/packet_id.hpp"

#include <random>

namespace zorvi::radio {

std::uint32_t new_packet_id() {
    thread_local std::mt19937 rng{std::random_device{}()};
    return (static_cast<std::uint32_t>(rng()) & 0x7FFFFFFEu) + 1;
}

}  // namespace zorvi::radio
