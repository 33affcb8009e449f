/*
 * Turns bytes into unpadded URL-safe base64, and reads both that form and padded standard base64
 * back into bytes. The two readers share decode_symbols and differ in their lookup table and in
 * the padding that base64_decode_padded strips first. The tables are built at compile time from
 * the alphabets. A fault gives an empty optional, never partial output.
 */
#include "util/base64.hpp"

#include <array>

namespace zorvi {
namespace {

constexpr std::string_view url_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::string_view std_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> table_of(std::string_view alphabet) {
    std::array<std::int8_t, 256> t{};
    // -1 marks a byte outside the alphabet; 0 can't serve, being the value of "A".
    t.fill(-1);
    for (std::size_t i = 0; i < alphabet.size(); ++i)
        t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    return t;
}

constexpr auto url_table = table_of(url_alphabet);
constexpr auto std_table = table_of(std_alphabet);

// Unpadded symbols; a lone last symbol or set bits past the last byte fail.
std::optional<std::vector<std::uint8_t>> decode_symbols(std::string_view text,
                                                        const std::array<std::int8_t, 256>& table) {
    // A lone symbol carries 6 bits, too few for a byte.
    if (text.size() % 4 == 1) return std::nullopt;
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 4 * 3 + 2);
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        const auto v = table[static_cast<unsigned char>(c)];
        if (v < 0) return std::nullopt;
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        // For "TWE" (19, 22, 4), the first two symbols make 1238 in 12 bits: 1238 >> 4 gives 77
        // and leaves 6 in 4 bits. The third makes 388 in 10 bits: 388 >> 2 gives 97 and leaves 0.
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>(acc >> bits));
            acc &= (1u << bits) - 1;
        }
    }
    // Leftover bits must be zero so that each byte string has one spelling: "TWF" would give the
    // same two bytes as "TWE" but leaves 1, and is refused.
    if (acc != 0) return std::nullopt;
    return out;
}

}  // namespace

std::string base64url_encode(std::span<const std::uint8_t> bytes) {
    std::string out;
    // This is 4n/3 rounded up, so 1 byte needs 2 symbols and 2 bytes need 3.
    out.reserve((bytes.size() * 4 + 2) / 3);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        for (int shift = 18; shift >= 0; shift -= 6) out += url_alphabet[(n >> shift) & 63];
    }
    const std::size_t rest = bytes.size() - i;
    // Two symbols hold 12 bits, so the last 4 are zero, as decode_symbols demands.
    if (rest == 1) {
        const std::uint32_t n = bytes[i] << 16;
        out += url_alphabet[(n >> 18) & 63];
        out += url_alphabet[(n >> 12) & 63];
    } else if (rest == 2) {
        const std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8);
        out += url_alphabet[(n >> 18) & 63];
        out += url_alphabet[(n >> 12) & 63];
        out += url_alphabet[(n >> 6) & 63];
    }
    return out;
}

std::optional<std::vector<std::uint8_t>> base64url_decode(std::string_view text) {
    return decode_symbols(text, url_table);
}

std::optional<std::vector<std::uint8_t>> base64_decode_padded(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t pad = 0;
    while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
    // As the full length is a multiple of 4, the body's length modulo 4 matches the padding
    // removed. "T===" loses two signs and fails on the third.
    const auto body = text.substr(0, text.size() - pad);
    // "=" only at the end, and only as much as the last group needs.
    if (body.find('=') != std::string_view::npos) return std::nullopt;
    return decode_symbols(body, std_table);
}

}  // namespace zorvi
