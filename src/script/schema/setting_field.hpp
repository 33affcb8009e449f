#pragma once

#include <optional>
#include <string>
#include <vector>

#include "script/schema/field_kind.hpp"

namespace zorvi::script {

enum class SettingScope {
    Config,   // a section of LocalConfig
    Module,   // a section of LocalModuleConfig
    Channel,  // a field of ChannelSettings
};

// A schema field reached by a dotted setting name.
struct SettingField {
    FieldKind kind;                    // of the last field of the path
    std::string section;               // first part in snake_case, or "channel"
    std::vector<std::string> path;     // the remaining parts (all parts for a channel)
    std::optional<EnumValues> flags;   // the bit names of the two flag fields
    SettingScope scope = SettingScope::Config;
    bool repeated = false;

    // The section and the path joined by dots (lora.modem_preset), which names the field in
    // every message about it.
    std::string display_name() const;

    friend bool operator==(const SettingField&, const SettingField&) = default;
};

}  // namespace zorvi::script
