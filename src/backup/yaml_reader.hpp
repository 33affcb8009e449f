#pragma once

// Reading settings files written in YAML: one document turned into the JSON value model, with
// plain scalars typed the way a YAML 1.1 reader types them (yes is true, 0x1F is 31, 1:30 is 90),
// since that is how the Meshtastic command line reads the same files.

#include <nlohmann/json.hpp>

#include <string_view>

#include "util/error.hpp"

namespace zorvi::backup {

// The stream must hold exactly one document. Quoted scalars are always strings; aliases are
// refused so that nested ones cannot multiply the value; mapping keys must be scalars and become
// their text. The error is the reader's sentence alone, without any prefix.
Result<nlohmann::json> yaml_to_json(std::string_view text);

// A plain scalar as a YAML 1.1 reader types it: null, boolean, integer (decimal, 0b, 0x, leading-0
// octal, base 60, "_" ignored), float (with ".", base 60, .inf, .nan), else the text itself.
nlohmann::json yaml_plain_scalar(std::string_view text);

}  // namespace zorvi::backup
