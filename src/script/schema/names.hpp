#pragma once

#include <string>
#include <string_view>

namespace zorvi::script {

// Schema field name from a name as typed: each ASCII capital becomes "_" and its lower-case
// letter ("_" left out for the very first character); everything else is copied. modemPreset
// gives modem_preset, Lora gives lora, LoRa gives lo_ra.
std::string camel_to_snake(std::string_view text);

// proto3 JSON member name of a snake_case field name: every "_" is dropped and the character
// after a run of them is upper-cased (a__b gives aB, _x gives X, a trailing "_" disappears).
std::string snake_to_camel(std::string_view text);

}  // namespace zorvi::script
