#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace zorvi::meshtastic {

namespace detail {
struct HardwareModelName {
    const char* name;  // nullptr where the schema names no board
    std::uint8_t length;
};
extern const HardwareModelName kHardwareModelNames[256];
extern const std::uint8_t kHardwareModelValid[256];
}  // namespace detail

// The number as a board model when the schema names it; every negative number and every number
// above 255 is unknown.
std::optional<std::int32_t> hardware_model_from_i32(std::int32_t value) noexcept;

// The schema name of a named board model; empty for a number the schema does not name (callers
// check with hardware_model_from_i32 first).
std::string_view hardware_model_name(std::int32_t value) noexcept;

}  // namespace zorvi::meshtastic
