// Downloads from a loopback map host and imports of map files from elsewhere on the computer.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "dispatch/fake_app.hpp"
#include "maps/map_fixture.hpp"
#include "support/child_process.hpp"
#include "support/command_call.hpp"
#include "maps/range_host.hpp"
#include "maps/task.hpp"
#include "maps/writer.hpp"
#include "maps/writer_fixture.hpp"
#include "support/temp_dir.hpp"

namespace zorvi::maps {
namespace {

using test_support::RangeHost;
using test_support::TempDir;
using testing::Event;
using testing::Progress;

// West, south, east, north in degrees. The area lies within a single tile at each of zooms 0 to 3,
// which is where the four tiles of the estimates below come from.
const Bounds around_ten{9.5, 49.5, 10.5, 50.5};

// A map server and the build cache pointed at it. The answers are put in place after the cache is
// built, which works because the list is fetched when a build is first needed.
struct Host {
    // Must stay declared before build: members are initialised in declaration order, and build
    // takes its addresses from host.
    RangeHost host;
    MapBuildCache build;
    explicit Host(const std::string& archive)
        : build(MapHosts{host.url("/builds.json"), host.url("")}) {
        // Three builds are listed but just the last one is served, so choosing another build would
        // make the download fail.
        host.put("/builds.json", R"([{"key":"a.pmtiles"},{"key":"b.pmtiles"},{"key":"c.pmtiles","size":1}])");
        host.put("/c.pmtiles", archive);
    }
    // Counts the requests that asked for no byte range. Archive reads ask for ranges, so what
    // remains are the reads of the build list.
    std::size_t list_reads() const {
        std::size_t n = 0;
        for (const auto& r : host.ranges()) n += r.empty();
        return n;
    }
};

// Zooms 0 to 3 of the world, each tile a content of its own 70,000 bytes: every tile is one read.
std::string big_tile_archive(std::uint8_t tile_type = 1) {
    // Type 1 is accepted as vector tiles. Type 2 gives the same archive marked as raster, which
    // the download refuses.
    test_support::PmtilesLayout layout;
    layout.max_zoom = 3;
    layout.tile_type = tile_type;
    layout.metadata = testing::roads_metadata;
    return test_support::write_pmtiles(testing::world_tiles(3, 70000), layout).bytes;
}

TEST(MapDownload, UsesTheLastBuildOncePerProcessAndEndsWithTheEstimatedBytes) {
    Host h(big_tile_archive());
    TempDir dir;
    Maps maps(dir / "maps");
    auto estimate = testing::run(map_estimate(maps, h.build, around_ten, 3));
    ASSERT_TRUE(estimate) << estimate.error().describe();
    EXPECT_EQ(estimate->tiles, 4u);
    EXPECT_EQ(estimate->max_zoom, 3);
    EXPECT_EQ(h.build.url(), h.host.url("/c.pmtiles"));

    Progress progress;
    // Asks for zoom 9 although the archive ends at 3. The event count below shows that the extra
    // zooms add no tiles.
    auto info = testing::run(map_download(maps, h.build, around_ten, 9, "Around Ten", progress.sink()));
    ASSERT_TRUE(info) << info.error().describe();
    // The estimate and the download together read the list once, because the cache keeps the
    // address the estimate resolved.
    EXPECT_EQ(h.list_reads(), 1u);
    EXPECT_EQ(info->file, "around-ten.mbtiles");
    EXPECT_EQ(info->name, "Around Ten");
    EXPECT_EQ(info->bounds, around_ten);
    ASSERT_GE(progress.events.size(), 3u);
    EXPECT_EQ(progress.events.front(), (Event{"planning", 0, 0}));
    EXPECT_EQ(progress.events.back(), (Event{"downloading", estimate->bytes, estimate->bytes}));
    // One planning event and then one for each tile, as every tile is a read of its own: 1 + 4 =
    // 5.
    EXPECT_EQ(progress.events.size(), 1 + estimate->tiles);
    // Tile 3/4/2 holds the area: at zoom 3 a tile is 45 degrees wide, and longitude 10 gives (10 +
    // 180) / 45 = 4.2, so column 4. Latitude 50 falls in row 2.
    EXPECT_TRUE(read_tile(maps, TileLayer::vector, 3, 4, 2));
}

TEST(MapDownload, RefusalsAndCancelsLeaveWhatThePartSays) {
    TempDir dir;
    Maps maps(dir / "maps");
    {
        Host raster(big_tile_archive(2));
        Progress progress;
        auto refused = testing::run(map_download(maps, raster.build, around_ten, 3, "r", progress.sink()));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message(), "Only vector maps (Mapbox Vector Tiles) can be used");
        // The tile type is checked before planning is announced, so the page sees no progress for
        // a map that can't be used.
        EXPECT_TRUE(progress.events.empty());
    }
    Host h(big_tile_archive());
    {
        // One tile in the far north-west, none at zoom 0: the area's plan finds nothing.
        test_support::PmtilesLayout layout;
        layout.max_zoom = 3;
        layout.pad_to = 20000;
        RangeHost& host = h.host;
        // Tile 3/0/0 ends at longitude -135, while the area asked for starts at 170 east and lies
        // near the South Pole, so no tile of the archive touches it.
        host.put("/c.pmtiles", test_support::write_pmtiles({{zxy_to_tile_id(3, 0, 0), "x"}}, layout).bytes);
        auto empty = testing::run(map_download(maps, h.build, {170, -80, 171, -79}, 3, "e", {}));
        ASSERT_FALSE(empty);
        EXPECT_EQ(empty.error().message(), "The map has nothing in that area");
        // The folder itself is missing: nothing is created on disk until the plan has found tiles.
        EXPECT_FALSE(std::filesystem::exists(dir / "maps"));
        // Puts the full archive back, since the cancelled and repeated downloads below use the
        // same host.
        host.put("/c.pmtiles", big_tile_archive());
    }
    // Builds a sink that records events and asks for a cancel from within the running download.
    // The phase is copied because the parameter is gone once the sink is returned, while progress
    // and maps refer to objects that outlive the run.
    auto cancel_on = [&](std::string phase, Progress& progress) -> MapProgressSink {
        return [&, phase](std::string_view p, std::uint64_t done, std::uint64_t total) {
            progress.sink()(p, done, total);
            if (p == phase) maps.request_cancel();
        };
    };
    Progress planning;
    auto cut_planning = testing::run(map_download(maps, h.build, around_ten, 3, "Cut", cancel_on("planning", planning)));
    ASSERT_FALSE(cut_planning);
    EXPECT_EQ(cut_planning.error().message(), "Cancelled");
    EXPECT_FALSE(std::filesystem::exists(dir / "maps"));

    // An older map of the same name serves until the new one is in place.
    testing::write_map(dir / "maps/cut.mbtiles", {{"name", "Cut"}, {"format", "pbf"}}, {{3, 4, 2, "old"}});
    // The file was written behind the back of maps, so a rescan is needed before its tiles can be
    // read.
    ASSERT_TRUE(rescan_maps(maps));
    Progress writing;
    auto cut_writing = testing::run(map_download(maps, h.build, around_ten, 3, "Cut", cancel_on("downloading", writing)));
    ASSERT_FALSE(cut_writing);
    EXPECT_EQ(cut_writing.error().message(), "Cancelled");
    // A cancel while writing keeps the work file, unlike one while planning. The list still has
    // one entry, so a .part file doesn't count as a map.
    EXPECT_TRUE(std::filesystem::exists(dir / "maps/cut.mbtiles.part"));
    EXPECT_EQ(list_maps(dir / "maps").size(), 1u);
    EXPECT_EQ(read_tile(maps, TileLayer::vector, 3, 4, 2)->bytes, "old");

    // The next download of the name starts the work file afresh and replaces the old map.
    std::optional<std::string> served_meanwhile;
    // Keeps the tile read at the first event and ignores later ones, which shows what is served
    // while the download is still under way.
    auto watch = [&](std::string_view, std::uint64_t, std::uint64_t) {
        if (!served_meanwhile) served_meanwhile = read_tile(maps, TileLayer::vector, 3, 4, 2)->bytes;
    };
    auto info = testing::run(map_download(maps, h.build, around_ten, 3, "Cut", watch));
    ASSERT_TRUE(info) << info.error().describe();
    EXPECT_EQ(served_meanwhile, "old");
    EXPECT_FALSE(std::filesystem::exists(dir / "maps/cut.mbtiles.part"));
    // The same tile now has other bytes and the list still has one map, so the new file took the
    // place of the old one rather than joining it.
    EXPECT_NE(read_tile(maps, TileLayer::vector, 3, 4, 2)->bytes, "old");
    EXPECT_EQ(list_maps(dir / "maps").size(), 1u);
}

TEST(MapDownload, OneWriteAtATime) {
    Host h(big_tile_archive());
    TempDir dir;
    Maps maps(dir / "maps");
    // Takes the write slot by hand to act as a write in progress. Whoever gets true here must call
    // end_write, or every later download and import is refused.
    ASSERT_TRUE(maps.begin_write());
    auto download = testing::run(map_download(maps, h.build, around_ten, 3, "x", {}));
    ASSERT_FALSE(download);
    EXPECT_EQ(download.error().message(), "A map is already being downloaded or imported");
    // x.pmtiles doesn't exist, yet the answer is about the busy slot, so the slot is checked
    // before the source file.
    auto import = testing::run(map_import(maps, (dir / "x.pmtiles").string(), {}));
    ASSERT_FALSE(import);
    EXPECT_EQ(import.error().message(), "A map is already being downloaded or imported");
    maps.end_write();
    EXPECT_TRUE(testing::run(map_download(maps, h.build, around_ten, 3, "x", {})));
    EXPECT_TRUE(maps.begin_write()) << "a finished download lets the next write start";
}

TEST(MapBuilds, ListFaultsLeaveTheCacheEmpty) {
    const struct {
        const char* list;
        const char* text;
    } cases[] = {
        {"[]", "No map builds listed"},
        {R"([{"name":"x"}])", "Couldn't read the list of map builds"},
        {R"({"key":"x"})", "Couldn't read the list of map builds"},
        {"not json", "Couldn't read the list of map builds"},
    };
    // An empty list has a text of its own. An entry without a key, an object in place of the array
    // and text that isn't JSON share the other one. The address stays unset after each, so a
    // failed read is never remembered as a build.
    for (const auto& c : cases) {
        RangeHost host;
        host.put("/builds.json", c.list);
        MapBuildCache build(MapHosts{host.url("/builds.json"), host.url("")});
        auto resolved = testing::run(resolve_map_build(build));
        ASSERT_FALSE(resolved) << c.list;
        EXPECT_EQ(resolved.error().message(), c.text) << c.list;
        EXPECT_FALSE(build.url()) << c.list;
    }
    // First no list has been put on the host, then a sound list comes with status 500. The second
    // call uses the same cache and has to fail on the status, as the body alone would be accepted.
    RangeHost host;
    MapBuildCache missing(MapHosts{host.url("/builds.json"), host.url("")});
    auto resolved = testing::run(resolve_map_build(missing));
    ASSERT_FALSE(resolved);
    EXPECT_EQ(resolved.error().message(), "Couldn't read the list of map builds");
    host.put("/builds.json", R"([{"key":"x"}])");
    host.answer_with(500);
    auto failing = testing::run(resolve_map_build(missing));
    ASSERT_FALSE(failing);
    EXPECT_EQ(failing.error().message(), "Couldn't read the list of map builds") << "the server answered";
}

TEST(MapBuilds, AServerNobodyAnswersForSaysTheComputerMayBeOffline) {
    // Here the connection itself fails, which gets a different text from a server that answers
    // badly.
    test_support::RefusingPort closed;
    const auto gone = closed.url("/builds.json");
    MapBuildCache build(MapHosts{gone, gone});
    auto resolved = testing::run(resolve_map_build(build));
    ASSERT_FALSE(resolved);
    EXPECT_EQ(resolved.error().message(),
              "Couldn't reach the map server: this computer seems to be offline, or the server can't be reached");
    EXPECT_FALSE(build.url());
}

TEST(MapImport, NamesRefusalsAndKinds) {
    TempDir dir;
    const auto from = dir / "from";
    std::filesystem::create_directories(from);
    Maps maps(dir / "maps");
    auto import = [&](const std::string& name) { return testing::run(map_import(maps, (from / name).string(), {})); };

    // The extension is matched whatever its case, and the stored name is lower-cased: ALPS.MBTILES
    // becomes alps.mbtiles.
    testing::write_map(from / "ALPS.MBTILES", {{"name", "Alps"}, {"format", "pbf"}}, {{0, 0, 0, "a"}});
    auto alps = import("ALPS.MBTILES");
    ASSERT_TRUE(alps) << alps.error().describe();
    EXPECT_EQ(alps->file, "alps.mbtiles");
    EXPECT_EQ(::access((dir / "maps/alps.mbtiles").c_str(), F_OK), 0);

    // A taken name: refused, the map there untouched.
    const auto before = testing::read_file(dir / "maps/alps.mbtiles");
    // The name in the metadata differs, so the clash is about the file name alone. Comparing all
    // bytes afterwards shows that the refused import wrote nothing into the existing map.
    testing::write_map(from / "alps.mbtiles", {{"name", "Other"}}, {{0, 0, 0, "b"}});
    auto taken = import("alps.mbtiles");
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().message(), "A map with that name is already here");
    EXPECT_EQ(testing::read_file(dir / "maps/alps.mbtiles"), before);

    // Raster tiles are fine in an MBTiles file, but the PMTiles archive with tile type 2 below is
    // refused.
    testing::write_map(from / "photo.mbtiles", {{"name", "Photo"}, {"format", "png"}}, {{0, 0, 0, "png"}});
    auto raster = import("photo.mbtiles");
    ASSERT_TRUE(raster) << raster.error().describe();
    EXPECT_EQ(raster->format, "png");

    test_support::PmtilesLayout raster_layout;
    raster_layout.tile_type = 2;
    testing::save_file(from / "photo.pmtiles", test_support::write_pmtiles({{0, "png"}}, raster_layout).bytes);
    auto raster_archive = import("photo.pmtiles");
    ASSERT_FALSE(raster_archive);
    EXPECT_EQ(raster_archive.error().message(), "Only vector maps (Mapbox Vector Tiles) can be used");

    const auto archive = test_support::write_pmtiles({{0, testing::roads_tile()}}).bytes;
    // The file name is lower-cased and its space becomes a hyphen, while the name shown keeps its
    // spelling.
    testing::save_file(from / "Alps North.pmtiles", archive);
    auto north = import("Alps North.pmtiles");
    ASSERT_TRUE(north) << north.error().describe();
    EXPECT_EQ(north->file, "alps-north.mbtiles");
    EXPECT_EQ(north->name, "Alps North");

    // The bytes FF FE are not valid UTF-8, so no name can be drawn from them and the import uses a
    // fixed one instead of failing.
    testing::save_file(from / "\xff\xfe.pmtiles", archive);
    auto unnamed = import("\xff\xfe.pmtiles");
    ASSERT_TRUE(unnamed) << unnamed.error().describe();
    EXPECT_EQ(unnamed->file, "imported-map.mbtiles");
    EXPECT_EQ(unnamed->name, "Imported map");

    // Counted before the two refusals, so the same count afterwards shows that neither left a map
    // behind.
    const auto listed = list_maps(dir / "maps").size();
    // The extension is right but the content is plain text, so this is refused for what is in the
    // file. The notes.txt below is refused for its extension.
    testing::save_file(from / "x.mbtiles", "just some text\n");
    auto text = import("x.mbtiles");
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().message(), "Not a usable MBTiles map");
    testing::save_file(from / "notes.txt", "notes\n");
    auto notes = import("notes.txt");
    ASSERT_FALSE(notes);
    EXPECT_EQ(notes.error().message(), "Choose an .mbtiles or .pmtiles map file");
    EXPECT_EQ(list_maps(dir / "maps").size(), listed);
    EXPECT_FALSE(std::filesystem::exists(dir / "maps/x.mbtiles"));
    EXPECT_FALSE(std::filesystem::exists(dir / "maps/notes.mbtiles"));
}

TEST(MapImport, ACopyCutShortLeavesNothingUnderTheName) {
    TempDir dir;
    const auto source = dir / "big.mbtiles";
    // The tile alone is 300,000 bytes, far above the limit of 65,536 set in the child, so the copy
    // can't finish there.
    testing::write_map(source, {{"name", "Big"}}, {{0, 0, 0, std::string(300000, 'z')}});
    Maps maps(dir / "maps");
    std::filesystem::create_directories(dir / "maps");
    // In a child: the file size limit holds for the whole process.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        // With SIGXFSZ ignored, a write past the limit returns an error instead of killing the
        // child, so the import gets to handle the failure and clean up.
        const rlimit limit{65536, 65536};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        // Exit code 3 stands for a refused copy and 0 for one that went through. The child leaves
        // by _exit, so it doesn't run the parent's exit handlers or carry on with the remaining
        // tests.
        auto copied = import_map_file(maps, source);
        ::_exit(copied ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The exit code has a meaning only if the child ended normally, so this is checked before
    // WEXITSTATUS is used.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3) << "the copy must fail past the limit";
    EXPECT_FALSE(std::filesystem::exists(dir / "maps/big.mbtiles"));
    EXPECT_FALSE(std::filesystem::exists(dir / "maps/big.mbtiles.part"));

    // The limit applied to the child alone, so the parent can copy the same file, and the failed
    // attempt doesn't block the name.
    auto again = import_map_file(maps, source);
    ASSERT_TRUE(again) << again.error().describe();
    EXPECT_EQ(again->file, "big.mbtiles");
}

// The page's view: the estimate's members, the download's answer and its events as text, and the
// arguments the commands refuse before anything runs.
TEST(MapCommands, EstimateDownloadAndImportFromThePage) {
    using nlohmann::json;
    auto host = std::make_shared<Host>(big_tile_archive());
    TempDir dir;
    auto app = std::make_shared<app::testing::FakeApp>();
    auto maps = std::make_shared<Maps>(dir / "maps");
    app->state().put(maps);
    // This shared_ptr points at the build member but shares ownership of the whole Host, so the
    // server lives as long as the app state holds the cache.
    app->state().put(std::shared_ptr<MapBuildCache>(host, &host->build));
    const json area = {{"west", 9.5}, {"south", 49.5}, {"east", 10.5}, {"north", 50.5}};

    auto estimate = app::testing::call_command(*app, "map_estimate", {{"area", area}, {"maxZoom", 3}});
    ASSERT_TRUE(estimate) << estimate.error().message();
    EXPECT_EQ((*estimate)["tiles"], 4);
    EXPECT_EQ((*estimate)["maxZoom"], 3);
    // The same area as four numbers, west, south, east, north, integers read as floats.
    const json as_array = json::array({9.5, 49.5, 10.5, 50.5});
    auto same = app::testing::call_command(*app, "map_estimate", {{"area", as_array}, {"maxZoom", 3}});
    ASSERT_TRUE(same) << same.error().message();
    EXPECT_EQ(*same, *estimate);
    // Whole numbers must be taken as degrees too. The wider area from 9 to 11 and 49 to 51 still
    // fits one tile at each zoom, hence 4 again.
    auto whole_degrees = app::testing::call_command(*app, "map_estimate", {{"area", {9, 49, 11, 51}}, {"maxZoom", 3}});
    ASSERT_TRUE(whole_degrees) << whole_degrees.error().message();
    EXPECT_EQ((*whole_degrees)["tiles"], 4);

    auto download = app::testing::call_command(*app, "map_download", {{"area", as_array}, {"maxZoom", 3}, {"name", "Ten"}});
    ASSERT_TRUE(download) << download.error().message();
    EXPECT_EQ((*download)["file"], "ten.mbtiles");
    // The area went in as four numbers, but the answer gives the bounds as an object with named
    // sides.
    EXPECT_EQ((*download)["bounds"], area);
    ASSERT_FALSE(app->texts.empty());
    // The events are compared as text, so the order of the keys matters as well as their values.
    EXPECT_EQ(app->texts.front(), (std::pair<std::string, std::string>{"mapProgress", R"({"phase":"planning","done":0,"total":0})"}));
    const auto bytes = (*estimate)["bytes"].get<std::uint64_t>();
    // Doubled braces are literal ones in a fmt string, and {0} is used twice, so the last event
    // must have done equal to total and both equal to the estimated bytes.
    EXPECT_EQ(app->texts.back().second, fmt::format(R"({{"phase":"downloading","done":{0},"total":{0}}})", bytes));

    // Each text names the argument, the command and the first thing wrong. With just west given,
    // south is the first side missing. The string "3" is not turned into a number, and zooms are
    // refused on both sides of the range, as 300 and -1 show.
    const struct {
        const char* command;
        json payload;
        const char* text;
    } refused[] = {
        {"map_estimate", {{"area", {{"west", 1}}}, {"maxZoom", 3}}, "invalid args `area` for command `map_estimate`: `south` must be a number"},
        {"map_estimate", {{"area", json::array({1, 2, 3})}, {"maxZoom", 3}},
         "invalid args `area` for command `map_estimate`: an area is four numbers (west, south, east, north), not 3"},
        {"map_download", {{"area", json::array({1, 2, 3, 4, 5})}, {"maxZoom", 3}, {"name", "x"}},
         "invalid args `area` for command `map_download`: an area is four numbers (west, south, east, north), not 5"},
        {"map_download", {{"area", json::array({1, 2, "3", 4})}, {"maxZoom", 3}, {"name", "x"}},
         "invalid args `area` for command `map_download`: `east` (number 3 of the four) must be a number"},
        {"map_estimate", {{"area", json::array({1, nullptr, 3, 4})}, {"maxZoom", 3}},
         "invalid args `area` for command `map_estimate`: `south` (number 2 of the four) must be a number"},
        {"map_estimate", {{"area", area}, {"maxZoom", 300}}, "invalid args `maxZoom` for command `map_estimate`: 300 is not a zoom"},
        {"map_download", {{"area", area}, {"maxZoom", -1}, {"name", "x"}}, "invalid args `maxZoom` for command `map_download`: -1 is not a zoom"},
        {"map_import", {{"path", "notes.txt"}}, "Choose an .mbtiles or .pmtiles map file"},
    };
    for (const auto& r : refused) {
        auto answer = app::testing::call_command(*app, r.command, r.payload);
        ASSERT_FALSE(answer) << r.command;
        EXPECT_EQ(answer.error().message(), r.text);
    }
}

}  // namespace
}  // namespace zorvi::maps
