#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "util/error.hpp"

namespace zorvi::script {

// A node reference typed by a user: "^all", "!" or "0x" and hexadecimal digits, a decimal
// number, or else exactly eight hexadecimal digits; white space around it is ignored. Fails with
// "{} isn't a node ID (like !a3f2c19e)".
Result<std::uint32_t> parse_node_id(std::string_view text);

// An unsigned decimal number with an optional leading "+", within `max`; none otherwise.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max);

}  // namespace zorvi::script
