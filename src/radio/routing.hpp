#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zorvi::radio {

// True for the Routing error codes that mean the packet failed (1-9 and 32-39); every other code,
// NONE above all, is an acknowledgement.
constexpr bool is_routing_failure(std::uint32_t code) {
    return code < 40 && ((0xff000003feULL >> code) & 1) != 0;
}

// The schema name of a Routing error code; empty for a number it does not name.
std::string routing_error_name(std::uint32_t code);

// The code of a Routing error name, none for a name the schema does not give.
std::optional<std::uint32_t> routing_error_code(std::string_view name);

// A few lower-case words for a Routing error code, for lists of reasons ("timed out on the way").
std::string routing_error_words(std::uint32_t code);

// The sentence a user is shown for a Routing error code.
std::string routing_error_text(std::uint32_t code);

// The failure of an acknowledgement wait that ran out after the packet was queued.
std::string no_acknowledgement_text(std::chrono::milliseconds timeout);

}  // namespace zorvi::radio
