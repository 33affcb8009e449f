// Any frame from a radio, admin answer or settings file either fails to decode with an error, or
// decodes to a record whose encoding has the measured length and decodes again to the same bytes.
#include <cstddef>
#include <cstdint>

#include "meshtastic/codec.hpp"

namespace m = zorvi::meshtastic;

template <class Decode, class Encode, class Len>
static void check(std::span<const std::uint8_t> in, Decode decode, Encode encode, Len len) {
    auto first = decode(in);
    if (!first) {
        if (first.error().text().empty()) __builtin_trap();
        return;
    }
    const m::Bytes once = encode(*first);
    if (once.size() != len(*first)) __builtin_trap();
    auto second = decode(once);
    if (!second) __builtin_trap();
    if (encode(*second) != once) __builtin_trap();
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> in(data, size);
    check(in, [](auto b) { return m::from_radio_decode(b); }, [](const auto& r) { return m::from_radio_encode(r); },
          [](const auto& r) { return m::from_radio_encoded_len(r); });
    check(in, [](auto b) { return m::admin_message_decode(b); },
          [](const auto& r) { return m::admin_message_encode(r); },
          [](const auto& r) { return m::admin_message_encoded_len(r); });
    check(in, [](auto b) { return m::device_profile_decode(b); },
          [](const auto& r) { return m::device_profile_encode(r); },
          [](const auto& r) { return m::device_profile_encoded_len(r); });
    return 0;
}
