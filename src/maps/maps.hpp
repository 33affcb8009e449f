#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "maps/map_info.hpp"
#include "maps/mbtiles.hpp"
#include "store/sqlite.hpp"
#include "util/error.hpp"

namespace zorvi::maps {

enum class TileLayer : std::uint8_t { vector, raster };

// The maps folder and one open read-only connection per map file, for the tile server. The mutex
// guards the open maps only: a whole tile lookup, the swap of a rescan and a deletion's removal
// exclude each other.
class Maps {
public:
    explicit Maps(std::filesystem::path folder) : folder_(std::move(folder)) {}
    Maps(const Maps&) = delete;
    Maps& operator=(const Maps&) = delete;

    const std::filesystem::path& folder() const { return folder_; }

    // Asks a running map write to stop; stays set until the next one starts.
    void request_cancel() { cancel_.exchange(true); }
    bool cancel_requested() const { return cancel_.load(); }
    // For a write that starts: clears a request left from before.
    void clear_cancel() { cancel_.exchange(false); }
    const std::atomic<bool>& cancel_flag() const { return cancel_; }

    // One map write at a time: false when one runs already; `end_write` lets the next one start.
    bool begin_write() { return !writing_.exchange(true); }
    void end_write() { writing_.store(false); }

    // Rebuilds the open maps from the folder, newest file first; on a failure to open one the
    // list stays as it was.
    friend Status rescan_maps(Maps& maps);

    // Deletes one map file of the folder after closing it; refuses what is not a map file name.
    friend Status delete_map(Maps& maps, std::string_view file);

    // The first open map of the layer holding the tile at web-map row `y`, as served.
    friend std::optional<TilePayload> read_tile(Maps& maps, TileLayer layer, std::uint8_t zoom, std::uint32_t x,
                                                std::uint32_t y);

private:
    struct OpenMap {
        std::string file;
        store::sql::Db db;
        std::string format;
        // The tile look-up, compiled once per file: compiling it per request cost as much as the
        // look-up itself. Declared after `db`, so it is finalized first.
        std::unique_ptr<store::sql::Stmt> read_tile;
    };

    std::filesystem::path folder_;
    std::mutex mutex_;
    std::vector<OpenMap> open_maps_;
    std::atomic<bool> cancel_{false};
    std::atomic<bool> writing_{false};

    friend struct OpenMapsAccess;
};

Status rescan_maps(Maps& maps);
Status delete_map(Maps& maps, std::string_view file);
std::optional<TilePayload> read_tile(Maps& maps, TileLayer layer, std::uint8_t zoom, std::uint32_t x, std::uint32_t y);

inline constexpr const char* not_a_map_file = "Not a map file";

}  // namespace zorvi::maps
