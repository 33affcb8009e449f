#pragma once

// What the map writer tests share: a vector tile GDAL reads, archives of it, and progress kept.

#include <cstdint>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include "maps/pmtiles.hpp"
#include "maps/pmtiles_writer.hpp"
#include "maps/writer.hpp"

namespace zorvi::maps::testing {

// One layer "roads" with one point feature, as a vector tile encodes it.
inline std::string roads_tile() {
    const std::string feature("\x08\x01\x18\x01\x22\x03\x09\x32\x22", 9);
    std::string layer = std::string("\x0a\x05roads", 7) + "\x12" + char(feature.size()) + feature + "\x28\x80\x20" + "\x78\x02";
    return "\x1a" + std::string(1, char(layer.size())) + layer;
}

inline const char* roads_metadata =
    R"({"attribution":"<b>Test</b>","vector_layers":[{"id":"roads","fields":{"name":"String","class":"String"},"minzoom":0}]})";

using Event = std::tuple<std::string, std::uint64_t, std::uint64_t>;

struct Progress {
    std::vector<Event> events;
    MapProgressSink sink() {
        return [this](std::string_view phase, std::uint64_t done, std::uint64_t total) {
            events.emplace_back(std::string(phase), done, total);
        };
    }
};

inline void save_file(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Tiles of zooms 0 to `zoom` over the whole world, each its own content of `size` bytes (the
// tile itself and filler after it) unless `size` is 0.
inline std::map<std::uint64_t, std::string> world_tiles(std::uint8_t zoom, std::size_t size = 0) {
    std::map<std::uint64_t, std::string> tiles;
    for (std::uint8_t z = 0; z <= zoom; ++z)
        for (std::uint32_t x = 0; x < (1u << z); ++x)
            for (std::uint32_t y = 0; y < (1u << z); ++y) {
                std::string t = roads_tile() + std::to_string(z) + "/" + std::to_string(x) + "/" + std::to_string(y);
                if (t.size() < size) t.resize(size, char('a' + (x * 7 + y * 3 + z) % 26));
                tiles[zxy_to_tile_id(z, x, y)] = t;
            }
    return tiles;
}

}  // namespace zorvi::maps::testing
