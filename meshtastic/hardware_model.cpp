/*
 * Checks a signed number against a 256-entry validity table, and the name lookup runs that check
 * first so its own index stays within the name table.
 */
#include "meshtastic/hardware_model.hpp"

namespace zorvi::meshtastic {

std::optional<std::int32_t> hardware_model_from_i32(std::int32_t value) noexcept {
    // A negative number wraps to a huge unsigned one, so one upper bound rejects both ends: -1
    // becomes 4294967295.
    const auto index = static_cast<std::uint32_t>(value);
    if (index > 255 || detail::kHardwareModelValid[index] == 0) return std::nullopt;
    return value;
}

std::string_view hardware_model_name(std::int32_t value) noexcept {
    if (!hardware_model_from_i32(value)) return {};
    const auto& entry = detail::kHardwareModelNames[static_cast<std::uint32_t>(value)];
    return {entry.name, entry.length};
}

}  // namespace zorvi::meshtastic
