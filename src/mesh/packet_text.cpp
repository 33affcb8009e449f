/*
 * Text helpers for packets: names and numbers for display, the one-line packet summary, and the
 * trimming and number parsing that the send path applies to its input. format_packet_line builds
 * on the port, number and UTF-8 helpers. The functions keep no state.
 */
#include "mesh/packet_text.hpp"

#include <fmt/format.h>

#include <cmath>

#include "meshtastic/addresses.hpp"
#include "meshtastic/json.hpp"
#include "meshtastic/portnums.codec.hpp"
#include "util/utf8.hpp"

namespace zorvi::mesh {

// Keep these ranges in step with the schema's name table. A number refused here is shown as a bare
// number, counted under "PORT_n", and treated as port 0 by handle_mesh_packet, so its payload
// isn't interpreted.
bool port_num_known(std::int32_t port) {
    return (port >= 0 && port <= 13) || (port >= 32 && port <= 38) || (port >= 64 && port <= 79) || port == 112 ||
           port == 256 || port == 257 || port == 511;
}

std::string_view port_name(std::int32_t port) {
    if (!port_num_known(port)) return {};
    const auto& table = meshtastic::json_tables::kmeshtastic_PortNum;
    if (const auto* name = table.name_of(port)) return *name;
    return {};
}

std::string i32_to_text(std::int32_t value) { return fmt::format("{}", value); }

std::string format_number(float value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    if (std::trunc(value) == value) return fmt::format("{:.1f}", value);
    return fmt::format("{}", value);
}

std::string utf8_lossy(std::span<const std::uint8_t> b) {
    std::string out;
    // Only a first guess: an invalid byte can turn into U+FFFD, which takes three bytes, and then
    // the string grows.
    out.reserve(b.size());
    for (char32_t c : decode_utf8_lossy(b)) append_utf8(out, c);
    return out;
}

std::string format_packet_line(const meshtastic::MeshPacket& p) {
    std::string line = fmt::format("!{:08x} → ", p.from);
    line += p.to == meshtastic::broadcast_address ? std::string("^all") : fmt::format("!{:08x}", p.to);
    line += fmt::format(" ch {}", p.channel);
    if (const auto* data = p.payload_variant.decoded()) {
        line += ' ';
        line += port_num_known(data->portnum) ? std::string(port_name(data->portnum)) : i32_to_text(data->portnum);
        if (data->portnum == meshtastic::PortNum::TEXT_MESSAGE_APP || data->portnum == meshtastic::PortNum::RANGE_TEST_APP) {
            line += " \"" + utf8_lossy(data->payload) + "\"";
        } else {
            line += fmt::format(" ({} bytes)", data->payload.size());
        }
    } else {
        line += " encrypted";
    }
    if (p.rx_snr != 0) line += " snr " + format_number(p.rx_snr);
    if (p.rx_rssi && *p.rx_rssi != 0) line += fmt::format(" rssi {}", *p.rx_rssi);
    // The subtraction is unsigned, hence the test: 3 and 1 give "hops 2", while a start below the
    // limit prints 0 where hops_of returns none.
    if (p.hop_start != 0) line += fmt::format(" hops {}", p.hop_start >= p.hop_limit ? p.hop_start - p.hop_limit : 0);
    return line;
}

namespace {

// The length of the white-space character at the start of `s`, 0 when there is none.
std::size_t space_at_start(std::string_view s) {
    // char may be signed, and then a byte such as 0xC2 would be negative and never equal the
    // constants below.
    auto u = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    if (s.empty()) return 0;
    if (u(0) == ' ' || (u(0) >= 0x09 && u(0) <= 0x0D)) return 1;
    if (s.size() >= 2 && u(0) == 0xC2 && (u(1) == 0x85 || u(1) == 0xA0)) return 2;
    if (s.size() >= 3) {
        const unsigned a = u(0), b = u(1), c = u(2);
        if (a == 0xE1 && b == 0x9A && c == 0x80) return 3;                // U+1680
        // In valid UTF-8 this covers U+2000 to U+200A, U+2028, U+2029 and U+202F.
        if (a == 0xE2 && b == 0x80 && (c <= 0x8A || c == 0xA8 || c == 0xA9 || c == 0xAF)) return 3;
        if (a == 0xE2 && b == 0x81 && c == 0x9F) return 3;                // U+205F
        if (a == 0xE3 && b == 0x80 && c == 0x80) return 3;                // U+3000
    }
    return 0;
}

// Tries the last one, two and three bytes, and accepts a suffix only if one white-space character
// fills it exactly. In "a b" the last two bytes start with a space, but its length is 1, not 2, so
// nothing is cut.
std::size_t space_at_end(std::string_view s) {
    for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len)
        if (space_at_start(s.substr(s.size() - len)) == len) return len;
    return 0;
}

}  // namespace

// The result points into the caller's buffer, which must outlive it; send_text copies it for that
// reason. Text of white space alone becomes empty.
std::string_view trim_space(std::string_view text) {
    while (auto n = space_at_start(text)) text.remove_prefix(n);
    while (auto n = space_at_end(text)) text.remove_suffix(n);
    return text;
}

Result<std::uint32_t> parse_u32(std::string_view text) {
    if (text.empty()) return fail("cannot parse integer from empty string");
    if (text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return fail("invalid digit found in string");
    std::uint64_t value = 0;
    bool overflow = false;
    for (char c : text) {
        if (c < '0' || c > '9') return fail("invalid digit found in string");
        value = value * 10 + static_cast<unsigned>(c - '0');
        // Clamping keeps the 64-bit value from wrapping on long input, while the loop goes on so
        // that a later bad character is still reported as an invalid digit. 4294967295 passes,
        // 4294967296 sets the flag, and 4294967296x fails for its "x".
        if (value > 0xFFFFFFFFu) {
            overflow = true;
            value = 0xFFFFFFFFu;
        }
    }
    if (overflow) return fail("number too large to fit in target type");
    return static_cast<std::uint32_t>(value);
}

}  // namespace zorvi::mesh
