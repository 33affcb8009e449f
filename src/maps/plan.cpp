/*
 * Works out which archive tiles a map of an area needs and finds the archive to read them from.
 * The build list gives the archive's address, which is kept in the caller's cache so that later
 * calls skip the request. Planning turns the area into a span of columns and rows per zoom,
 * refuses it if the spans hold too many tiles, and only then looks up each tile in the archive's
 * directories. The same span and box choice serve both the count and the walk, so the two must
 * stay in step.
 */
#include "maps/plan.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <numbers>
#include <unordered_set>

#include "runtime/runtime.hpp"

namespace zorvi::maps {
namespace {

constexpr const char* builds_unreadable = "Couldn't read the list of map builds";
constexpr const char* builds_unreachable =
    "Couldn't reach the map server: this computer seems to be offline, or the server can't be reached";
// A build list is a few kilobytes; anything near this is not one.
constexpr std::size_t build_list_limit = 8u << 20;
constexpr double mercator_limit = 85.051128;

// Saturating, NaN as 0, then held to the zoom's grid.
std::uint32_t grid_index(double value, std::uint64_t n) {
    // Casting a double outside the 64-bit range is undefined, so values near ±2^63 (about 9.22e18)
    // and NaN are sorted out before the cast.
    const double floored = std::floor(value);
    std::int64_t i = 0;
    if (std::isnan(floored)) i = 0;
    else if (floored >= 9.2e18) i = std::numeric_limits<std::int64_t>::max();
    else if (floored <= -9.2e18) i = std::numeric_limits<std::int64_t>::min();
    else i = static_cast<std::int64_t>(floored);
    if (i < 0) return 0;
    // `n` must be at least 1. Longitude 180 at zoom 2 (n = 4) computes to index 4, one past the
    // grid, and is held to column 3.
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(i), n - 1));
}

std::uint32_t column(double lon, std::uint64_t n) { return grid_index((lon + 180.0) / 360.0 * static_cast<double>(n), n); }

std::uint32_t row(double lat, std::uint64_t n) {
    // Web Mercator runs to infinity at the poles, so latitude is cut where the square map ends.
    // Latitude 0 with n = 4 gives (1 - 0) / 2 * 4 = row 2; northern latitudes give smaller rows.
    const double phi = std::clamp(lat, -mercator_limit, mercator_limit) * std::numbers::pi / 180.0;
    return grid_index((1.0 - std::log(std::tan(phi) + 1.0 / std::cos(phi)) / std::numbers::pi) / 2.0 * static_cast<double>(n), n);
}

// Returns a reference to one of its arguments, so both boxes must outlive the result.
const Bounds& box_of(std::uint8_t z, const Bounds& area, const Bounds& widened, bool widen) {
    return widen && z <= 10 ? widened : area;
}

}  // namespace

MapHosts map_hosts_from_env() {
    MapHosts hosts;
    const char* automation = std::getenv("ZORVI_AUTOMATION");
    if (!automation || std::string_view(automation) != "1") return hosts;
    // An unset or empty variable keeps the default. Trailing slashes go because the archive
    // address is later joined with its own "/".
    auto take = [](const char* name, std::string& into) {
        const char* v = std::getenv(name);
        if (!v || !*v) return;
        std::string text(v);
        while (text.size() > 1 && text.back() == '/') text.pop_back();
        into = text;
    };
    take("ZORVI_TEST_MAP_BUILDS", hosts.builds);
    take("ZORVI_TEST_MAP_HOST", hosts.archives);
    return hosts;
}

asio::awaitable<Result<ResolvedBuild>> resolve_map_build(MapBuildCache& cache) {
    auto client = std::make_shared<const net::HttpClient>(net::build_http_client());
    // Results built as named values: GCC 12 mishandles a braced temporary in co_return.
    if (auto known = cache.url()) {
        ResolvedBuild cached{*known, client};
        co_return cached;
    }
    const std::string list_url = cache.hosts().builds;
    // Captures by value: the job runs on another thread and holds its own share of the client and
    // its own copy of the address.
    auto fetch = [client, list_url] { return client->get_text(list_url, build_list_limit); };
    auto body = co_await runtime::run_long(std::move(fetch));
    if (!body) {
        const char* sentence = net::is_unreachable(body.error()) ? builds_unreachable : builds_unreadable;
        co_return fail(Error(sentence, body.error().describe()));
    }
    // Parsing without exceptions: malformed text yields a discarded value, which is not an array
    // and so fails the next test.
    auto list = nlohmann::json::parse(*body, nullptr, false);
    if (!list.is_array()) co_return fail(builds_unreadable);
    // Every entry is checked although only the last is used; one malformed entry rejects the list.
    for (const auto& b : list)
        if (!b.is_object() || !b.contains("key") || !b["key"].is_string()) co_return fail(builds_unreadable);
    // Has to come before back(), which is undefined on an empty array.
    if (list.empty()) co_return fail("No map builds listed");
    ResolvedBuild resolved{cache.hosts().archives + "/" + list.back()["key"].get<std::string>(), client};
    // Only a success is stored, so after a failure the next call asks the server again.
    cache.store(resolved.url);
    co_return resolved;
}

// The limit itself still passes: 2,000,000 tiles are accepted, 2,000,001 are not.
Status check_map_size(std::uint64_t count) {
    if (count > max_map_tiles)
        return fail(fmt::format("That's too big for one map ({} tiles). Choose a smaller area, or less detail.", count));
    return {};
}

// Takes eight half-widths to each side of the centre. West 10 and east 12 give centre 11 and
// half-width 1, so the box runs from 3 to 19: 16 degrees instead of 2.
Bounds widened_box(const Bounds& a) {
    const double cx = (a.west + a.east) / 2, cy = (a.south + a.north) / 2;
    const double hx = (a.east - a.west) / 2, hy = (a.north - a.south) / 2;
    return {std::max(cx - 8 * hx, -180.0), std::max(cy - 8 * hy, -85.0), std::min(cx + 8 * hx, 180.0),
            std::min(cy + 8 * hy, 85.0)};
}

// `z` must be below 64 for the shift.
TileSpan tile_span(const Bounds& box, std::uint8_t z) {
    const std::uint64_t n = std::uint64_t{1} << z;
    // Rows count from the north, so the north edge gives the smallest row and the south edge the
    // largest.
    TileSpan s{column(box.west, n), column(box.east, n), row(box.north, n), row(box.south, n)};
    // Compared as tiles, not degrees: a box with swapped edges counts as empty only when they fall
    // in different tiles. At zoom 0 everything falls in tile 0, so nothing is empty there.
    s.empty = s.x_min > s.x_max || s.y_min > s.y_max;
    return s;
}

std::uint64_t planned_tile_count(const Bounds& area, std::uint8_t max_zoom, bool widen_low_zooms) {
    const Bounds widened = widened_box(area);
    std::uint64_t count = 0;
    // The counter is wider than `max_zoom`; an 8-bit one would wrap and never pass 255. The whole
    // world up to zoom 2 adds 1 + 4 + 16 = 21 tiles.
    for (unsigned z = 0; z <= max_zoom; ++z)
        count += tile_span(box_of(static_cast<std::uint8_t>(z), area, widened, widen_low_zooms), static_cast<std::uint8_t>(z)).count();
    return count;
}

// `reader`, `area` and `cancel` are held by reference across suspensions, so the caller keeps them
// alive until the coroutine ends. A failed look-up or a cancel drops the partial plan.
asio::awaitable<Result<MapPlan>> plan_map_download(const PmtilesReader& reader, const Bounds& area,
                                                   std::uint8_t max_zoom, const std::atomic<bool>& cancel,
                                                   bool widen_low_zooms) {
    MapPlan plan;
    // Zooms deeper than the archive holds are left out rather than refused.
    plan.max_zoom = std::min(max_zoom, reader.max_zoom);
    // Refused from the ranges alone, before a single directory is fetched.
    const std::uint64_t total = planned_tile_count(area, plan.max_zoom, widen_low_zooms);
    if (auto fits = check_map_size(total); !fits) co_return fail(fits.error());
    const Bounds widened = widened_box(area);
    std::unordered_set<std::uint64_t> seen;
    for (unsigned zi = 0; zi <= plan.max_zoom; ++zi) {
        const auto z = static_cast<std::uint8_t>(zi);
        const TileSpan s = tile_span(box_of(z, area, widened, widen_low_zooms), z);
        if (s.empty) continue;
        // 64-bit counters, so that `<=` can end the loop whatever 32-bit value the span's edge
        // has.
        for (std::uint64_t x = s.x_min; x <= s.x_max; ++x) {
            for (std::uint64_t y = s.y_min; y <= s.y_max; ++y) {
                // Checked before each look-up, as any of them may wait on the network.
                if (cancel.load()) co_return fail(cancelled_text);
                auto found = co_await find_tile(reader, z, static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y));
                if (!found) co_return fail(found.error());
                // A tile the archive lacks is no error, so the final count can be lower than the
                // total checked above.
                if (!*found) continue;
                const TileRange r = **found;
                plan.tiles.push_back({static_cast<std::uint32_t>(x), z, static_cast<std::uint32_t>(y), r.offset, r.length});
                // Tiles with equal content can share one offset. Three tiles pointing at the same
                // 500 bytes are all listed, but add 500 to `bytes`, not 1500.
                if (seen.insert(r.offset).second) plan.bytes += r.length;
            }
        }
    }
    plan.count = plan.tiles.size();
    co_return plan;
}

}  // namespace zorvi::maps
