#pragma once

// YAML for settings files: block mappings with two-space indentation and keys in byte order, "- "
// items two spaces under their key, "{}" and "[]" when empty, lines never folded, non-ASCII text
// as it stands, and a final line break.

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "util/error.hpp"

namespace zorvi::backup {

// True when a YAML 1.1 reader and a YAML 1.2 reader both take `text`, written bare, back as this
// very string: no implicit boolean, null, number in any base or sexagesimal, date, .inf or .nan,
// "=" or "<<", no leading indicator, ": " or " #", blanks at either end or control characters.
bool yaml_plain_safe(std::string_view text);

// `text` as a YAML scalar: bare where it is safe, otherwise in double quotes with escapes.
std::string yaml_string(std::string_view text);

// The value as a YAML document (an object at the top gives a block mapping). Texts that are not
// valid UTF-8 are refused, since no YAML reader would take them.
Result<std::string> to_yaml(const nlohmann::json& value);

}  // namespace zorvi::backup
