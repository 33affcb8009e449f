#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "changes/change.hpp"
#include "radio/node_settings.hpp"

namespace zorvi::commands {

// A change list as Meshtastic command lines that do the same to a node whose settings are
// `settings`: first one line of every "--set" pair, then the owner, channel, canned-message,
// ringtone and position lines in change order, then the channel removals (highest index first,
// since a deletion moves the later channels down), then the notes on what no option can set.
// Every line names `dest` right after "meshtastic" when `remote`. Never fails.
std::vector<std::string> cli_lines_for_changes(const std::vector<changes::Change>& changes,
                                               const radio::NodeSettings& settings, bool remote,
                                               std::optional<std::uint32_t> dest);

// Equal JSON values, where an integer never equals a floating-point number (1 is not 1.0).
bool exactly_equal(const nlohmann::json& a, const nlohmann::json& b);

// The "--set KEY VALUE" entries of one setting, KEY in snake case: none for an object or for the
// pin and target lists; a list is cleared with 0 first and then set element by element.
std::vector<std::string> set_args_for_field(std::string_view section, std::string_view field,
                                            const nlohmann::json& value);

// The value as one shell word: null as 0, booleans and numbers as their JSON text, the key fields'
// base64 texts with "base64:" in front, anything else quoted.
std::string render_set_value(std::string_view field, const nlohmann::json& value);

}  // namespace zorvi::commands
