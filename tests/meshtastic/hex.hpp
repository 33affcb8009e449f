/*
 * Converts between byte buffers and hex text for the tests: one function parses a literal, the
 * other prints uppercase pairs parted by single spaces, so a literal parsed and printed again has
 * one normal form to compare.
 */
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "meshtastic/wire.hpp"

namespace zorvi::meshtastic::test {

// "0A 02 22 00" -> bytes; blanks are ignored.
inline Bytes hex(std::string_view text) {
    Bytes out;
    int hi = -1;
    for (char c : text) {
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else continue;
        if (hi < 0) {
            hi = v;
        } else {
            // The first digit is the high half: 2A gives 2 << 4 | 10 = 42.
            out.push_back(static_cast<std::uint8_t>(hi << 4 | v));
            hi = -1;
        }
    }
    return out;
}

inline std::string to_hex(const Bytes& bytes) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i) out += ' ';
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

}  // namespace zorvi::meshtastic::test
