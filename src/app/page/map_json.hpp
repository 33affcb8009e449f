#pragma once

#include <nlohmann/json.hpp>

#include <vector>

#include "maps/map_info.hpp"

namespace zorvi::page {

// {file, name, bounds, minZoom, maxZoom, format, bytes, attribution}; a bound that is not a
// finite number is null.
nlohmann::ordered_json map_info_json(const maps::MapInfo& info);

nlohmann::ordered_json map_list_json(const std::vector<maps::MapInfo>& maps);

}  // namespace zorvi::page
