/*
 * Reads varints longer than one byte, steps over unwanted fields, and checks that text is
 * well-formed UTF-8. The two readers report failure through their status and on success leave the
 * shared Reader cursor just past what they consumed, so the next read starts there.
 */
#include "meshtastic/wire.hpp"

namespace zorvi::meshtastic::wire {

DecodeStatus read_varint_slow(Reader& r, std::uint64_t& out) {
    std::uint64_t v = 0;
    const std::uint8_t* p = r.pos;
    for (int i = 0; i < 10; ++i) {
        if (p >= r.end) return decode_failure(Kind::invalid_varint);
        const std::uint8_t b = *p++;
        // Nine bytes carry 63 bits, so the tenth has room for just one.
        if (i == 9 && b > 1) return decode_failure(Kind::invalid_varint);
        // The low group comes first: 0xAC 0x02 gives 0x2C + (2 << 7) = 300.
        v |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
        if (b < 0x80) {
            // The cursor and `out` change only on success.
            r.pos = p;
            out = v;
            return {};
        }
    }
    return decode_failure(Kind::invalid_varint);
}

DecodeStatus skip_field(WireType wt, std::uint32_t number, Reader& r, int depth) {
    // Each nested group lowers the budget by one, which bounds the recursion.
    if (depth <= 0) return decode_failure(Kind::recursion_limit);
    std::uint64_t len = 0;
    switch (wt) {
    case WireType::Varint: {
        std::uint64_t ignored;
        if (auto s = read_varint(r, ignored); !s) return s;
        break;
    }
    // Cases that set len leave their bytes to the shared check and step at the end; varints and
    // groups have already consumed theirs and keep 0.
    case WireType::ThirtyTwoBit: len = 4; break;
    case WireType::SixtyFourBit: len = 8; break;
    case WireType::LengthDelimited:
        if (auto s = read_varint(r, len); !s) return s;
        break;
    case WireType::StartGroup:
        for (;;) {
            std::uint32_t inner_number;
            WireType inner_type;
            if (auto s = read_key(r, inner_number, inner_type); !s) return s;
            if (inner_type == WireType::EndGroup) {
                if (inner_number != number) return decode_failure(Kind::unexpected_end_group);
                break;
            }
            if (auto s = skip_field(inner_type, inner_number, r, depth - 1); !s) return s;
        }
        break;
    case WireType::EndGroup: return decode_failure(Kind::unexpected_end_group);
    }
    if (len > r.remaining()) return decode_failure(Kind::buffer_underflow);
    r.pos += len;
    return {};
}

// Well-formed UTF-8 only: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_utf8(const std::uint8_t* p, std::size_t n) noexcept {
    const std::uint8_t* const end = p + n;
    while (p < end) {
        // Runs of ASCII, eight at a time.
        while (end - p >= 8) {
            std::uint64_t chunk;
            std::memcpy(&chunk, p, 8);
            // A set top bit marks a non-ASCII byte among the eight; the byte-wise code below takes
            // over.
            if (chunk & 0x8080808080808080ull) break;
            p += 8;
        }
        if (p >= end) break;
        const std::uint8_t b = *p;
        if (b < 0x80) {
            ++p;
            continue;
        }
        std::size_t extra;
        // Range of the second byte. After 0xE0 a lower one would be overlong, after 0xED a higher
        // one would be a surrogate, and after 0xF4 a higher one would pass U+10FFFF.
        std::uint8_t lo = 0x80, hi = 0xBF;
        if (b >= 0xC2 && b <= 0xDF) {
            extra = 1;
        } else if (b >= 0xE0 && b <= 0xEF) {
            extra = 2;
            if (b == 0xE0) lo = 0xA0;
            if (b == 0xED) hi = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            extra = 3;
            if (b == 0xF0) lo = 0x90;
            if (b == 0xF4) hi = 0x8F;
        } else {
            return false;
        }
        // The sequence takes extra + 1 bytes, so E2 82 at the very end (2 <= 2) fails before p[2]
        // is read.
        if (static_cast<std::size_t>(end - p) <= extra) return false;
        if (p[1] < lo || p[1] > hi) return false;
        for (std::size_t i = 2; i <= extra; ++i)
            if ((p[i] & 0xC0) != 0x80) return false;
        p += extra + 1;
    }
    return true;
}

}  // namespace zorvi::meshtastic::wire
