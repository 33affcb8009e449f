/*
 * Answers a map tile request from its path alone. The path is split and its numbers are read
 * first, and the maps are asked for a tile only when the whole address passes. A path that
 * addresses no tile and a tile that can't be had end in the same default response, which carries
 * the cross-origin header because that is added before either check.
 */
#include "maps/tile_request.hpp"

#include <array>

#include "maps/decimal.hpp"

namespace zorvi::maps {
namespace {

constexpr std::uint8_t deepest_zoom = 22;

}  // namespace

std::optional<TileAddress> parse_tile_path(std::string_view path) {
    while (path.starts_with('/')) path.remove_prefix(1);
    while (path.ends_with('/')) path.remove_suffix(1);
    std::array<std::string_view, 4> parts;
    std::size_t count = 0;
    for (std::size_t start = 0;;) {
        const auto slash = path.find('/', start);
        // Tested before the store below, so a fifth segment is refused instead of written past the
        // array.
        if (count == parts.size()) return std::nullopt;
        // When no slash is left, `npos - start` is a huge count, which `substr` cuts to the end of
        // the path.
        parts[count++] = path.substr(start, slash - start);
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    if (count != parts.size()) return std::nullopt;

    TileAddress address;
    if (parts[0] == "v")
        address.layer = TileLayer::vector;
    else if (parts[0] == "r")
        address.layer = TileLayer::raster;
    else
        return std::nullopt;
    auto zoom = parse_unsigned<std::uint8_t>(parts[1]);
    auto x = parse_unsigned<std::uint32_t>(parts[2]);
    // "5.mvt" is read as 5. Without a dot, `find` gives `npos` and the whole segment is read.
    auto y = parse_unsigned<std::uint32_t>(parts[3].substr(0, parts[3].find('.')));
    if (!zoom || !x || !y || *zoom > deepest_zoom) return std::nullopt;
    address.zoom = *zoom;
    address.x = *x;
    address.y = *y;
    return address;
}

TileResponse tile_response(std::string_view path, Maps& maps) {
    TileResponse response;
    response.headers.emplace_back("Access-Control-Allow-Origin", "*");
    auto address = parse_tile_path(path);
    if (!address) return response;
    auto tile = read_tile(maps, address->layer, address->zoom, address->x, address->y);
    if (!tile) return response;
    response.status = 200;
    response.headers.emplace_back("Content-Type", std::move(tile->content_type));
    response.body = std::move(tile->bytes);
    return response;
}

}  // namespace zorvi::maps
