// Archives read twice: by the `pmtiles` npm package under Node (tests/maps/pmtiles_js) and by
// Zorvi's reader. Both must find the same tiles at the same bytes with the same content, and read
// the same header and metadata.
#include <gtest/gtest.h>

#include <brotli/encode.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <random>
#include <tuple>

#include "maps/gzip.hpp"
#include "maps/mbtiles.hpp"
#include "maps/pmtiles.hpp"
#include "maps/pmtiles_writer.hpp"
#include "maps/task.hpp"
#include "support/needs.hpp"
#include "support/temp_dir.hpp"
#include "util/base64.hpp"

namespace zorvi::maps {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::PmtilesLayout;
using test_support::TempDir;
using testing::run;

const fs::path package_dir = ZORVI_PMTILES_JS_DIR;

struct Zxy {
    std::uint8_t z;
    std::uint32_t x, y;
};

std::string brotli(std::string_view data) {
    std::string out(BrotliEncoderMaxCompressedSize(data.size()), '\0');
    std::size_t size = out.size();
    if (!BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                               reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                               reinterpret_cast<std::uint8_t*>(out.data())))
        throw std::runtime_error("brotli");
    out.resize(size);
    return out;
}

std::string compress(std::uint8_t code, const std::string& content) {
    if (code == 2) return testing::gzip(content);
    if (code == 3) return brotli(content);
    return content;
}

// Zorvi's view of a tile's content: the bytes it finds, decoded as the map writer decodes them.
std::string zorvi_content(std::uint8_t code, std::string stored) {
    if (code == 2) {
        auto plain = gunzip_tile(stored);
        return plain ? *plain : "<" + plain.error().message() + ">";
    }
    auto decoded = decode_tile_content(code, std::move(stored));
    return decoded ? *decoded : "<" + decoded.error().message() + ">";
}

// What the package read, or a failure that says why it could not run.
json read_with_package(const TempDir& dir, const fs::path& archive, const std::vector<Zxy>& asked) {
    const auto list = dir / (archive.filename().string() + ".tiles");
    {
        std::ofstream out(list);
        for (const auto& t : asked) out << int(t.z) << ' ' << t.x << ' ' << t.y << '\n';
    }
    const auto output = testing::run_output(fmt::format("cd '{}' && node read_archive.mjs '{}' '{}'",
                                                        package_dir.string(), archive.string(), list.string()));
    auto parsed = json::parse(output, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) ADD_FAILURE() << "the package's reader failed: " << output;
    return parsed;
}

// Each asked tile present in both readers or in neither, at the same bytes, with the expected
// content once decoded.
void expect_same_tiles(const json& outside, const PmtilesReader& reader, const std::vector<Zxy>& asked,
                       const std::map<std::uint64_t, std::string>& expected) {
    const auto& tiles = outside["tiles"];
    ASSERT_EQ(tiles.size(), asked.size());
    std::size_t present = 0;
    for (std::size_t i = 0; i < tiles.size(); ++i) {
        const auto& t = asked[i];
        const auto& got = tiles[i];
        SCOPED_TRACE(fmt::format("tile {}/{}/{}", t.z, t.x, t.y));
        ASSERT_EQ(got["z"], t.z);
        ASSERT_EQ(got["x"], t.x);
        ASSERT_EQ(got["y"], t.y);
        auto found = run(find_tile(reader, t.z, t.x, t.y));
        ASSERT_TRUE(found) << found.error().message();
        const auto original = expected.find(zxy_to_tile_id(t.z, t.x, t.y));
        ASSERT_EQ(got["present"].get<bool>(), found->has_value());
        ASSERT_EQ(found->has_value(), original != expected.end());
        if (!*found) continue;
        ++present;
        EXPECT_EQ(got["offset"], (*found)->offset);
        EXPECT_EQ(got["length"], (*found)->length);
        auto bytes = run(fetch_map_range(reader.source, (*found)->offset, (*found)->length));
        ASSERT_TRUE(bytes) << bytes.error().message();
        const auto decoded = base64_decode_padded(got["content"].get<std::string>());
        ASSERT_TRUE(decoded);
        const std::string theirs(decoded->begin(), decoded->end());
        EXPECT_EQ(theirs, original->second);
        EXPECT_EQ(zorvi_content(reader.tile_compression, *bytes), theirs);
    }
    EXPECT_EQ(present, std::count_if(asked.begin(), asked.end(), [&](const Zxy& t) {
                  return expected.contains(zxy_to_tile_id(t.z, t.x, t.y));
              }));
}

struct Archive {
    const char* name;
    std::map<std::uint64_t, std::string> tiles;  // tile id -> content before compression
    PmtilesLayout layout;
    std::vector<Zxy> asked;
};

// Every tile of zooms 0 to `zoom`, a third of them one shared content, so that runs form.
void fill_zooms(Archive& a, std::uint8_t from, std::uint8_t zoom, std::uint32_t seed) {
    std::mt19937 rng(seed);
    for (std::uint8_t z = 0; z <= zoom; ++z)
        for (std::uint32_t x = 0; x < (1u << z); ++x)
            for (std::uint32_t y = 0; y < (1u << z); ++y) {
                a.asked.push_back({z, x, y});
                if (z < from) continue;
                a.tiles[zxy_to_tile_id(z, x, y)] =
                    rng() % 3 == 0 ? std::string("ocean") : fmt::format("tile {}/{}/{} {}", z, x, y, rng());
            }
}

// A sparse set of deep tiles, each asked for with its neighbour, which is mostly absent.
void add_deep(Archive& a, std::uint8_t from, std::uint8_t to, int count, std::uint32_t seed) {
    std::mt19937 rng(seed);
    for (int i = 0; i < count; ++i) {
        const auto z = static_cast<std::uint8_t>(from + rng() % (to - from + 1));
        const std::uint32_t n = 1u << z, x = rng() % n, y = rng() % n;
        a.tiles[zxy_to_tile_id(z, x, y)] = fmt::format("deep {}/{}/{}", z, x, y);
        a.asked.push_back({z, x, y});
        a.asked.push_back({z, (x + 1) % n, y});
    }
}

std::vector<Archive> archives() {
    std::vector<Archive> out;
    {
        Archive a{.name = "plain-root"};
        fill_zooms(a, 0, 4, 1);
        a.layout.max_zoom = 4;
        a.layout.west = 59'000'000, a.layout.south = 455'000'000, a.layout.east = 171'000'000,
        a.layout.north = 480'000'000;
        a.layout.center_zoom = 3, a.layout.center_lon = 115'000'000, a.layout.center_lat = 467'500'000;
        a.layout.metadata = R"({"name":"plain","vector_layers":[{"id":"water"}],"attribution":"\u00a9 test"})";
        out.push_back(std::move(a));
    }
    {
        Archive a{.name = "gzip-two-levels-of-leaves"};
        fill_zooms(a, 0, 5, 2);
        add_deep(a, 8, 14, 200, 3);
        a.layout.internal = 2;
        a.layout.tile_compression = 2;
        a.layout.leaf_size = 40;
        a.layout.leaf_levels = 2;
        a.layout.max_zoom = 14;
        a.layout.center_zoom = 14, a.layout.center_lon = -1'234'567, a.layout.center_lat = -8'765'432;
        out.push_back(std::move(a));
    }
    {
        Archive a{.name = "brotli-three-levels-from-zoom-2"};
        fill_zooms(a, 2, 4, 4);
        a.layout.min_zoom = 2;
        a.layout.max_zoom = 4;
        a.layout.tile_compression = 3;
        a.layout.leaf_size = 3;
        a.layout.leaf_levels = 3;
        a.layout.tile_type = 2;  // raster
        a.layout.west = -1'800'000'000, a.layout.south = -10, a.layout.east = 5, a.layout.north = 850'511'287;
        out.push_back(std::move(a));
    }
    {
        // Directories of compression code 0 (unknown) are plain to both readers; no metadata.
        Archive a{.name = "unknown-internal-no-metadata"};
        fill_zooms(a, 0, 3, 5);
        a.layout.internal = 0;
        a.layout.tile_compression = 0;
        a.layout.max_zoom = 3;
        a.layout.metadata = "";
        out.push_back(std::move(a));
    }
    return out;
}

TEST(PmtilesPackage, ReadsEveryTileAsZorviDoes) {
    if (testing::run_output("command -v node").empty()) ZORVI_MISSING("node is not installed");
    if (!fs::exists(package_dir / "node_modules/pmtiles/package.json"))
        ZORVI_MISSING("the pmtiles package is not installed in " << package_dir << " (scripts/install-deps.sh)");
    TempDir dir;
    for (auto& a : archives()) {
        SCOPED_TRACE(a.name);
        std::map<std::uint64_t, std::string> stored;
        for (const auto& [id, content] : a.tiles) stored[id] = compress(a.layout.tile_compression, content);
        const auto written = test_support::write_pmtiles(stored, a.layout);
        if (a.layout.leaf_size) ASSERT_GT(written.leaves, 0u);
        ASSERT_LT(written.entries, a.tiles.size()) << "runs were merged";
        const auto path = dir / fmt::format("{}.pmtiles", a.name);
        std::ofstream(path, std::ios::binary) << written.bytes;

        const auto outside = read_with_package(dir, path, a.asked);
        ASSERT_TRUE(outside.is_object());
        auto reader = run(read_pmtiles_header(LocalArchive{path}));
        ASSERT_TRUE(reader) << reader.error().message();

        const auto& h = outside["header"];
        EXPECT_EQ(h["specVersion"], 3);
        EXPECT_EQ(h["tileType"], reader->tile_type);
        EXPECT_EQ(h["tileCompression"], reader->tile_compression);
        EXPECT_EQ(h["maxZoom"], reader->max_zoom);
        EXPECT_EQ(h["minZoom"], a.layout.min_zoom);
        EXPECT_EQ(h["rootDirectoryOffset"], reader->root_offset);
        EXPECT_EQ(h["tileDataOffset"], reader->tile_data_offset);
        EXPECT_DOUBLE_EQ(h["minLon"].get<double>(), reader->west);
        EXPECT_DOUBLE_EQ(h["minLat"].get<double>(), reader->south);
        EXPECT_DOUBLE_EQ(h["maxLon"].get<double>(), reader->east);
        EXPECT_DOUBLE_EQ(h["maxLat"].get<double>(), reader->north);
        EXPECT_EQ(h["centerZoom"], a.layout.center_zoom);
        EXPECT_DOUBLE_EQ(h["centerLon"].get<double>(), a.layout.center_lon / 1e7);
        EXPECT_DOUBLE_EQ(h["centerLat"].get<double>(), a.layout.center_lat / 1e7);

        auto metadata = run(read_pmtiles_metadata(*reader));
        ASSERT_TRUE(metadata) << metadata.error().message();
        if (a.layout.metadata.empty()) {
            // Zorvi reads no metadata as an empty object; the package gives up on the empty text.
            EXPECT_EQ(*metadata, json::object());
            EXPECT_TRUE(outside["metadata"].contains("error")) << outside["metadata"];
        } else {
            EXPECT_EQ(outside["metadata"]["value"], *metadata);
            EXPECT_EQ(*metadata, json::parse(a.layout.metadata));
        }

        expect_same_tiles(outside, *reader, a.asked, a.tiles);
    }
}

// Archives laid out byte by byte as the format describes them, not made by the test writer: one
// like the package's own first fixture (a single zoom-0 vector tile, directories, metadata and
// tile in gzip, bounds 0,0 to 1,1), and a plain one whose directories spell out shared contents,
// runs, a leaf and a two-byte varint.
std::string le(std::uint64_t v, int bytes) {
    std::string out;
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
    return out;
}

struct Documented {
    const char* name;
    std::string root, metadata, leaves, data;  // as stored
    std::uint64_t addressed, entries, contents;
    std::uint8_t clustered, internal, tile_compression, tile_type, min_zoom, max_zoom;
    std::int32_t bounds[4];
    std::map<std::uint64_t, std::string> tiles;  // tile id -> content once decoded

    std::string bytes() const {
        const std::uint64_t root_at = 127, metadata_at = root_at + root.size(), leaves_at = metadata_at + metadata.size(),
                            data_at = leaves_at + leaves.size();
        std::string h = "PMTiles";
        h += '\x03';
        h += le(root_at, 8) + le(root.size(), 8) + le(metadata_at, 8) + le(metadata.size(), 8);
        h += le(leaves_at, 8) + le(leaves.size(), 8) + le(data_at, 8) + le(data.size(), 8);
        h += le(addressed, 8) + le(entries, 8) + le(contents, 8);
        for (std::uint8_t b : {clustered, internal, tile_compression, tile_type, min_zoom, max_zoom}) h += static_cast<char>(b);
        for (auto b : bounds) h += le(static_cast<std::uint32_t>(b), 4);
        h += std::string(9, '\0');  // centre zoom, longitude and latitude
        EXPECT_EQ(h.size(), 127u);
        return h + root + metadata + leaves + data;
    }
};

std::vector<Documented> documented() {
    using namespace std::string_literals;
    const std::string tile = "\x1a\x0a\x78\x02\x0a\x05water"s;  // a layer message's first bytes, as opaque content
    const auto stored_tile = testing::gzip(tile);
    Documented one{.name = "one gzip tile",
                   // 1 entry; id delta 0; run 1; its length; offset 0 (written as 0 + 1).
                   .root = testing::gzip("\x01\x00\x01"s + static_cast<char>(stored_tile.size()) + "\x01"s),
                   .metadata = testing::gzip(R"({"name":"one tile","format":"pbf"})"),
                   .leaves = "",
                   .data = stored_tile,
                   .addressed = 1, .entries = 1, .contents = 1,
                   .clustered = 0, .internal = 2, .tile_compression = 2, .tile_type = 1, .min_zoom = 0, .max_zoom = 0,
                   .bounds = {0, 0, 10'000'000, 10'000'000},
                   .tiles = {{0, tile}}};
    Documented spelled{
        .name = "plain directories with a leaf",
        // Ids 0 (abc), 1 to 4 as one run (zz, following on from abc: offset written as 0), and a
        // leaf pointer at id 5 (run 0, the leaf's 14 bytes at the start of the leaf section).
        .root = "\x03" "\x00\x01\x04" "\x01\x04\x00" "\x03\x02\x0e" "\x01\x00\x01"s,
        .metadata = R"({"name":"spelled out"})",
        // Id 6 shares abc (offset 0); ids 10 to 12 are one run of q (offset 5); id 341, a delta of
        // 331 (two varint bytes CB 02), is hi and follows on from q.
        .leaves = "\x03" "\x06\x04\xcb\x02" "\x01\x03\x01" "\x03\x01\x02" "\x01\x06\x00"s,
        .data = "abczzqhi",
        .addressed = 10, .entries = 5, .contents = 4,
        .clustered = 1, .internal = 1, .tile_compression = 1, .tile_type = 2, .min_zoom = 0, .max_zoom = 5,
        .bounds = {-1'800'000'000, -850'511'287, 1'800'000'000, 850'511'287},
        .tiles = {{0, "abc"}, {1, "zz"}, {2, "zz"}, {3, "zz"}, {4, "zz"}, {6, "abc"}, {10, "q"}, {11, "q"}, {12, "q"},
                  {341, "hi"}}};
    return {one, spelled};
}

TEST(PmtilesPackage, ReadsArchivesLaidOutByHandAsZorviDoes) {
    if (testing::run_output("command -v node").empty()) ZORVI_MISSING("node is not installed");
    if (!fs::exists(package_dir / "node_modules/pmtiles/package.json"))
        ZORVI_MISSING("the pmtiles package is not installed in " << package_dir << " (scripts/install-deps.sh)");
    TempDir dir;
    for (const auto& d : documented()) {
        SCOPED_TRACE(d.name);
        const auto path = dir / fmt::format("{}.pmtiles", d.tiles.size());
        std::ofstream(path, std::ios::binary) << d.bytes();
        std::vector<Zxy> asked;
        for (std::uint8_t z = 0; z <= d.max_zoom; ++z)
            for (std::uint32_t x = 0; x < (1u << z); ++x)
                for (std::uint32_t y = 0; y < (1u << z); ++y) asked.push_back({z, x, y});

        const auto outside = read_with_package(dir, path, asked);
        ASSERT_TRUE(outside.is_object());
        auto reader = run(read_pmtiles_header(LocalArchive{path}));
        ASSERT_TRUE(reader) << reader.error().message();
        const auto& h = outside["header"];
        EXPECT_EQ(h["rootDirectoryOffset"], 127);
        EXPECT_EQ(h["rootDirectoryLength"], d.root.size());
        EXPECT_EQ(h["numTileEntries"], d.entries);
        EXPECT_EQ(h["clustered"], d.clustered == 1);
        for (const auto& [field, mine, expected] :
             {std::tuple{"tileType", reader->tile_type, d.tile_type},
              std::tuple{"tileCompression", reader->tile_compression, d.tile_compression},
              std::tuple{"maxZoom", reader->max_zoom, d.max_zoom}}) {
            EXPECT_EQ(h[field], expected) << field;
            EXPECT_EQ(mine, expected) << field;
        }
        EXPECT_EQ(reader->directories_gzip, d.internal == 2);
        const double bounds[] = {reader->west, reader->south, reader->east, reader->north};
        const char* names[] = {"minLon", "minLat", "maxLon", "maxLat"};
        for (int i = 0; i < 4; ++i) {
            EXPECT_DOUBLE_EQ(bounds[i], d.bounds[i] / 1e7) << names[i];
            EXPECT_DOUBLE_EQ(h[names[i]].get<double>(), d.bounds[i] / 1e7) << names[i];
        }
        auto metadata = run(read_pmtiles_metadata(*reader));
        ASSERT_TRUE(metadata) << metadata.error().message();
        EXPECT_EQ(outside["metadata"]["value"], *metadata);
        EXPECT_TRUE(metadata->contains("name"));
        expect_same_tiles(outside, *reader, asked, d.tiles);
    }
}

}  // namespace
}  // namespace zorvi::maps
