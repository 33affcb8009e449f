// Maps made by tools no one here wrote: GDAL's MBTiles writers, read back with the sqlite3 command
// and inflated with the gzip command.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "maps/maps.hpp"
#include "maps/sqlite_cli.hpp"
#include "maps/tile_request.hpp"
#include "support/needs.hpp"
#include "support/temp_dir.hpp"

namespace zorvi::maps {
namespace {

namespace fs = std::filesystem;
using testing::run;
using testing::sqlite3_cli;

// A separator at the very end adds no empty piece: "a\n" gives one piece, so the last newline of
// the sqlite3 output makes no extra row. An empty last field is lost in the same way.
std::vector<std::string> split(const std::string& text, char at) {
    std::vector<std::string> out;
    std::stringstream in(text);
    for (std::string piece; std::getline(in, piece, at);) out.push_back(piece);
    return out;
}

// Takes two digits per byte, so "1F8B" becomes the bytes 1f 8b; a single digit left at the end is
// ignored.
std::string from_hex(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// A file that cannot be opened gives an empty string, not an error.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The gzip command's output for `data`.
std::string gunzip_oracle(const fs::path& scratch, const std::string& data) {
    // The temporary stream closes at the end of this statement, so the data is on disk before gzip
    // starts.
    std::ofstream(scratch / "tile.gz", std::ios::binary) << data;
    // gzip replaces tile.gz with a file named tile; -f lets it overwrite the one left by the
    // previous call without asking.
    EXPECT_TRUE(run("gzip -df '" + (scratch / "tile.gz").string() + "'"));
    return read_file(scratch / "tile");
}

// One generated map: its file name, the first part of its tile paths and the content type its
// tiles must be served with.
struct Made {
    const char* file;
    const char* layer;
    const char* type;
};

// Makes a vector map with ogr2ogr and a JPEG raster map with gdal_create and gdal_translate, then
// compares the listing with the stored metadata and requests each stored tile through
// tile_response. The expected values come from the sqlite3 and gzip commands, so the program is
// not checked against itself.
TEST(MadeByOtherTools, ListedAndServedAsStored) {
    for (const char* tool : {"ogr2ogr", "gdal_create", "gdal_translate", "sqlite3", "gzip"})
        if (!testing::have(tool)) ZORVI_MISSING("the " << tool << " command is not installed (Debian gdal-bin, sqlite3)");
    test_support::TempDir dir;
    const fs::path folder = dir / "maps";
    fs::create_directories(folder);
    std::ofstream(dir / "trail.geojson") << R"({"type":"FeatureCollection","features":[
        {"type":"Feature","properties":{"name":"hut"},"geometry":{"type":"Point","coordinates":[8.5,47.3]}},
        {"type":"Feature","properties":{"name":"trail"},"geometry":{"type":"LineString","coordinates":[[8.4,47.2],[8.7,47.45]]}}]})";
    const auto d = dir.path().string();
    ASSERT_TRUE(run("ogr2ogr -f MBTILES '" + (folder / "trail.mbtiles").string() + "' '" + d +
                    "/trail.geojson' -dsco MAXZOOM=6 -dsco MINZOOM=2"));
    ASSERT_TRUE(run("gdal_create -of GTiff -outsize 64 64 -bands 3 -burn 200 -burn 30 -burn 90 -a_srs EPSG:4326 "
                    "-a_ullr 8 48 9 47 '" + d + "/area.tif'"));
    ASSERT_TRUE(run("gdal_translate -of MBTILES -co TILE_FORMAT=JPEG '" + d + "/area.tif' '" +
                    (folder / "area.mbtiles").string() + "'"));

    auto listed = list_maps(folder);
    ASSERT_EQ(listed.size(), 2u);
    Maps maps(folder);
    // Must come before the tile requests, which are answered from the maps this opens.
    ASSERT_TRUE(rescan_maps(maps));
    const Made made[] = {{"trail.mbtiles", "v", "application/x-protobuf"}, {"area.mbtiles", "r", "image/jpeg"}};
    for (const auto& m : made) {
        SCOPED_TRACE(m.file);
        const auto file = folder / m.file;
        auto info = std::find_if(listed.begin(), listed.end(), [&](const MapInfo& i) { return i.file == m.file; });
        ASSERT_NE(info, listed.end());
        // Returns the first line of the command's output. A name without a row gives an empty
        // string, which then fails the size check on the bounds or makes stoi throw for the zooms.
        auto meta = [&](const char* name) {
            auto v = sqlite3_cli(file, std::string("SELECT value FROM metadata WHERE name = '") + name + "'");
            EXPECT_TRUE(v);
            return v ? v->substr(0, v->find('\n')) : std::string();
        };
        auto bounds = split(meta("bounds"), ',');
        ASSERT_EQ(bounds.size(), 4u);
        ASSERT_TRUE(info->bounds);
        // Exact comparison of doubles works here because both sides are parsed from the same
        // stored text.
        EXPECT_EQ(info->bounds->west, std::stod(bounds[0]));
        EXPECT_EQ(info->bounds->south, std::stod(bounds[1]));
        EXPECT_EQ(info->bounds->east, std::stod(bounds[2]));
        EXPECT_EQ(info->bounds->north, std::stod(bounds[3]));
        EXPECT_EQ(info->min_zoom, std::stoi(meta("minzoom")));
        EXPECT_EQ(info->max_zoom, std::stoi(meta("maxzoom")));
        EXPECT_EQ(info->format, meta("format"));
        EXPECT_EQ(info->bytes, fs::file_size(file));

        auto rows = sqlite3_cli(file, "SELECT zoom_level, tile_column, tile_row, hex(tile_data) FROM tiles");
        ASSERT_TRUE(rows);
        int served = 0;
        for (const auto& line : split(*rows, '\n')) {
            auto f = split(line, '|');
            ASSERT_EQ(f.size(), 4u) << line;
            const int z = std::stoi(f[0]);
            const auto x = std::stoul(f[1]);
            // Files count rows from the south and requests from the north, so at zoom 3 the stored
            // row 7 is requested as 8 - 1 - 7 = 0.
            const auto y = (1ul << z) - 1 - std::stoul(f[2]);
            const auto stored = from_hex(f[3]);
            // The first two bytes decide whether the tile is gzip, so one rule covers both maps:
            // packed tiles must arrive inflated, others byte for byte.
            const auto expected = stored.starts_with("\x1f\x8b") ? gunzip_oracle(dir.path(), stored) : stored;
            const auto path = fmt::format("/{}/{}/{}/{}.tile", m.layer, z, x, y);
            auto r = tile_response(path, maps);
            EXPECT_EQ(r.status, 200) << path;
            EXPECT_EQ(r.body, expected) << path;
            // The whole list is compared, so an additional header or a different order fails as
            // well.
            EXPECT_EQ(r.headers, (std::vector<std::pair<std::string, std::string>>{
                                     {"Access-Control-Allow-Origin", "*"}, {"Content-Type", m.type}}))
                << path;
            ++served;
        }
        // Without this, a map with no tiles would pass with nothing compared.
        EXPECT_GT(served, 0);
        // Outside the area: nothing.
        EXPECT_EQ(tile_response(fmt::format("/{}/6/0/0", m.layer), maps).status, 204);
    }
}

}  // namespace
}  // namespace zorvi::maps
