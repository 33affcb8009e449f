#pragma once

// The radio settings' JSON beyond one message at a time: lists of sections as compact text for
// the command line, and the writers that add a settings message under a member name the caller
// chooses. Everything else (each section to and from JSON) is generated into meshtastic/json.hpp.

#include <span>
#include <string>
#include <string_view>

#include "meshtastic/json.hpp"

namespace zorvi::meshtastic {

// A JSON array of one compact object per element, members in schema order; the first element
// that fails (an enum number without a name) fails the whole list and no text is returned.
Result<std::string> configs_to_json_text(std::span<const Config> configs);
Result<std::string> module_configs_to_json_text(std::span<const ModuleConfig> configs);

// Appends the compact text of the settings to `sink`, which may already hold text.
void channel_settings_to_json_text(const ChannelSettings& settings, std::string& sink);

// Adds `name` holding the object of the settings to `object` (a JSON object), replacing a member
// of that name. Channel settings always have a JSON form; the screen settings fail, adding
// nothing, on an enum number without a name.
void channel_settings_field_to_json(json::Value& object, std::string_view name, const ChannelSettings& settings);
Status device_ui_config_to_json(json::Value& object, std::string_view name, const DeviceUIConfig& config);

}  // namespace zorvi::meshtastic
