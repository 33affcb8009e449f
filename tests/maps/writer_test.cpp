// The map writer: ranged reads joined into batches, one transaction each, tiles stored as the page
// is served them, the metadata rows and the private work file renamed into place.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <random>
#include <set>

#include "maps/mbtiles.hpp"
#include "maps/range_host.hpp"
#include "maps/sqlite_cli.hpp"
#include "maps/task.hpp"
#include "maps/writer.hpp"
#include "maps/writer_fixture.hpp"
#include "maps/zlib_fault.hpp"
#include "support/needs.hpp"
#include "support/temp_dir.hpp"

namespace zorvi::maps {
namespace {

using test_support::RangeHost;
using test_support::TempDir;
using testing::Progress;

struct Slice {
    std::uint64_t offset;
    std::uint32_t length;
};

// A plan over the host's blob: one tile per slice, at zoom 5 along the top row.
MapPlan plan_of(const std::vector<Slice>& slices) {
    MapPlan plan;
    std::set<std::uint64_t> seen;
    std::uint32_t x = 0;
    for (const auto& s : slices) {
        // The column is the slice's position in the list, which lets a test find a slice's row
        // again. Zoom 5 has 32 columns, so more than 32 slices would leave the grid.
        plan.tiles.push_back({x++, 5, 0, s.offset, s.length});
        // Tiles at one offset share their bytes, so `bytes` takes them once: slices {100, 50},
        // {100, 50}, {100000, 20} give three tiles and 70 bytes. The offset alone decides, so
        // equal offsets must come with equal lengths.
        if (seen.insert(s.offset).second) plan.bytes += s.length;
    }
    plan.count = plan.tiles.size();
    plan.max_zoom = 5;
    return plan;
}

// With the default compression 1 the tiles are stored byte for byte, so a test can compare rows
// with the blob; with code 0 they are wrapped in gzip.
PmtilesReader reader_on(const RangeHost& host, std::uint8_t compression = 1) {
    PmtilesReader r;
    r.source = RemoteArchive{host.url("/blob"), testing::client()};
    r.tile_compression = compression;
    return r;
}

std::string rows(const std::filesystem::path& file, const std::string& sql) {
    // A failed command becomes a text that no expected output matches, so the comparison fails and
    // shows it.
    return testing::sqlite3_cli(file, sql).value_or("<sqlite3 failed>");
}

TEST(MapWriterBatches, GapsAndSpansDecideTheNumberOfReads) {
    if (!testing::have("sqlite3")) ZORVI_MISSING("the sqlite3 command is not installed");
    RangeHost host;
    std::string blob(5u << 20, '\0');
    // Random bytes reveal a slice taken from a wrong offset, which a uniform blob would hide; the
    // fixed seed keeps every run the same.
    std::mt19937 rng(5);
    for (auto& c : blob) c = static_cast<char>(rng());
    host.put("/blob", blob);
    TempDir dir;
    Maps maps(dir / "maps");
    // Two slices of 2 MiB fill a span of exactly 4 MiB, and one byte more splits the read. The
    // blob of 5 MiB leaves room for that byte.
    const std::uint32_t half = 2u << 20;
    // `reads` is the number of requests the host should see. In the first case one slice ends at
    // 10 and the next starts at 10 + 65536, a gap of exactly 65536 that is still read through; one
    // byte more costs a second request. In the unordered case the slices at 0 and 100 are 95 bytes
    // apart and share a read, while the one at 300000 needs its own.
    const struct {
        const char* name;
        std::vector<Slice> slices;
        std::size_t reads;
    } cases[] = {
        {"gap of 65536", {{0, 10}, {10 + 65536, 10}}, 1},
        {"gap of 65537", {{0, 10}, {10 + 65537, 10}}, 2},
        {"exactly 4 MiB", {{0, half}, {half, half}}, 1},
        {"just over 4 MiB", {{0, half}, {half, half + 1}}, 2},
        {"unordered offsets", {{300000, 5}, {0, 5}, {100, 5}}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = host.requests();
        const auto reader = reader_on(host);
        auto info = testing::run(write_map_file(maps, reader, plan_of(c.slices), c.name, {}, nullptr, {}));
        ASSERT_TRUE(info) << info.error().describe();
        EXPECT_EQ(host.requests() - before, c.reads);
        // The map names hold spaces, so the file name is taken from the answer and not built here.
        const auto file = dir / "maps" / info->file;
        EXPECT_EQ(rows(file, "SELECT count(*) FROM tiles"), fmt::format("{}\n", c.slices.size()));
        // Each row holds exactly its own slice.
        for (std::size_t i = 0; i < c.slices.size(); ++i) {
            auto stored = open_map_file(file);
            ASSERT_TRUE(stored);
            auto stmt = store::sql::Stmt::prepare(*stored, read_tile_sql);
            ASSERT_TRUE(stmt);
            // Zoom, column and row are bound in that order. Map files count rows from the south,
            // so the top row y = 0 of zoom 5 is stored as 2^5 - 1 - 0 = 31.
            ASSERT_TRUE(stmt->bind(1, std::int64_t{5}) && stmt->bind(2, std::int64_t(i)) && stmt->bind(3, std::int64_t{31}));
            ASSERT_TRUE(*stmt->step());
            EXPECT_EQ(*stmt->blob(0), blob.substr(c.slices[i].offset, c.slices[i].length)) << "tile " << i;
        }
    }
}

TEST(MapWriterBatches, SharedContentIsReadOnceStoredPerTileAndCountedOnce) {
    if (!testing::have("sqlite3")) ZORVI_MISSING("the sqlite3 command is not installed");
    RangeHost host;
    host.put("/blob", std::string(200000, 'q'));
    TempDir dir;
    Maps maps(dir / "maps");
    Progress progress;
    const auto reader = reader_on(host);
    auto info = testing::run(
        write_map_file(maps, reader, plan_of({{100, 50}, {100, 50}, {100000, 20}}), "shared", {}, nullptr, progress.sink()));
    ASSERT_TRUE(info) << info.error().describe();
    // The equal slices need one read. Offset 100000 lies 99850 bytes past their end, over the
    // 65536 limit, so it takes a second. Progress counts the shared 50 bytes once, 50 of 70 and
    // then 70 of 70, though the rows hold 120 bytes.
    EXPECT_EQ(host.requests(), 2u);
    EXPECT_EQ(progress.events, (std::vector<testing::Event>{{"downloading", 50, 70}, {"downloading", 70, 70}}));
    EXPECT_EQ(rows(dir / "maps/shared.mbtiles", "SELECT tile_column, length(tile_data) FROM tiles ORDER BY tile_column"),
              "0|50\n1|50\n2|20\n");
}

TEST(MapWriterBatches, NothingPlannedCreatesNothingAndACancelStopsBetweenReads) {
    RangeHost host;
    host.put("/blob", std::string(400000, 'q'));
    TempDir dir;
    Maps maps(dir / "maps");
    const auto reader = reader_on(host);
    auto empty = testing::run(write_map_file(maps, reader, MapPlan{}, "none", {}, nullptr, {}));
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message(), "The map has nothing in that area");
    // An empty plan is refused before even the maps folder is made.
    EXPECT_FALSE(std::filesystem::exists(dir / "maps"));

    // Gaps of 99990 bytes keep the three slices in three reads, so there are points between reads
    // at which a cancel can take effect.
    const auto plan = plan_of({{0, 10}, {100000, 10}, {200000, 10}});
    Progress progress;
    // The cancel is asked from inside the first progress event. No second event follows, and the
    // work file stays behind with the one row of the first batch, committed in its own
    // transaction.
    auto cancel_after_first = [&](std::string_view phase, std::uint64_t done, std::uint64_t total) {
        progress.sink()(phase, done, total);
        maps.request_cancel();
    };
    auto stopped = testing::run(write_map_file(maps, reader, plan, "cut", {}, nullptr, cancel_after_first));
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().message(), "Cancelled");
    EXPECT_EQ(progress.events.size(), 1u);
    EXPECT_TRUE(std::filesystem::exists(dir / "maps/cut.mbtiles.part"));
    EXPECT_FALSE(std::filesystem::exists(dir / "maps/cut.mbtiles"));
    EXPECT_EQ(*testing::sqlite3_cli(dir / "maps/cut.mbtiles.part", "SELECT count(*) FROM tiles"), "1\n");

    // Asked during the last read: the write completes.
    maps.clear_cancel();
    std::size_t seen = 0;
    auto cancel_at_last = [&](std::string_view, std::uint64_t, std::uint64_t) {
        // Two reads give two events, so the second is the last. No read is left to stop, and the
        // map is finished under the same name, whose leftover work file does not get in the way.
        if (++seen == 2) maps.request_cancel();
    };
    auto finished = testing::run(write_map_file(maps, reader, plan_of({{0, 10}, {100000, 10}}), "cut", {}, nullptr, cancel_at_last));
    ASSERT_TRUE(finished) << finished.error().describe();
    EXPECT_FALSE(std::filesystem::exists(dir / "maps/cut.mbtiles.part"));
}

// Tiles of an archive whose compression the map does not keep are stored gzip-wrapped; when zlib
// cannot set up a stream the batch fails with a sentence and stores no tile at all.
TEST(MapWriterBatches, ATileThatCannotBeCompressedFailsTheWrite) {
    if (!testing::have("sqlite3")) ZORVI_MISSING("the sqlite3 command is not installed");
    RangeHost host;
    host.put("/blob", std::string(100, 'q') + "tile bytes" + std::string(100, 'r'));
    TempDir dir;
    Maps maps(dir / "maps");
    const auto reader = reader_on(host, 0);
    // The slices are 95 bytes apart and so fall in one batch. The first one is column 0 and covers
    // the text "tile bytes".
    const auto plan = plan_of({{100, 10}, {0, 5}});

    // One failing set-up is enough: the other tile of the batch must not be stored either, so the
    // work file has 0 rows.
    testing::failing_deflate_inits = 1;
    auto failed = testing::run(write_map_file(maps, reader, plan, "wrapped", {}, nullptr, {}));
    // Set back to 0 before an assertion can leave the test, so that an unused failure does not
    // reach a later gzip.
    testing::failing_deflate_inits = 0;
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "Couldn't compress a map tile");
    EXPECT_FALSE(std::filesystem::exists(dir / "maps/wrapped.mbtiles"));
    EXPECT_EQ(rows(dir / "maps/wrapped.mbtiles.part", "SELECT count(*) FROM tiles"), "0\n");

    // The same name again, with the failed write's work file still there: the second try has to
    // succeed all the same.
    auto written = testing::run(write_map_file(maps, reader, plan, "wrapped", {}, nullptr, {}));
    ASSERT_TRUE(written) << written.error().describe();
    auto db = open_map_file(dir / "maps/wrapped.mbtiles");
    ASSERT_TRUE(db);
    auto stmt = store::sql::Stmt::prepare(*db, "SELECT tile_data FROM tiles WHERE tile_column = 0");
    ASSERT_TRUE(stmt);
    ASSERT_TRUE(stmt->step().value_or(false));
    auto blob = stmt->blob(0);
    ASSERT_TRUE(blob);
    auto inflated = gunzip_tile(*blob);
    ASSERT_TRUE(inflated) << inflated.error().describe();
    EXPECT_EQ(*inflated, "tile bytes");
}

TEST(MapWriterText, NumbersAndTheLayerRow) {
    // `map_number` writes plain decimals: 0.0000001 does not become 1e-07, and 180 gets no
    // fraction.
    const struct {
        double value;
        const char* text;
    } numbers[] = {{9.5, "9.5"}, {0.0000001, "0.0000001"}, {180, "180"}, {-85.051128, "-85.051128"}, {0, "0"}};
    for (const auto& n : numbers) EXPECT_EQ(map_number(n.value), n.text);

    // Of the metadata only `vector_layers` is kept, and null stands in when it is absent or the
    // metadata itself is null. The JSON library sorts object keys, so `fields` comes before `id`
    // and `class` before `name` whatever the input order.
    const struct {
        const char* metadata;
        const char* row;
    } layers[] = {
        {R"({"vector_layers":[{"id":"roads","fields":{"name":"String","class":"String"}}]})",
         R"({"vector_layers":[{"fields":{"class":"String","name":"String"},"id":"roads"}]})"},
        {R"({"name":"x"})", R"({"vector_layers":null})"},
        {"null", R"({"vector_layers":null})"},
    };
    for (const auto& l : layers) EXPECT_EQ(map_json_row(nlohmann::json::parse(l.metadata)), l.row) << l.metadata;
}

// The archive's tiles as the map stores them: gzip and plain as they came, brotli and zstd as a
// gzip of the decoded tile.
TEST(MapWriterFile, TheWrittenMapAsSqliteAndGdalReadIt) {
    for (const char* tool : {"sqlite3", "ogrinfo", "brotli", "zstd"})
        if (!testing::have(tool)) ZORVI_MISSING("the " << tool << " command is not installed (Debian sqlite3, gdal-bin, brotli, zstd)");
    TempDir dir;
    const std::string tile = testing::roads_tile();
    testing::save_file(dir / "tile", tile);
    // Command line tools make the two inputs, so decoding is checked against independent encoders.
    ASSERT_TRUE(testing::run(fmt::format("brotli -o '{0}/tile.br' '{0}/tile' && zstd -q -o '{0}/tile.zst' '{0}/tile'",
                                         dir.path().string())));
    const struct {
        const char* name;
        std::uint8_t code;
        std::string content;
        bool as_stored;
    } cases[] = {
        {"plain", 1, tile, true},
        {"gzip", 2, testing::gzip(tile), true},
        {"brotli", 3, testing::read_file(dir / "tile.br"), false},
        {"zstd", 4, testing::read_file(dir / "tile.zst"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::PmtilesLayout layout;
        layout.tile_compression = c.code;
        layout.max_zoom = 1;
        layout.metadata = testing::roads_metadata;
        // The archive holds degrees times 10,000,000: 95000000 is 9.5, and the bounds row below
        // reads 9.5,49.5,10.5,50.5.
        layout.west = 95000000, layout.south = 495000000, layout.east = 105000000, layout.north = 505000000;
        std::map<std::uint64_t, std::string> tiles;
        // Id 0 is the single tile of zoom 0, and ids 1 to 4 are the four of zoom 1. The bounds lie
        // within the north-east quarter of the world, so the import takes id 0 and one of the
        // four, 2 tiles in all. They share one content, so the loop below need not know which row
        // it reads.
        for (std::uint64_t id = 0; id < 5; ++id) tiles[id] = c.content;
        const auto source = dir / (std::string(c.name) + ".pmtiles");
        testing::save_file(source, test_support::write_pmtiles(tiles, layout).bytes);

        Maps maps(dir / "maps");
        Progress progress;
        auto info = testing::run(map_import(maps, source.string(), progress.sink()));
        ASSERT_TRUE(info) << info.error().describe();
        const auto file = dir / "maps" / info->file;
        EXPECT_EQ(info->file, std::string(c.name) + ".mbtiles");

        // Rowid order is the order of creation, so this fixes the sequence of the statements as
        // well as their text.
        EXPECT_EQ(rows(file, "SELECT sql FROM sqlite_master ORDER BY rowid"),
                  "CREATE TABLE metadata(name TEXT, value TEXT)\n"
                  "CREATE TABLE tiles(zoom_level INTEGER, tile_column INTEGER, tile_row INTEGER, tile_data BLOB)\n"
                  "CREATE UNIQUE INDEX tile_index ON tiles(zoom_level, tile_column, tile_row)\n");
        EXPECT_EQ(rows(file, "SELECT name, value FROM metadata ORDER BY rowid"),
                  fmt::format("name|{}\nformat|pbf\nbounds|9.5,49.5,10.5,50.5\nminzoom|0\nmaxzoom|1\n"
                              "attribution|<b>Test</b>\n"
                              "json|{{\"vector_layers\":[{{\"fields\":{{\"class\":\"String\",\"name\":\"String\"}},"
                              "\"id\":\"roads\",\"minzoom\":0}}]}}\ngenerator|Zorvi\n",
                              c.name));
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_FALSE(std::filesystem::exists(file.string() + ".part"));

        auto db = open_map_file(file);
        ASSERT_TRUE(db);
        auto stmt = store::sql::Stmt::prepare(*db, "SELECT tile_data FROM tiles");
        ASSERT_TRUE(stmt);
        int count = 0;
        while (*stmt->step()) {
            ++count;
            const std::string stored = *stmt->blob(0);
            if (c.as_stored) {
                EXPECT_EQ(stored, c.content);
            } else {
                // A gzip header has 10 bytes, so this guards the reads up to index 9. Byte 3 at 0
                // means no optional fields such as a file name, bytes 4 to 7 are the time and byte
                // 9 is the system. With these fixed, the header tells nothing of when or on what
                // system the map was written.
                ASSERT_GE(stored.size(), 10u);
                EXPECT_EQ(stored.substr(0, 4), std::string("\x1f\x8b\x08\x00", 4)) << "gzip with no name";
                EXPECT_EQ(stored.substr(4, 4), std::string(4, '\0')) << "no time";
                EXPECT_EQ(static_cast<unsigned char>(stored[9]), 255) << "system unknown";
                EXPECT_EQ(*gunzip_tile(stored), tile);
            }
        }
        EXPECT_EQ(count, 2) << "zooms 0 and 1 over the archive's own bounds";
        EXPECT_EQ(std::get<0>(progress.events.front()), "planning");

        // GDAL, as an outside reader, has to find the layer by name; -ro keeps it from changing
        // the file.
        const auto listed = testing::run_output(fmt::format("ogrinfo -ro -q '{}'", file.string()));
        EXPECT_NE(listed.find("roads"), std::string::npos) << listed;
        std::filesystem::remove_all(dir / "maps");
    }
}

TEST(MapWriterFile, AnAttributionThatIsNoTextGivesTheDefault) {
    if (!testing::have("sqlite3")) ZORVI_MISSING("the sqlite3 command is not installed");
    TempDir dir;
    test_support::PmtilesLayout layout;
    // The attribution is a number, valid JSON but no text, and the import must not fail on it.
    // There are no vector layers either, hence the null in the json row.
    layout.metadata = R"({"attribution":5})";
    testing::save_file(dir / "a.pmtiles", test_support::write_pmtiles({{0, testing::roads_tile()}}, layout).bytes);
    Maps maps(dir / "maps");
    auto info = testing::run(map_import(maps, (dir / "a.pmtiles").string(), {}));
    ASSERT_TRUE(info) << info.error().describe();
    EXPECT_EQ(rows(dir / "maps/a.mbtiles", "SELECT value FROM metadata WHERE name IN ('attribution', 'json') ORDER BY rowid"),
              std::string(default_attribution) + "\n{\"vector_layers\":null}\n");
    EXPECT_EQ(info->attribution, default_attribution);
}

}  // namespace
}  // namespace zorvi::maps
