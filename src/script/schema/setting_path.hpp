#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "script/schema/setting_field.hpp"

namespace zorvi::script {

// One step of split_setting_path: the part of `text` that starts at `pos`, in snake_case, with
// `pos` moved past the dot that ends it (npos after the last part). Nothing once pos is npos.
std::optional<std::string> next_path_part(std::string_view text, std::size_t& pos);

// The text split at every dot, empty parts kept, each part in snake_case.
std::vector<std::string> split_setting_path(std::string_view text);

// "section.field[.field...]" of LocalConfig or LocalModuleConfig; nothing when any part misses.
std::optional<SettingField> resolve_setting_path(std::string_view text);

// "field[.field...]" of ChannelSettings; nothing when any part misses.
std::optional<SettingField> resolve_channel_path(std::string_view text);

}  // namespace zorvi::script
