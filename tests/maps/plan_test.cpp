// Tile plans and size checks: the tile ranges of an area per zoom, the widened low zooms, the size
// limit before any look-up, and plans read from an archive holding every tile.
#include <gtest/gtest.h>

#include <fstream>

#include "maps/plan.hpp"
#include "maps/pmtiles_writer.hpp"
#include "maps/range_host.hpp"
#include "maps/task.hpp"
#include "support/temp_dir.hpp"

namespace zorvi::maps {
namespace {

using test_support::RangeHost;
using test_support::TempDir;

// Zooms 0 to 14 of the whole world in one run of one content.
test_support::PmtilesArchive every_tile_archive() {
    // Zoom z has 4^z tiles, so zooms 0 to 14 hold (4^15 - 1) / 3 = 357,913,941 ids, numbered from
    // 0 without a gap. The total fits the 32-bit run length it is cast to, so a single directory
    // entry covers them all.
    const std::uint64_t tiles = ((std::uint64_t{1} << 30) - 1) / 3;
    test_support::PmtilesLayout layout;
    layout.max_zoom = 14;
    // A remote open asks for the first 16384 bytes and refuses a shorter answer, so the archive is
    // padded past that.
    layout.pad_to = 20000;
    return test_support::assemble_pmtiles({{0, 0, 4, static_cast<std::uint32_t>(tiles)}}, "land", tiles, 1, layout);
}

const Bounds around_ten{9.5, 49.5, 10.5, 50.5};

TEST(MapPlanCount, CountsTheTilesOfEachZoomBeforeAnyLookUp) {
    // Zooms 0 to 10 are counted over the widened box and 11 to 14 over the area itself. The first
    // eleven add up to 1169 and the last four to 4410; without widening, the low zooms add only
    // 33, hence 4443 below.
    const std::uint64_t widened[] = {1, 1, 1, 1, 1, 4, 6, 15, 60, 228, 851, 54, 216, 828, 3312};
    const Bounds box = widened_box(around_ten);
    std::uint64_t sum = 0;
    for (std::uint8_t z = 0; z <= 14; ++z) {
        sum += tile_span(z <= 10 ? box : around_ten, z).count();
        EXPECT_EQ(tile_span(z <= 10 ? box : around_ten, z).count(), widened[z]) << "zoom " << int(z);
    }
    EXPECT_EQ(sum, 5579u);
    EXPECT_EQ(planned_tile_count(around_ten, 14, true), 5579u);
    EXPECT_EQ(planned_tile_count(around_ten, 14, false), 4443u);

    const Bounds world{-180, -85, 180, 85};
    // Latitude 85 lies just inside the edge of the grid. Down to zoom 9 it is still in the
    // outermost rows, but at zoom 10 it falls in row 1, so the first and last rows drop out:
    // 1,398,101 - 2 * 1024 = 1,396,053.
    EXPECT_EQ(planned_tile_count(world, 10, true), 1'396'053u);
    EXPECT_EQ(planned_tile_count(world, 11, true), 5'578'069u);
}

TEST(MapPlanCount, EdgesOfTheGridAndOfTheArea) {
    // Latitude 90 is the top row, longitude 180 the last column.
    const TileSpan corner = tile_span({180, 90, 180, 90}, 4);
    // Longitude 180 works out as column 16 at zoom 4, one past the end, so it has to be held to
    // 15.
    EXPECT_EQ(corner.x_min, 15u);
    EXPECT_EQ(corner.y_min, 0u);
    // The whole world at zoom 20 is 2^20 by 2^20 = 2^40 tiles, whose low 32 bits are all zero: a
    // product cut to 32 bits would fail here.
    for (std::uint8_t z : {0, 3, 20}) EXPECT_EQ(tile_span({-180, -85.051128, 180, 85.051128}, z).count() > 0, true);
    EXPECT_EQ(tile_span({-10, -10, 170, 80}, 0).count(), 1u);

    // West east of east: only zooms where both ends share a column still count.
    const Bounds inverted{20, 10, -20, 30};
    // At zoom 1 longitude 20 is in column 1 and -20 in column 0. Ends that cross must count as 0,
    // not as a wrapped unsigned difference.
    EXPECT_EQ(tile_span(inverted, 0).count(), 1u);
    for (std::uint8_t z = 1; z <= 8; ++z) EXPECT_EQ(tile_span(inverted, z).count(), 0u) << "zoom " << int(z);
    const Bounds upside_down{10, 60, 11, 30};
    EXPECT_EQ(tile_span(upside_down, 2).count(), 1u);
    for (std::uint8_t z = 3; z <= 8; ++z) EXPECT_EQ(tile_span(upside_down, z).count(), 0u) << "zoom " << int(z);

    // In these boxes each side moves out by 3.5 times the area's own width or height, then stops
    // at longitude 180 or latitude 85. From 170 to 179 is 9 wide, so west becomes 170 - 31.5 =
    // 138.5.
    EXPECT_EQ(widened_box({9.5, 49.5, 10.5, 50.5}), (Bounds{6, 46, 14, 54}));
    EXPECT_EQ(widened_box({170, 80, 179, 84}), (Bounds{138.5, 66, 180, 85}));
    EXPECT_EQ(widened_box({-179, -84, -170, -80}), (Bounds{-180, -85, -138.5, -66}));
}

TEST(MapPlanLookUp, PlansEveryPresentTileAndCountsSharedContentOnce) {
    TempDir dir;
    const auto archive = every_tile_archive();
    const auto path = dir / "world.pmtiles";
    std::ofstream(path, std::ios::binary) << archive.bytes;
    auto reader = testing::run(read_pmtiles_header(LocalArchive{path}));
    ASSERT_TRUE(reader) << reader.error().describe();
    std::atomic<bool> cancel{false};

    const struct {
        Bounds area;
        std::uint8_t zoom;
        bool widen;
        std::uint64_t count;
        std::uint8_t max_zoom;
    } cases[] = {
        {around_ten, 14, true, 5579, 14},
        {around_ten, 14, false, 4443, 14},
        {around_ten, 18, true, 5579, 14},  // lowered to the archive's deepest zoom
        {around_ten, 0, true, 1, 0},
    };
    for (const auto& c : cases) {
        auto plan = testing::run(plan_map_download(*reader, c.area, c.zoom, cancel, c.widen));
        ASSERT_TRUE(plan) << plan.error().describe();
        EXPECT_EQ(plan->count, c.count);
        EXPECT_EQ(plan->tiles.size(), c.count);
        // However many tiles are planned, they share one content of four bytes ("land").
        EXPECT_EQ(plan->bytes, 4u);
        EXPECT_EQ(plan->max_zoom, c.max_zoom);
    }
    auto plan = testing::run(plan_map_download(*reader, around_ten, 12, cancel, true));
    ASSERT_TRUE(plan);
    // Zoom order, then columns, then rows.
    EXPECT_EQ(plan->tiles.front().z, 0);
    // Zooms 0 to 4 give one tile each, so index 5 is the first of zoom 5's four: columns 16 and
    // 17, rows 10 and 11.
    EXPECT_EQ(plan->tiles[5].z, 5);
    EXPECT_EQ(plan->tiles[5].x, 16u);
    EXPECT_EQ(plan->tiles[5].y, 10u);
    EXPECT_EQ(plan->tiles[6].y, 11u);

    cancel = true;
    auto cancelled = testing::run(plan_map_download(*reader, around_ten, 14, cancel, true));
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().message(), "Cancelled");
}

TEST(MapPlanLookUp, TooBigIsRefusedBeforeAnyTileIsRequested) {
    RangeHost host;
    host.put("/world.pmtiles", every_tile_archive().bytes);
    auto reader = testing::run(read_pmtiles_header(RemoteArchive{host.url("/world.pmtiles"), testing::client()}));
    ASSERT_TRUE(reader) << reader.error().describe();
    // Taken after the header is open, so that only requests made by planning would change it.
    const auto opened = host.requests();
    std::atomic<bool> cancel{false};

    auto world10 = testing::run(plan_map_download(*reader, {-180, -85, 180, 85}, 10, cancel, true));
    EXPECT_EQ(check_map_size(1'396'053).has_value(), true);
    auto world11 = testing::run(plan_map_download(*reader, {-180, -85, 180, 85}, 11, cancel, true));
    ASSERT_FALSE(world11);
    EXPECT_EQ(world11.error().message(),
              "That's too big for one map (5578069 tiles). Choose a smaller area, or less detail.");
    EXPECT_EQ(host.requests(), opened) << "the whole archive is one run in the root: no leaf, no request";
    ASSERT_TRUE(world10) << world10.error().describe();
    EXPECT_EQ(world10->count, 1'396'053u);

    // The limit itself is still allowed; one tile more is refused.
    EXPECT_TRUE(check_map_size(2'000'000));
    auto over = check_map_size(2'000'001);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message(), "That's too big for one map (2000001 tiles). Choose a smaller area, or less detail.");
}

}  // namespace
}  // namespace zorvi::maps
