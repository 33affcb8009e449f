// Any frame from a radio, admin answer or settings file either fails to decode with an error, or
// decodes to a record whose encoding has the measured length and decodes again to the same bytes.
#include <cstddef>
#include <cstdint>

#include "round_trip.hpp"

namespace m = zorvi::meshtastic;

using zorvi::fuzz::check_round_trip;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> in(data, size);
    check_round_trip(in, [](auto b) { return m::from_radio_decode(b); }, [](const auto& r) { return m::from_radio_encode(r); },
          [](const auto& r) { return m::from_radio_encoded_len(r); });
    check_round_trip(in, [](auto b) { return m::admin_message_decode(b); },
          [](const auto& r) { return m::admin_message_encode(r); },
          [](const auto& r) { return m::admin_message_encoded_len(r); });
    check_round_trip(in, [](auto b) { return m::device_profile_decode(b); },
          [](const auto& r) { return m::device_profile_encode(r); },
          [](const auto& r) { return m::device_profile_encoded_len(r); });
    return 0;
}
