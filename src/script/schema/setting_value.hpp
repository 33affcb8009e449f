#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "meshtastic/json/rules.hpp"
#include "meshtastic/wire.hpp"
#include "script/schema/setting_field.hpp"
#include "util/error.hpp"

namespace zorvi::script {

// One typed word of a command line: Bytes, Bool, Int, Float or Str, in that order.
using SettingValue = std::variant<meshtastic::Bytes, bool, std::int64_t, double, std::string>;

// Reads a word, first match winning: empty text, "0x" hex, "base64:" text (Bytes); t/true/yes,
// f/false/no in any case (Bool); a decimal 64-bit integer (Int); a decimal float, inf or nan
// (Float); anything else is Str as typed. Never fails.
SettingValue parse_setting_value(std::string_view text);

// The form that messages show: Bytes([1, 2]), Bool(true), Int(5), Float(3.0), Float(1e16),
// Str("a\"b").
std::string printed_form(const SettingValue& value);

// The name that type errors give the value's variant ("bytes", "true/false", "a whole number",
// "a decimal number", "text").
std::string_view kind_name(const SettingValue& value);

// The JSON value that `field` takes from the typed word, or the sentence saying why it takes none.
// Flag fields take names of their bits joined by commas, ORed together.
Result<meshtastic::json::Value> value_for_field(const SettingField& field, std::string_view text);

}  // namespace zorvi::script
