#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "maps/maps.hpp"

namespace zorvi::maps {

// A tile address from the path of a `tiles` request: /{layer}/{z}/{x}/{y}, the layer "v" or "r".
struct TileAddress {
    TileLayer layer = TileLayer::vector;
    std::uint8_t zoom = 0;
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    friend bool operator==(const TileAddress&, const TileAddress&) = default;
};

// Nothing for a path that addresses no tile: another count of segments, an unknown layer,
// numbers that do not read, a zoom past 22. The last segment's extension is ignored.
std::optional<TileAddress> parse_tile_path(std::string_view path);

struct TileResponse {
    int status = 204;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

// The answer to one `tiles` request: 200 with the tile and its content type, else 204 with an
// empty body; always open to every origin.
TileResponse tile_response(std::string_view path, Maps& maps);

}  // namespace zorvi::maps
