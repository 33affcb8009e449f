#pragma once

// Turning planned tiles of a PMTiles archive into a new map file of the maps folder, and the map
// downloads and imports that end in it.

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "maps/map_info.hpp"
#include "maps/maps.hpp"
#include "maps/plan.hpp"
#include "maps/pmtiles.hpp"
#include "util/error.hpp"

namespace zorvi::maps {

// Sends one "mapProgress" event; its own failures stay with it.
using MapProgressSink = std::function<void(std::string_view phase, std::uint64_t done, std::uint64_t total)>;

// The event's payload, {"phase", "done", "total"} in that order.
nlohmann::ordered_json map_progress_json(std::string_view phase, std::uint64_t done, std::uint64_t total);

inline constexpr std::uint64_t batch_gap = 65536;
inline constexpr std::uint64_t batch_span = 4u << 20;

struct BlobGroup {
    std::uint64_t offset = 0;
    std::uint32_t length = 0;
    struct Coord {
        std::uint8_t z;
        std::uint32_t x, y;
    };
    std::vector<Coord> coords;
};

struct FetchBatch {
    std::uint64_t start = 0, end = 0;
    std::vector<BlobGroup> groups;
};

// The plan's tiles by content, in offset order, joined into ranged reads.
std::vector<FetchBatch> fetch_batches(const MapPlan& plan);

// One gzip stream at level 6 with no name, no time and system code 255; "Couldn't compress a map
// tile" when zlib cannot make it.
Result<std::string> gzip_tile(std::string_view data);

// The shortest decimal that reads back as `value`, never with an exponent.
std::string map_number(double value);

// "{\"vector_layers\":…}" compact, members sorted.
std::string map_json_row(const nlohmann::json& metadata);

inline constexpr const char* default_attribution =
    "<a href=\"https://www.openstreetmap.org/copyright\">© OpenStreetMap</a>";

asio::awaitable<Result<MapInfo>> write_map_file(Maps& maps, const PmtilesReader& reader, const MapPlan& plan,
                                                std::string_view name, const Bounds& bounds,
                                                const nlohmann::json& metadata, const MapProgressSink& progress);

inline constexpr const char* map_write_busy = "A map is already being downloaded or imported";

struct MapEstimate {
    std::uint64_t tiles = 0, bytes = 0;
    std::uint8_t max_zoom = 0;
};

asio::awaitable<Result<MapEstimate>> map_estimate(Maps& maps, MapBuildCache& build, const Bounds& area,
                                                  std::uint8_t max_zoom);

asio::awaitable<Result<MapInfo>> map_download(Maps& maps, MapBuildCache& build, const Bounds& area,
                                              std::uint8_t max_zoom, std::string name, const MapProgressSink& progress);

asio::awaitable<Result<MapInfo>> map_import(Maps& maps, std::string path, const MapProgressSink& progress);

// The MBTiles branch of an import.
Result<MapInfo> import_map_file(Maps& maps, const std::filesystem::path& source);

}  // namespace zorvi::maps
