#pragma once

// The saved scripts' JSON form: the strict reader of `scripts.vault` and of a saved record, and
// the compact writer.

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "script/engine/engine.hpp"
#include "util/error.hpp"

namespace zorvi::script {

inline constexpr const char* scripts_file = "scripts.vault";
inline constexpr const char* scripts_not_loaded = "Scripts aren't loaded (is storage locked?)";

// `perms`: an object with the booleans `settings` and `danger`, both required.
Result<Perms> read_perms(const nlohmann::json& value);

// One record from a parsed value: `id`, `name` and `source` required, the rest defaulted, unknown
// keys skipped.
Result<ScriptDef> read_script_def(const nlohmann::json& value);

// The whole list from the file's text; a repeated key, a wrong type or trailing text fails it all.
Result<std::vector<ScriptDef>> read_script_list(std::string_view text);

nlohmann::ordered_json script_def_json(const ScriptDef& def);
// The compact array, keys in the record's order.
std::string write_script_list(const std::vector<ScriptDef>& list);

}  // namespace zorvi::script
