/*
 * Turns typed node references and decimal numbers into integers. parse_node_id chooses a base from
 * the prefix, and parse_digits checks characters and range for both public functions.
 */
#include "script/exec/node_id.hpp"

#include <fmt/format.h>

#include <limits>
#include <optional>

#include "util/text.hpp"

namespace zorvi::script {

namespace {

// The length in bytes of the UTF-8 sequence led by `b`; 1 for a stray byte.
std::size_t sequence_length(unsigned char b) {
    if (b >= 0xF0 && b < 0xF8) return 4;
    if (b >= 0xE0) return 3;
    if (b >= 0xC0) return 2;
    return 1;
}

// Steps from lead byte to lead byte. A sequence cut short at the end still counts as one, since
// the loop merely ends.
std::u32string_view::size_type count_code_points(std::string_view s) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size(); i += sequence_length(static_cast<unsigned char>(s[i]))) ++n;
    return n;
}

std::optional<std::uint64_t> parse_digits(std::string_view text, unsigned base, std::uint64_t max) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    // Catches empty text and a lone "+".
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        unsigned digit;
        if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
        else if (base == 16 && c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
        else if (base == 16 && c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
        else return std::nullopt;
        // Tested before multiplying, so the value cannot pass max. For 4294967295 in base 10,
        // 429496729 may take a 5 but not a 6.
        if (value > (max - digit) / base) return std::nullopt;
        value = value * base + digit;
    }
    return value;
}

}  // namespace

std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max) {
    return parse_digits(text, 10, max);
}

Result<std::uint32_t> parse_node_id(std::string_view text) {
    constexpr std::uint64_t max = std::numeric_limits<std::uint32_t>::max();
    auto trimmed = trim_unicode_space(text);
    std::optional<std::uint64_t> value;
    if (trimmed == "^all") value = max;
    else if (trimmed.starts_with("!")) value = parse_digits(trimmed.substr(1), 16, max);
    else if (trimmed.starts_with("0x")) value = parse_digits(trimmed.substr(2), 16, max);
    else {
        value = parse_digits(trimmed, 10, max);
        // Decimal wins: "12345678" is read as decimal, while "a3f2c19e" fails there and is read as
        // hexadecimal.
        if (!value && count_code_points(trimmed) == 8) value = parse_digits(trimmed, 16, max);
    }
    if (!value) return fail(fmt::format("{} isn't a node ID (like !a3f2c19e)", trimmed));
    return static_cast<std::uint32_t>(*value);
}

}  // namespace zorvi::script
