/*
 * Converts bytes to padded base64 text and back. Decoding is one strict pass over the text with a
 * reverse lookup table, stopping at the first failure and recording its kind, offset and byte. The
 * public decoder uses that byte to decide whether a second pass with the URL-safe table is worth
 * making, and words the error only after the last pass.
 */
#include "meshtastic/json/base64.hpp"

#include <array>

#include <fmt/format.h>

namespace zorvi::meshtastic::json {
namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlSafe[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::uint8_t kInvalid = 0xFF;

// Inverts an alphabet: the entry of "A" is 0 and that of "B" is 1, while bytes outside the
// alphabet, "=" included, keep 0xFF, which no 6-bit value can equal.
constexpr std::array<std::uint8_t, 256> table(const char* alphabet) {
    std::array<std::uint8_t, 256> t{};
    for (auto& e : t) e = kInvalid;
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
    return t;
}

constexpr auto kStandardTable = table(kStandard);
constexpr auto kUrlSafeTable = table(kUrlSafe);

// What `offset` means depends on `kind`: a position for the symbol kinds, the reported length for
// `length`, and nothing for `padding`.
struct Failure {
    enum Kind { none, symbol, length, last_symbol, padding } kind = none;
    std::size_t offset = 0;
    std::uint8_t byte = 0;
};

// On failure `out` may hold the bytes of the quads decoded so far, so a caller must discard it.
Failure decode(std::string_view in, const std::array<std::uint8_t, 256>& t, std::vector<std::uint8_t>& out) {
    const std::size_t len = in.size();
    const std::size_t rem = len % 4;
    auto at = [&](std::size_t i) { return static_cast<std::uint8_t>(in[i]); };
    // A trailing stray symbol is reported before anything else is decoded.
    if (rem == 1 && at(len - 1) != '=' && t[at(len - 1)] == kInvalid)
        return {Failure::symbol, len - 1, at(len - 1)};
    // Every complete quad but the last, which may hold padding.
    std::size_t body = len - rem;
    // With a length divisible by 4 the last quad is held back for the tail loop, the one place
    // that accepts "=". Otherwise the tail is the 1 to 3 symbols left over.
    if (rem == 0 && body >= 4) body -= 4;
    out.clear();
    out.reserve(len / 4 * 3 + 3);
    for (std::size_t i = 0; i < body; i += 4) {
        std::uint32_t n = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const std::uint8_t m = t[at(i + k)];
            if (m == kInvalid) return {Failure::symbol, i + k, at(i + k)};
            n = (n << 6) | m;
        }
        out.push_back(static_cast<std::uint8_t>(n >> 16));
        out.push_back(static_cast<std::uint8_t>(n >> 8));
        out.push_back(static_cast<std::uint8_t>(n));
    }
    std::uint8_t morsels[4] = {};
    std::size_t count = 0, pads = 0, first_pad = 0;
    std::uint8_t last = 0;
    for (std::size_t i = body; i < len; ++i) {
        const std::uint8_t b = at(i);
        const std::size_t k = i - body;
        if (b == '=') {
            // One byte needs two symbols, so "=" in either of the first two places is a bad
            // symbol, not padding.
            if (k < 2) return {Failure::symbol, i, b};
            if (pads == 0) first_pad = i;
            ++pads;
            continue;
        }
        // A symbol after padding is blamed on the first "=": "QQ=A" reports offset 2, not 3.
        if (pads > 0) return {Failure::symbol, first_pad, '='};
        const std::uint8_t m = t[b];
        if (m == kInvalid) return {Failure::symbol, i, b};
        last = b;
        morsels[count++] = m;
    }
    // Only a lone leftover symbol gets here, as in "QUJDR", which reports length 5. Empty input
    // passes and yields no bytes.
    if (len > 0 && count < 2) return {Failure::length, body + count, 0};
    // Padding is optional but must complete the quad: "QQ" and "QQ==" pass, "QQ=" fails.
    if (pads > 0 && (pads + count) % 4 != 0) return {Failure::padding, 0, 0};
    const std::size_t bytes = count * 6 / 8;
    const std::uint32_t n = (std::uint32_t{morsels[0]} << 26) | (std::uint32_t{morsels[1]} << 20) |
                            (std::uint32_t{morsels[2]} << 14) | (std::uint32_t{morsels[3]} << 8);
    // The mask covers the bits below the last whole byte, which must be zero so that each byte
    // sequence has one spelling per alphabet, padding aside. "QQ" gives 0x41000000, the byte 0x41
    // and nothing left over; "QR" gives 0x41100000 and fails on "R".
    const std::uint32_t mask = bytes == 0 ? ~0u : ~0u >> (bytes * 8);
    if ((n & mask) != 0) return {Failure::last_symbol, body + count - 1, last};
    for (std::size_t k = 0; k < bytes; ++k) out.push_back(static_cast<std::uint8_t>(n >> (24 - 8 * k)));
    return {};
}

std::string sentence(const Failure& f) {
    switch (f.kind) {
    case Failure::symbol: return fmt::format("Invalid symbol {}, offset {}.", f.byte, f.offset);
    case Failure::length: return fmt::format("Invalid input length: {}", f.offset);
    case Failure::last_symbol: return fmt::format("Invalid last symbol {}, offset {}.", f.byte, f.offset);
    case Failure::padding: return "Invalid padding";
    case Failure::none: break;
    }
    return {};
}

}  // namespace

void append_base64(std::string& out, const std::uint8_t* d, std::size_t n) {
    const std::size_t start = out.size();
    // Every started group of 3 bytes takes 4 characters, so 4 bytes take 8. The write pointer is
    // taken after the resize, which may move the buffer.
    out.resize(start + (n + 2) / 3 * 4);
    char* p = out.data() + start;
    std::size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        const std::uint32_t v = (std::uint32_t{d[i]} << 16) | (std::uint32_t{d[i + 1]} << 8) | d[i + 2];
        *p++ = kStandard[v >> 18];
        *p++ = kStandard[(v >> 12) & 63];
        *p++ = kStandard[(v >> 6) & 63];
        *p++ = kStandard[v & 63];
    }
    if (n - i == 1) {
        const std::uint32_t v = std::uint32_t{d[i]} << 16;
        *p++ = kStandard[v >> 18];
        *p++ = kStandard[(v >> 12) & 63];
        *p++ = '=';
        *p++ = '=';
    } else if (n - i == 2) {
        const std::uint32_t v = (std::uint32_t{d[i]} << 16) | (std::uint32_t{d[i + 1]} << 8);
        *p++ = kStandard[v >> 18];
        *p++ = kStandard[(v >> 12) & 63];
        *p++ = kStandard[(v >> 6) & 63];
        *p++ = '=';
    }
}

std::string base64(const std::vector<std::uint8_t>& data) {
    std::string s;
    append_base64(s, data.data(), data.size());
    return s;
}

std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text, std::string& error) {
    std::vector<std::uint8_t> out;
    Failure f = decode(text, kStandardTable, out);
    // The second pass starts from the beginning and its failure replaces the first: "a-b/" stops
    // at "-" in the standard table, then is reported for "/" at offset 3.
    if (f.kind == Failure::symbol && (f.byte == '-' || f.byte == '_')) f = decode(text, kUrlSafeTable, out);
    if (f.kind != Failure::none) {
        error = sentence(f);
        return std::nullopt;
    }
    return out;
}

}  // namespace zorvi::meshtastic::json
