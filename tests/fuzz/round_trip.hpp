#pragma once

// Any input either fails to decode with an error, or decodes to a record whose encoding has the
// measured length and decodes again to the same bytes.
#include <cstdint>
#include <span>

#include "meshtastic/codec.hpp"

namespace zorvi::fuzz {

template <class Decode, class Encode, class Len>
void check_round_trip(std::span<const std::uint8_t> in, Decode decode, Encode encode, Len len) {
    auto first = decode(in);
    if (!first) {
        if (first.error().text().empty()) __builtin_trap();
        return;
    }
    const meshtastic::Bytes once = encode(*first);
    if (once.size() != len(*first)) __builtin_trap();
    auto second = decode(once);
    if (!second) __builtin_trap();
    if (encode(*second) != once) __builtin_trap();
}

}  // namespace zorvi::fuzz
