#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace zorvi::maps {

// A map area in decimal degrees.
struct Bounds {
    double west = 0;
    double south = 0;
    double east = 0;
    double north = 0;
    friend bool operator==(const Bounds&, const Bounds&) = default;
};

// One map file as the front end sees it.
struct MapInfo {
    std::string file;
    std::string name;
    std::optional<Bounds> bounds;
    std::uint8_t min_zoom = 0;
    std::uint8_t max_zoom = 14;
    std::string format = "pbf";
    std::uint64_t bytes = 0;
    std::string attribution;
};

// The usable map files of `folder`, most recently modified first; an unreadable or missing folder
// and files that are no usable map are left out.
std::vector<MapInfo> list_maps(const std::filesystem::path& folder);

// The same listing with each file's path, which still names a file whose name is not UTF-8 (its
// `file` is empty).
struct ListedMap {
    std::filesystem::path path;
    MapInfo info;
};
std::vector<ListedMap> list_map_files(const std::filesystem::path& folder);

// One file's metadata; fails when the file is no readable map (a metadata value that is not
// UTF-8 text, no tiles table).
Result<MapInfo> read_mbtiles_info(const std::filesystem::path& path);

// The name of a map whose metadata gives none: the file name without its ".mbtiles" endings.
std::string map_name_from_file(std::string_view file);

// The file-name stem for a map name: Unicode letters and digits joined by single hyphens, ASCII
// in lower case, at most 60 characters, "map" when nothing is left.
std::string map_slug(std::string_view name);

}  // namespace zorvi::maps
