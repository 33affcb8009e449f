#pragma once

// Which tiles of an archive a map of an area needs, where each lies, and the archive of the
// current map build that downloads read from.

#include <asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "maps/map_info.hpp"
#include "maps/pmtiles.hpp"
#include "net/http_client.hpp"
#include "util/error.hpp"

namespace zorvi::maps {

// Where the build list and the archives of the map builds are published.
struct MapHosts {
    std::string builds = "https://build-metadata.protomaps.dev/builds.json";
    std::string archives = "https://build.protomaps.com";
};

// Test-only: with ZORVI_AUTOMATION=1, ZORVI_TEST_MAP_BUILDS and ZORVI_TEST_MAP_HOST replace the
// hosts (a loopback stand-in); without the automation switch they are never read.
MapHosts map_hosts_from_env();

// The archive of the last listed build, found once per process.
class MapBuildCache {
public:
    explicit MapBuildCache(MapHosts hosts = map_hosts_from_env()) : hosts_(std::move(hosts)) {}

    const MapHosts& hosts() const { return hosts_; }
    std::optional<std::string> url() const {
        std::lock_guard lock(mutex_);
        return url_;
    }
    void store(std::string url) {
        std::lock_guard lock(mutex_);
        url_ = std::move(url);
    }

private:
    MapHosts hosts_;
    mutable std::mutex mutex_;
    std::optional<std::string> url_;
};

struct ResolvedBuild {
    std::string url;
    std::shared_ptr<const net::HttpClient> client;
};

asio::awaitable<Result<ResolvedBuild>> resolve_map_build(MapBuildCache& cache);

struct PlannedTile {
    std::uint32_t x = 0;
    std::uint8_t z = 0;
    std::uint32_t y = 0;  // from the north
    std::uint64_t offset = 0;
    std::uint32_t length = 0;
};

struct MapPlan {
    std::vector<PlannedTile> tiles;
    std::uint64_t count = 0;
    std::uint64_t bytes = 0;  // distinct contents, each archive offset once
    std::uint8_t max_zoom = 0;
};

inline constexpr std::uint64_t max_map_tiles = 2'000'000;

struct TileSpan {
    std::uint32_t x_min = 0, x_max = 0, y_min = 0, y_max = 0;
    bool empty = false;
    std::uint64_t count() const {
        return empty ? 0 : std::uint64_t{x_max - x_min + 1} * std::uint64_t{y_max - y_min + 1};
    }
};

// Refuses a plan of more than `max_map_tiles` tiles with the sentence that names its count.
Status check_map_size(std::uint64_t count);

// The box planned for zooms 0 to 10: eight times the area around its centre, cut at ±85 and ±180.
Bounds widened_box(const Bounds& area);

// The tiles of zoom `z` that cover `box`.
TileSpan tile_span(const Bounds& box, std::uint8_t z);

// Tiles of every zoom 0 to `max_zoom`, before any look-up.
std::uint64_t planned_tile_count(const Bounds& area, std::uint8_t max_zoom, bool widen_low_zooms);

asio::awaitable<Result<MapPlan>> plan_map_download(const PmtilesReader& reader, const Bounds& area,
                                                   std::uint8_t max_zoom, const std::atomic<bool>& cancel,
                                                   bool widen_low_zooms);

inline constexpr const char* cancelled_text = "Cancelled";

}  // namespace zorvi::maps
