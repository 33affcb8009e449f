#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "meshtastic/embedded_schema.hpp"
#include "meshtastic/json/rules.hpp"

namespace zorvi::meshtastic {
struct Config;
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
// The same over the device configurations.
meshtastic::json::Value config_section_json(std::span<const meshtastic::Config> configs, std::string_view section);

// The value a member of a section takes when proto3 JSON leaves it out, as a --set line writes
// it; none for a group of settings or a name the section lacks.
std::optional<meshtastic::json::Value> default_member(std::string_view section, std::string_view member);

}  // namespace zorvi::script
