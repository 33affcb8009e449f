/*
 * Turns a packet described in JSON into a mesh packet and sends it. Both JSON forms are first
 * brought into one table of eight pointers, which a single reader checks and copies into a
 * RawPacket. Sending then decodes the payload by its encoding, checks its size, and only after
 * that asks for the radio session. Malformed JSON values share one message, while payload errors
 * say what is wrong with the text.
 */
#include "mesh_commands/raw_packet.hpp"

#include <fmt/format.h>

#include <array>
#include <limits>

#include "radio/packet_id.hpp"
#include "util/base64.hpp"
#include "util/text.hpp"

namespace zorvi::mesh_commands {
namespace {

using nlohmann::json;

constexpr const char* bad_packet = "The packet needs to, channel, port, payload, encoding, wantAck and wantResponse";

// Unicode White_Space, as UTF-8.
constexpr std::array<std::string_view, 25> unicode_spaces = {
    "\t", "\n", "\v", "\f", "\r", " ", "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
    "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F",
    "\u3000",
};

// Returns the byte length of the white space at the front, or 0 when there is none. The length
// matters because these characters take one to three bytes: a plain space gives 1, U+00A0 gives 2,
// U+3000 gives 3.
std::size_t space_at(std::string_view text) {
    for (std::string_view space : unicode_spaces)
        if (text.starts_with(space)) return space.size();
    return 0;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Spaces and colons are dropped before anything else, so common dump styles work: "0x0A:ff"
// becomes "0x0Aff", then "0Aff", then the bytes 10 and 255. Empty text gives an empty payload.
Result<std::vector<std::uint8_t>> decode_hex(std::string_view payload) {
    std::string clean;
    for (std::size_t i = 0; i < payload.size();) {
        if (const auto n = space_at(payload.substr(i))) {
            i += n;
        } else {
            // Other bytes are kept, including those of a multi-byte character, so that the digit
            // check below refuses them instead of losing them silently.
            if (payload[i] != ':') clean += payload[i];
            ++i;
        }
    }
    std::string_view digits = clean;
    // Only one lower-case prefix at the very start is taken off; an "x" further on fails as a bad
    // digit.
    if (digits.starts_with("0x")) digits.remove_prefix(2);
    // Checked before the loop, which reads digits in pairs and would otherwise run past the end.
    if (digits.size() % 2 != 0) return fail("Hex needs two digits per byte");
    std::vector<std::uint8_t> out;
    out.reserve(digits.size() / 2);
    for (std::size_t i = 0; i < digits.size(); i += 2) {
        const int high = hex_digit(digits[i]), low = hex_digit(digits[i + 1]);
        if (high < 0 || low < 0) return fail("That isn't valid hex");
        out.push_back(static_cast<std::uint8_t>(high * 16 + low));
    }
    return out;
}

// Accepts whole numbers that fit T and leaves `out` alone otherwise. For a 32-bit unsigned T,
// 4294967295 passes, while 4294967296, -1 and 5.0 are refused. Both uses are 32 bits wide, so
// their limits fit the signed 64-bit comparison.
template <class T>
bool read_number(const json& v, T& out) {
    if (!v.is_number_integer()) return false;
    // Large unsigned values are compared unsigned, since reading them as a signed 64-bit number
    // could make them negative and let them past the upper limit.
    if (v.is_number_unsigned()) {
        const auto n = v.get<std::uint64_t>();
        if (n > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return false;
        out = static_cast<T>(n);
        return true;
    }
    const auto n = v.get<std::int64_t>();
    if (n < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
        n > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
        return false;
    out = static_cast<T>(n);
    return true;
}

// The eight values in the table's order; the hop limit may be missing or null.
Result<RawPacket> read_values(const std::array<const json*, 8>& v) {
    RawPacket p;
    // Only the first seven are required, and they must be non-null pointers before the checks
    // below follow them.
    for (std::size_t i = 0; i < 7; ++i)
        if (!v[i]) return fail(bad_packet);
    bool ok = read_number(*v[0], p.to) && read_number(*v[1], p.channel) && read_number(*v[2], p.port) &&
              v[3]->is_string() && v[4]->is_string() && v[5]->is_boolean() && v[6]->is_boolean();
    if (!ok) return fail(bad_packet);
    p.payload = v[3]->get<std::string>();
    p.encoding = v[4]->get<std::string>();
    p.want_ack = v[5]->get<bool>();
    p.want_response = v[6]->get<bool>();
    // A null pointer (not given) and a JSON null both leave the hop limit unset, and the radio's
    // own setting is then used when sending.
    if (v[7] && !v[7]->is_null()) {
        std::uint32_t hops = 0;
        if (!read_number(*v[7], hops)) return fail(bad_packet);
        p.hop_limit = hops;
    }
    return p;
}

}  // namespace

Result<RawPacket> read_raw_packet(const json& value) {
    // The order here is also the order of the array form and the order read_values expects, so all
    // three have to change together.
    static constexpr std::array<std::string_view, 8> keys = {"to",       "channel", "port",         "payload",
                                                             "encoding", "wantAck", "wantResponse", "hopLimit"};
    // Starts as null pointers, which is how a missing key or a seven-element array shows up. The
    // pointers lead into `value`, so they are good only while it lives.
    std::array<const json*, 8> values{};
    if (value.is_array()) {
        if (value.size() < 7 || value.size() > 8) return fail(bad_packet);
        for (std::size_t i = 0; i < value.size(); ++i) values[i] = &value[i];
        return read_values(values);
    }
    if (!value.is_object()) return fail(bad_packet);
    // A key the page gave twice was refused by the command layer before this reading.
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const auto it = value.find(keys[i]);
        if (it != value.end()) values[i] = &*it;
    }
    return read_values(values);
}

Result<std::vector<std::uint8_t>> decode_raw_payload(std::string_view payload, std::string_view encoding) {
    if (encoding == "hex") return decode_hex(payload);
    if (encoding == "base64") {
        // Only white space at the ends is removed; the rest goes to the decoder as it stands.
        auto bytes = base64_decode_padded(trim_unicode_space(payload));
        if (!bytes) return fail("That isn't valid base64");
        return std::move(*bytes);
    }
    if (encoding == "text") return std::vector<std::uint8_t>(payload.begin(), payload.end());
    return fail("Unknown encoding");
}

asio::awaitable<Result<std::uint32_t>> send_raw_packet(const radio::Radio& radio, RawPacket raw,
                                                       std::chrono::milliseconds ack_timeout) {
    if (raw.port == meshtastic::PortNum::ADMIN_APP)
        co_return fail("Admin packets can't be sent from here. Use Radio settings or the command line "
                       "(meshtastic --set \u2026).");
    auto payload = decode_raw_payload(raw.payload, raw.encoding);
    if (!payload) co_return fail(payload.error());
    // The limit counts decoded bytes, not typed characters: 466 hex digits make 233 bytes and
    // pass, 468 make 234 and fail.
    if (payload->size() > raw_payload_limit)
        co_return fail(
            fmt::format("Too long: {} bytes (at most {} fit in a packet)", payload->size(), raw_payload_limit));
    auto session = radio.session();
    if (!session) co_return fail(session.error());
    // A given limit is cut to the cap instead of refused, so 9 is sent as 7; 0 stays 0.
    const std::uint32_t hops =
        raw.hop_limit ? std::min(*raw.hop_limit, raw_hop_cap) : co_await (*session)->hop_limit();

    meshtastic::MeshPacket packet;
    packet.to = raw.to;
    packet.channel = raw.channel;
    packet.id = radio::new_packet_id();
    packet.hop_limit = hops;
    // Both start out equal, because receivers take the hops travelled from the difference between
    // them.
    packet.hop_start = hops;
    packet.want_ack = raw.want_ack;
    auto& data = packet.payload_variant.set_decoded();
    data.portnum = raw.port;
    data.payload = std::move(*payload);
    data.want_response = raw.want_response;
    // Copied now because the packet is moved away in the next statement.
    const std::uint32_t id = packet.id;
    if (auto sent = co_await (*session)->send_and_await_ack(std::move(packet), ack_timeout, raw.want_ack); !sent)
        co_return fail(sent.error());
    co_return id;
}

}  // namespace zorvi::mesh_commands
