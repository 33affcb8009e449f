// The outgoing side: ToRadio and the MeshPacket inside it.
#include <cstddef>
#include <cstdint>

#include "round_trip.hpp"

namespace m = zorvi::meshtastic;

using zorvi::fuzz::check_round_trip;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> in(data, size);
    check_round_trip(in, [](auto b) { return m::to_radio_decode(b); }, [](const auto& r) { return m::to_radio_encode(r); },
          [](const auto& r) { return m::to_radio_encoded_len(r); });
    // The same input is taken again as a bare MeshPacket, so the inner message's decoder and
    // encoder meet raw bytes directly, not only those that a valid ToRadio happens to carry inside
    // it.
    check_round_trip(in, [](auto b) { return m::mesh_packet_decode(b); }, [](const auto& r) { return m::mesh_packet_encode(r); },
          [](const auto& r) { return m::mesh_packet_encoded_len(r); });
    return 0;
}
