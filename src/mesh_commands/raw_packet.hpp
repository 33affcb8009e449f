#pragma once

#include <asio.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "radio/radio.hpp"
#include "util/error.hpp"

namespace zorvi::mesh_commands {

// One hand-made packet as the packet tool sends it.
struct RawPacket {
    std::uint32_t to = 0;
    std::uint32_t channel = 0;
    std::int32_t port = 0;
    std::string payload;
    std::string encoding;
    bool want_ack = false;
    bool want_response = false;
    std::optional<std::uint32_t> hop_limit;
};

inline constexpr std::size_t raw_payload_limit = 233;
inline constexpr std::uint32_t raw_hop_cap = 7;
inline constexpr std::chrono::milliseconds raw_ack_timeout{60'000};

// The object form (keys in any order, unknown ones ignored) or the array of the eight values.
Result<RawPacket> read_raw_packet(const nlohmann::json& value);

// The payload's bytes by its encoding: "text", "hex" or "base64".
Result<std::vector<std::uint8_t>> decode_raw_payload(std::string_view payload, std::string_view encoding);

// Checks the packet without the radio, then sends it on the current session; the packet id.
asio::awaitable<Result<std::uint32_t>> send_raw_packet(const radio::Radio& radio, RawPacket packet,
                                                       std::chrono::milliseconds ack_timeout = raw_ack_timeout);

}  // namespace zorvi::mesh_commands
