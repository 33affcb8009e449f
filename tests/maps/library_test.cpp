/*
 * Tests the map library through the map_list, map_delete and map_cancel commands and through
 * direct calls, on real map files in a temporary folder. The fixture puts one Maps object into a
 * fake app's state, so commands and direct calls act on the same folder, open connections and
 * cancel flag. Listing works straight from the folder, while the connections used for serving
 * tiles are looked at through OpenMapsAccess after rescan_maps has run. Order matters in both, so
 * many tests set modification times by hand.
 */
#include <sqlite3.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "app/dispatch/handles.hpp"
#include "app/page/map_json.hpp"
#include "maps/map_fixture.hpp"
#include "maps/maps.hpp"
#include "maps/open_maps_access.hpp"
#include "support/command_call.hpp"
#include "support/temp_dir.hpp"

namespace zorvi::maps {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::write_map;

// The bounds are west, south, east, north. There are no zoom rows, so a listing of this map shows
// the defaults 0 and 14.
const testing::MetadataRows ridge = {{"name", "Ridge"}, {"format", "pbf"}, {"bounds", "-1.5,2,3.25,4"}};

// Members are initialised in the order they are declared, so dir must stay before folder and
// folder before maps. The folder is not created here: tests make it when they need it, and some
// rely on it being absent.
struct Library : ::testing::Test {
    test_support::TempDir dir;
    fs::path folder = dir / "maps";
    std::shared_ptr<app::testing::FakeApp> app = std::make_shared<app::testing::FakeApp>();
    std::shared_ptr<Maps> maps = std::make_shared<Maps>(folder);

    // The app and the fixture share ownership of the same Maps, so what a command changes can be
    // checked through `maps`.
    Library() { app->state().put(maps); }

    // A failed command is recorded as a test failure and gives a null json, which loops treat as
    // empty, so the caller carries on without dereferencing an error.
    json list() {
        auto answer = app::testing::call_command(*app, "map_list");
        EXPECT_TRUE(answer) << answer.error().message();
        return answer ? *answer : json();
    }
    // The listed files, in order.
    std::vector<std::string> files() {
        std::vector<std::string> out;
        for (const auto& m : list()) out.push_back(m["file"]);
        return out;
    }
};

// Leaves out "bytes", because the size depends on how SQLite lays out the file and is compared
// with the real file instead. Pass nullptr as bounds for a map that has none.
json entry(const char* file, json name, json bounds, int min, int max, const char* format = "pbf",
           const char* attribution = "") {
    return {{"file", file},        {"name", std::move(name)}, {"bounds", std::move(bounds)},  {"minZoom", min},
            {"maxZoom", max},      {"format", format},        {"attribution", attribution}};
}

TEST_F(Library, ListsTheUsableMapFiles) {
    struct Case {
        const char* name;
        // Gets the path of a folder that does not exist yet; write_map creates it on first use.
        std::function<void(const fs::path&)> make;
        json expected;  // without "bytes", newest first
    };
    // Starts from a complete map, so the absent tiles table is the one thing that can rule the
    // file out. A failed ASSERT in this lambda leaves the lambda, not the test.
    auto no_tiles = [](const fs::path& p) {
        write_map(p, ridge);
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open(p.c_str(), &raw), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(raw, "DROP TABLE tiles", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(raw);
    };
    // Garbage over the pages of the tiles table and its index: the schema and the metadata still
    // read, the tiles do not.
    auto damaged_tiles = [](const fs::path& p) {
        write_map(p, ridge, {{0, 0, 0, "tile"}});
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open(p.c_str(), &raw), SQLITE_OK);
        std::vector<std::int64_t> roots;
        sqlite3_stmt* stmt = nullptr;
        // An index carries its table's name in tbl_name, so this finds two root pages, one for the
        // table and one for tile_index.
        ASSERT_EQ(sqlite3_prepare_v2(raw, "SELECT rootpage FROM sqlite_master WHERE tbl_name = 'tiles'", -1, &stmt, nullptr),
                  SQLITE_OK);
        while (sqlite3_step(stmt) == SQLITE_ROW) roots.push_back(sqlite3_column_int64(stmt, 0));
        sqlite3_finalize(stmt);
        ASSERT_EQ(sqlite3_prepare_v2(raw, "PRAGMA page_size", -1, &stmt, nullptr), SQLITE_OK);
        ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
        const auto page = sqlite3_column_int64(stmt, 0);
        sqlite3_finalize(stmt);
        // Closed before the raw write below, so no connection holds a lock or cached pages of the
        // file.
        sqlite3_close(raw);
        ASSERT_EQ(roots.size(), 2u);
        std::fstream file(p, std::ios::in | std::ios::out | std::ios::binary);
        const std::string garbage(static_cast<std::size_t>(page), '\x5a');
        for (auto root : roots) {
            // Page 1 holds the database header and the schema. Overwriting it would make the whole
            // file unreadable, which is a different case from damaged tiles.
            ASSERT_GT(root, 1);
            // SQLite counts pages from 1: with 4096-byte pages, root page 4 starts at byte 3 *
            // 4096 = 12288.
            file.seekp((root - 1) * page);
            file.write(garbage.data(), page);
        }
        ASSERT_TRUE(file.flush());
    };
    const json ridge_bounds = {{"west", -1.5}, {"south", 2}, {"east", 3.25}, {"north", 4}};
    const Case cases[] = {
        {"a missing folder", [](const fs::path&) {}, json::array()},
        {"lower-case map files only",
         [&](const fs::path& f) {
             // Four entries must be skipped: a directory with the right extension, an upper-case
             // extension, a name that is nothing but the extension, and a text file.
             fs::create_directories(f / "x.mbtiles");
             write_map(f / "ALPS.MBTILES", ridge);
             write_map(f / ".mbtiles", ridge);
             std::ofstream(f / "notes.mbtiles") << "not a database\n";
             write_map(f / "ok.mbtiles", ridge);
         },
         json::array({entry("ok.mbtiles", "Ridge", ridge_bounds, 0, 14)})},
        {"unusable files",
         [&](const fs::path& f) {
             // An attribution that is NULL or not valid UTF-8 keeps the whole file out of the
             // list, as do absent or unreadable tiles. A map without any metadata rows stays in
             // and takes its name from the file.
             write_map(f / "null.mbtiles", {{"name", "N"}, {"attribution", std::nullopt}});
             write_map(f / "blob.mbtiles", {{"name", "B"}, {"attribution", std::string("\xff\xfe", 2)}});
             no_tiles(f / "no-tiles.mbtiles");
             damaged_tiles(f / "damaged.mbtiles");
             write_map(f / "good.mbtiles", {});
         },
         json::array({entry("good.mbtiles", "good", nullptr, 0, 14)})},
        {"bounds, zooms and names",
         [&](const fs::path& f) {
             // Three numbers make no bounds, so the result is null, and a maxzoom of 300 gives the
             // default 14.
             write_map(f / "three.mbtiles", {{"bounds", "1,2,3"}, {"maxzoom", "300"}});
             // The times in this case fall by one second per file, which fixes the newest-first
             // order of the expected list.
             testing::set_mtime(f / "three.mbtiles", 1'700'000'004);
             // The piece "x" is skipped, blanks are trimmed and 4e0 reads as 4, leaving exactly
             // four numbers: 1, 2, 3, 4. The empty maxzoom gives 14 and "+3" gives 3.
             write_map(f / "five.mbtiles", {{"bounds", " 1 , x,2,\t3,4e0 "}, {"maxzoom", ""}, {"minzoom", "+3"}});
             testing::set_mtime(f / "five.mbtiles", 1'700'000'003);
             // A minzoom of -1 gives 0 and "+22" is accepted as 22. Of the two format rows the
             // later one, jpg, wins, and the name loses both extensions.
             write_map(f / "a.mbtiles.mbtiles",
                       {{"minzoom", "-1"}, {"maxzoom", "+22"}, {"format", "png"}, {"format", "jpg"}});
             testing::set_mtime(f / "a.mbtiles.mbtiles", 1'700'000'002);
             // A stored empty name is kept and not replaced by the file name. The value inf counts
             // as a number, so the bounds object remains, but JSON has no infinity and west comes
             // out as null.
             write_map(f / "empty-name.mbtiles",
                       {{"name", ""}, {"attribution", "<a>OSM</a>"}, {"bounds", "inf,0,0,0"}});
             testing::set_mtime(f / "empty-name.mbtiles", 1'700'000'001);
         },
         json::array({entry("three.mbtiles", "three", nullptr, 0, 14),
                      entry("five.mbtiles", "five", {{"west", 1}, {"south", 2}, {"east", 3}, {"north", 4}}, 3, 14),
                      entry("a.mbtiles.mbtiles", "a", nullptr, 0, 22, "jpg"),
                      entry("empty-name.mbtiles", "",
                            {{"west", nullptr}, {"south", 0}, {"east", 0}, {"north", 0}}, 0, 14, "pbf", "<a>OSM</a>")})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Files of the previous case must not leak into this one, and the first case needs the
        // folder to be gone.
        fs::remove_all(folder);
        c.make(folder);
        json listed = list();
        for (auto& m : listed) {
            const auto file = folder / m["file"].get<std::string>();
            EXPECT_EQ(m["bytes"], fs::file_size(file)) << file;
            m.erase("bytes");
        }
        EXPECT_EQ(listed, c.expected);
        // The tile server's list follows the same files in the same order.
        ASSERT_TRUE(rescan_maps(*maps));
        std::vector<std::string> open;
        for (auto& [file, db] : OpenMapsAccess::of(*maps)) open.push_back(file);
        std::vector<std::string> listed_files;
        for (const auto& m : c.expected) listed_files.push_back(m["file"]);
        EXPECT_EQ(open, listed_files);
    }
}

// Compares the serialised text, because the json type used elsewhere in these tests sorts its keys
// and cannot show the written order. Whole-number bounds are doubles and so print as -180.0.
TEST_F(Library, JsonKeepsTheFieldOrder) {
    MapInfo info{.file = "a.mbtiles", .name = "A", .bounds = Bounds{-180, -85.0511, 180, 85.0511}, .min_zoom = 0,
                 .max_zoom = 14, .format = "pbf", .bytes = 4096, .attribution = ""};
    EXPECT_EQ(page::map_info_json(info).dump(),
              R"({"file":"a.mbtiles","name":"A","bounds":{"west":-180.0,"south":-85.0511,"east":180.0,"north":85.0511},)"
              R"("minZoom":0,"maxZoom":14,"format":"pbf","bytes":4096,"attribution":""})");
}

TEST_F(Library, NewestFirstAndStableForEqualTimes) {
    fs::create_directories(folder);
    for (const char* f : {"a.mbtiles", "b.mbtiles", "c.mbtiles", "d.mbtiles"}) {
        write_map(folder / f, {});
        testing::set_mtime(folder / f, 1'700'000'000);
    }
    // Files with equal times keep the order in which the directory is read. That order depends on
    // the file system, so the test reads it instead of assuming a to d.
    std::vector<std::string> listing;
    for (const auto& e : fs::directory_iterator(folder)) listing.push_back(e.path().filename());
    EXPECT_EQ(files(), listing);

    // Making the third file newer moves it to the front and leaves the others in place: a, b, c, d
    // would become c, a, b, d.
    testing::set_mtime(folder / listing[2], 1'700'000'100);
    std::vector<std::string> moved = {listing[2], listing[0], listing[1], listing[3]};
    EXPECT_EQ(files(), moved);
}

TEST_F(Library, OpenConnectionsDistrustTheFile) {
    fs::create_directories(folder);
    write_map(folder / "a.mbtiles", ridge);
    write_map(folder / "b.mbtiles", ridge);
    ASSERT_TRUE(rescan_maps(*maps));
    auto open = OpenMapsAccess::of(*maps);
    ASSERT_EQ(open.size(), 2u);
    // These settings belong to a single connection and not to the library, so each open map is
    // checked by itself.
    for (auto& [file, db] : open) {
        SCOPED_TRACE(file);
        int trusted = -1, defensive = -1, extensions = -1;
        // Passing -1 leaves a setting unchanged and just writes its current state to the last
        // argument.
        sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, -1, &trusted);
        sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, -1, &defensive);
        sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, -1, &extensions);
        EXPECT_EQ(trusted, 0);
        EXPECT_EQ(defensive, 1);
        EXPECT_EQ(extensions, 0);
        // SQLite refuses the function before it looks for the library, so the path does not have
        // to exist.
        EXPECT_EQ(sqlite3_exec(db, "SELECT load_extension('/nonexistent/x')", nullptr, nullptr, nullptr), SQLITE_ERROR);
        // The message belongs to the latest call on the connection, so it has to be read before
        // the DELETE below.
        EXPECT_STREQ(sqlite3_errmsg(db), "not authorized");
        EXPECT_EQ(sqlite3_exec(db, "DELETE FROM metadata", nullptr, nullptr, nullptr), SQLITE_READONLY);
        EXPECT_TRUE(sqlite3_db_readonly(db, "main"));
    }
}

TEST_F(Library, RescanOfAFolderWithAnUnnamedMap) {
    EXPECT_TRUE(rescan_maps(*maps)) << "a missing folder is an empty list";
    EXPECT_TRUE(OpenMapsAccess::of(*maps).empty());
    // A file name that is not UTF-8 is listed with an empty name; its tiles are served like any
    // other's, and it does not stop the rescan.
    write_map(folder / "\xff.mbtiles", {}, {{1, 0, 0, "unnamed"}});
    // The newer time puts the unnamed map first in the list.
    testing::set_mtime(folder / "\xff.mbtiles", 1'700'000'100);
    write_map(folder / "a.mbtiles", ridge, {{1, 0, 0, "a"}});
    testing::set_mtime(folder / "a.mbtiles", 1'700'000'000);
    EXPECT_EQ(files(), (std::vector<std::string>{"", "a.mbtiles"}));
    ASSERT_TRUE(rescan_maps(*maps));
    EXPECT_EQ(OpenMapsAccess::of(*maps).size(), 2u);
    // Both maps hold tile 1/0/0 with different contents, so the answer tells which file it came
    // from: the newer, unnamed one.
    auto tile = read_tile(*maps, TileLayer::vector, 1, 0, 0);
    ASSERT_TRUE(tile);
    EXPECT_EQ(tile->bytes, "unnamed");
}

TEST(MapSlug, Table) {
    // An é takes two bytes in UTF-8, so cutting 61 of them to 60 shows that the limit counts
    // characters and not bytes.
    std::string sixty_one;
    for (int i = 0; i < 61; ++i) sixty_one += "é";
    std::string sixty;
    for (int i = 0; i < 60; ++i) sixty += "é";
    // Runs of other characters become one hyphen, with none at the start or from trailing blanks,
    // and a name with nothing left becomes "map". Only ASCII letters are lowered, so ÄRGER gives
    // Ärger. The last case is 59 + 1 + 1 = 61 characters long; the cut to 60 comes after the
    // trimming and leaves a hyphen at the end.
    const std::pair<std::string, std::string> cases[] = {
        {"  Alps North  ", "alps-north"},
        {"Zürich/Old Town!", "zürich-old-town"},
        {"?!/.,;", "map"},
        {"", "map"},
        {sixty_one, sixty},
        {"ÄRGER", "Ärger"},
        {"\u3000Berg\u00a0Tal\u2003", "berg-tal"},
        {"Trail--42__north", "trail-42-north"},
        {"東京 ٣ Ⅻ", "東京-٣-Ⅻ"},
        {std::string(59, 'a') + " b", std::string(59, 'a') + "-"},
    };
    for (const auto& [name, slug] : cases) EXPECT_EQ(map_slug(name), slug) << name;
}

TEST(MapNameFromFile, Table) {
    // The extension is removed repeatedly, a name made of nothing else becomes empty, and a
    // foreign extension stays.
    const std::pair<const char*, const char*> cases[] = {
        {"alps.mbtiles", "alps"}, {"a.mbtiles.mbtiles", "a"}, {".mbtiles", ""}, {"x.pmtiles", "x.pmtiles"}};
    for (const auto& [file, name] : cases) EXPECT_EQ(map_name_from_file(file), name) << file;
}

TEST_F(Library, DeleteRefusesWhatIsNoMapFileName) {
    fs::create_directories(folder / "a");
    write_map(folder / "a" / "b.mbtiles", ridge);
    write_map(folder / "keep.mbtiles", ridge);
    std::ofstream(folder / "x.pmtiles") << "archive";
    std::ofstream(folder / "evil") << "not a map";
    ASSERT_TRUE(rescan_maps(*maps));
    // Some of these names point at real files, such as ../maps/keep.mbtiles, so they are refused
    // for their form and not because nothing is there. The last one needs its length, 4 + 1 + 8 =
    // 13, to keep the part after the NUL; read as a C string it would name the existing file
    // "evil".
    const std::string refused[] = {"",           "a/b.mbtiles", "x.pmtiles",          "a\\b.mbtiles", "mbtiles",
                                   "x.MBTILES", "../maps/keep.mbtiles", std::string("evil\0.mbtiles", 13)};
    for (const auto& file : refused) {
        auto answer = app::testing::call_command(*app, "map_delete", {{"file", file}});
        ASSERT_FALSE(answer) << file;
        EXPECT_EQ(answer.error().message(), "Not a map file") << file;
    }
    for (const char* f : {"a/b.mbtiles", "keep.mbtiles", "x.pmtiles", "evil"}) EXPECT_TRUE(fs::exists(folder / f)) << f;
    // Just keep.mbtiles is open: the scan does not go into the subfolder a.
    EXPECT_EQ(OpenMapsAccess::of(*maps).size(), 1u);

    auto answer = app::testing::call_command(*app, "map_delete", {{"file", "keep.mbtiles"}});
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(*answer, nullptr);
    EXPECT_FALSE(fs::exists(folder / "keep.mbtiles"));
    // Deleting also drops the open connection, with no rescan by the caller.
    EXPECT_TRUE(OpenMapsAccess::of(*maps).empty());

    // The name has the right form, so this time it passes the name check and the error is the
    // system's own for an absent file.
    answer = app::testing::call_command(*app, "map_delete", {{"file", "keep.mbtiles"}});
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message(), "No such file or directory");
}

TEST_F(Library, CancelStaysSetUntilCleared) {
    EXPECT_FALSE(maps->cancel_requested());
    // The second round shows that cancelling again is no error and does not toggle the flag.
    for (int i = 0; i < 2; ++i) {
        auto answer = app::testing::call_command(*app, "map_cancel");
        ASSERT_TRUE(answer);
        EXPECT_EQ(*answer, nullptr);
        EXPECT_TRUE(maps->cancel_requested());
    }
    maps->clear_cancel();
    EXPECT_FALSE(maps->cancel_requested());
}

}  // namespace
}  // namespace zorvi::maps
