#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "meshtastic/codec.hpp"
#include "util/error.hpp"

namespace zorvi::mesh {

// The command line's one line per received packet: "!0000001a → ^all ch 0 TEXT_MESSAGE_APP ...".
std::string format_packet_line(const meshtastic::MeshPacket& packet);

// A whole value keeps one decimal (7.0); others the shortest form that reads back the same.
std::string format_number(float value);

// True for the port numbers the schema names.
bool port_num_known(std::int32_t port);
// The schema name of a known port number; empty for others.
std::string_view port_name(std::int32_t port);
std::string i32_to_text(std::int32_t value);

// The payload bytes as text, invalid UTF-8 sequences replaced by U+FFFD.
std::string utf8_lossy(std::span<const std::uint8_t> bytes);

// Without Unicode white space at either end.
std::string_view trim_space(std::string_view text);

// An unsigned decimal: one optional "+", digits only. Fails with "cannot parse integer from empty
// string", "invalid digit found in string" or "number too large to fit in target type".
Result<std::uint32_t> parse_u32(std::string_view text);

}  // namespace zorvi::mesh
