#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "meshtastic/embedded_schema.hpp"
#include "meshtastic/json/rules.hpp"

namespace zorvi::meshtastic {
struct ModuleConfig;
}  // namespace zorvi::meshtastic

namespace zorvi::script {

// The setting look-ups read the schema that the codec already decoded and indexed once: its
// message and enum lists by full name, shared read-only by all threads.
using SettingSchema = meshtastic::EmbeddedSchema;

// The shared schema; the first call decodes it while concurrent callers wait.
const SettingSchema& setting_schema();

// The message types that setting paths start from.
inline constexpr std::string_view kLocalConfig = ".meshtastic.LocalConfig";
inline constexpr std::string_view kLocalModuleConfig = ".meshtastic.LocalModuleConfig";
inline constexpr std::string_view kChannelSettings = ".meshtastic.ChannelSettings";

// The two integer fields whose bits are named by an enum of the schema.
struct BitFlagField {
    std::string_view display_name;
    std::string_view enum_name;
};
inline constexpr std::array<BitFlagField, 2> kBitFlagFields{{
    {"network.enabled_protocols", ".meshtastic.Config.NetworkConfig.ProtocolFlags"},
    {"position.position_flags", ".meshtastic.Config.PositionConfig.PositionFlags"},
}};

// The field of LocalConfig named `section`, or else of LocalModuleConfig; nullptr for neither.
// `is_module` tells which one held it.
const meshtastic::FieldDescriptorProto* find_section(std::string_view section, bool& is_module);

// "section.field" for every field of the section's message, in schema order; empty for a section
// that the schema lacks or whose message is missing. `section` is compared exactly (snake_case).
std::vector<std::string> section_setting_paths(std::string_view section);

// A copy of the member named after the snake_case `section` in the first module configuration
// whose JSON form holds it; {} when none does. Configurations without a JSON form are skipped.
meshtastic::json::Value module_section_json(std::span<const meshtastic::ModuleConfig> configs,
                                            std::string_view section);

}  // namespace zorvi::script
