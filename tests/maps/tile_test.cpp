/*
 * Checks what the page gets for a map tile path, from the path text through the scanned `Maps`
 * list to the tile stored in an mbtiles file. The fixture tests write map files, call
 * `rescan_maps` so that `maps` knows them, and read one answer at a time through `Tiles::get`. The
 * last test goes through `tiles_handler` instead and waits for answers that arrive from other
 * threads. A tile that is not served is a 204 with an empty body, not an error status.
 */
#include <gtest/gtest.h>

#include <future>

#include "app/dispatch/handles.hpp"
#include "app/tiles.hpp"
#include "maps/map_fixture.hpp"
#include "maps/maps.hpp"
#include "maps/tile_request.hpp"
#include "support/command_call.hpp"
#include "support/temp_dir.hpp"

namespace zorvi::maps {
namespace {

namespace fs = std::filesystem;
using testing::gzip;
using testing::write_map;

using Headers = std::vector<std::pair<std::string, std::string>>;
const Headers any_origin = {{"Access-Control-Allow-Origin", "*"}};

// Every answer a responder was given.
struct Recorder {
    std::vector<shell::SchemeResponse> answers;
    shell::SchemeResponder responder() {
        // The callback keeps `this`, so the recorder has to stay in place and alive until the
        // responder has answered.
        return shell::SchemeResponder([this](shell::SchemeResponse r) { answers.push_back(std::move(r)); });
    }
};

struct Tiles : ::testing::Test {
    test_support::TempDir dir;
    // `folder` is built from `dir` and `maps` from `folder`, so the three must stay declared in
    // this order. Destruction runs the other way, and the temporary directory goes last.
    fs::path folder = dir / "maps";
    Maps maps{folder};
    const std::string vector_tile = "\x1a\x0c\x0a\x05water\x78\x02";

    Tiles() { fs::create_directories(folder); }

    // One answer of the tile server for `path`.
    shell::SchemeResponse get(const std::string& path) {
        Recorder r;
        app::serve_tile(path, maps, r.responder());
        EXPECT_EQ(r.answers.size(), 1u) << path;
        // `serve_tile` has to answer before it returns, because `r` ends with this call. With no
        // answer the expectation above fails and an empty response is returned, as `front()` on an
        // empty vector is undefined.
        return r.answers.empty() ? shell::SchemeResponse{} : r.answers.front();
    }
};

TEST_F(Tiles, PathsAndTheirAnswers) {
    write_map(folder / "v.mbtiles", {{"format", "pbf"}},
              {{5, 10, 12, vector_tile}, {3, 1, 0, "row seven"}, {0, 0, 0, "world"}, {22, 4000000, 4000000, "deep"}});
    ASSERT_TRUE(rescan_maps(maps));
    struct Case {
        const char* path;
        const char* body;  // null: 204
    };
    // Slashes around the path, plus signs and whatever follows the first dot of the last part are
    // accepted; an empty part in the middle, a space or a capital layer letter is not. Zoom z has
    // 2^z rows, so row 8 at zoom 3 misses because the rows end at 7. 256 and 4294967296 are one
    // more than 8 and 32 bits can hold.
    const Case cases[] = {
        {"/v/5/10/12", "\x1a\x0c\x0a\x05water\x78\x02"},
        {"/v/5/10/12.pbf", "\x1a\x0c\x0a\x05water\x78\x02"},
        {"/v/5/10/12.x.y", "\x1a\x0c\x0a\x05water\x78\x02"},
        {"///v/5/10/12//", "\x1a\x0c\x0a\x05water\x78\x02"},
        {"v/5/10/12", "\x1a\x0c\x0a\x05water\x78\x02"},
        {"/v/+5/+10/+12", "\x1a\x0c\x0a\x05water\x78\x02"},
        {"/v/3/1/0", "row seven"},
        {"/v/0/0/0", "world"},
        {"/v/22/4000000/4000000", "deep"},
        {"/v/5//10/12", nullptr},
        {"/v/5/10", nullptr},
        {"/v/5/10/12/1", nullptr},
        {"/x/5/10/12", nullptr},
        {"/r/5/10/12", nullptr},
        {"/V/5/10/12", nullptr},
        {"/v/23/10/12", nullptr},
        {"/v/256/10/12", nullptr},
        {"/v/5/10/-1", nullptr},
        {"/v/5/-10/12", nullptr},
        {"/v/5/10/ 12", nullptr},
        {"/v/5/10/4294967296", nullptr},
        {"/v/3/1/8", nullptr},
        {"/v/0/0/1", nullptr},
        {"/v/5/10/.pbf", nullptr},
        {"/", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        auto r = get(c.path);
        if (c.body) {
            EXPECT_EQ(r.status, 200) << c.path;
            EXPECT_EQ(r.body, c.body) << c.path;
            EXPECT_EQ(r.content_type, "application/x-protobuf") << c.path;
        } else {
            EXPECT_EQ(r.status, 204) << c.path;
            EXPECT_EQ(r.body, "") << c.path;
            EXPECT_EQ(r.content_type, "") << c.path;
        }
        EXPECT_EQ(r.headers, any_origin) << c.path;
    }
}

TEST_F(Tiles, FormatsChooseTheLayerAndTheType) {
    const std::string packed = gzip(vector_tile);
    struct Case {
        const char* format;
        std::string stored;
        const char* layer;  // the one that answers
        const char* type;
        std::string served;
    };
    // The exact text `pbf` puts a map on layer v and has its gzip tiles inflated. `PBF` lands on
    // layer r with the image/png type that an empty format gets too, and its gzip bytes go out
    // unchanged. A lone 0x1f is too short for a gzip header and is served as it is.
    const Case cases[] = {
        {"pbf", packed, "v", "application/x-protobuf", vector_tile},
        {"pbf", "\x1f", "v", "application/x-protobuf", "\x1f"},
        {"jpg", "JFIF", "r", "image/jpeg", "JFIF"},
        {"jpeg", "JFIF", "r", "image/jpeg", "JFIF"},
        {"webp", "RIFF", "r", "image/webp", "RIFF"},
        {"PBF", packed, "r", "image/png", packed},
        {"", "PNG", "r", "image/png", "PNG"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        // Every case writes the same file name, so the folder is emptied first and the rescan then
        // replaces what `maps` knew.
        fs::remove_all(folder);
        fs::create_directories(folder);
        write_map(folder / "m.mbtiles", {{"format", c.format}}, {{2, 1, 3, c.stored}});
        ASSERT_TRUE(rescan_maps(maps));
        const std::string other = std::string(c.layer) == "v" ? "r" : "v";
        // The path ends in .png for vector maps too: the type comes from the map's format row, not
        // from the path.
        auto hit = get(std::string("/") + c.layer + "/2/1/3.png");
        EXPECT_EQ(hit.status, 200);
        EXPECT_EQ(hit.content_type, c.type);
        EXPECT_EQ(hit.body, c.served);
        EXPECT_EQ(get("/" + other + "/2/1/3").status, 204);
    }
}

TEST_F(Tiles, TheNewestMapAnswersAndBrokenTilesStopTheSearch) {
    write_map(folder / "old.mbtiles", {}, {{4, 1, 1, "old"}, {4, 2, 2, "old only"}, {4, 3, 3, "old"}});
    // Fixed times, 500 seconds apart, settle which map is newer; files written in a row could
    // carry times too close to tell apart.
    testing::set_mtime(folder / "old.mbtiles", 1'700'000'000);
    // Two gzip magic bytes, a space and six letters make 9 bytes that look like gzip but cannot be
    // inflated.
    write_map(folder / "new.mbtiles", {}, {{4, 1, 1, "new"}, {4, 3, 3, std::string("\x1f\x8b broken", 9)}});
    testing::set_mtime(folder / "new.mbtiles", 1'700'000'500);
    ASSERT_TRUE(rescan_maps(maps));
    EXPECT_EQ(get("/v/4/1/1").body, "new");
    EXPECT_EQ(get("/v/4/2/2").body, "old only");
    // The newer map holds the tile but it does not inflate: no older map stands in.
    EXPECT_EQ(get("/v/4/3/3").status, 204);

    testing::set_mtime(folder / "old.mbtiles", 1'700'001'000);
    ASSERT_TRUE(rescan_maps(maps));
    EXPECT_EQ(get("/v/4/1/1").body, "old");
}

TEST_F(Tiles, DeletedMapsAreNoLongerServed) {
    write_map(folder / "a.mbtiles", {}, {{1, 0, 0, "a"}});
    write_map(folder / "b.mbtiles", {}, {{1, 1, 1, "b"}});
    ASSERT_TRUE(rescan_maps(maps));
    ASSERT_EQ(get("/v/1/0/0").status, 200);
    ASSERT_EQ(get("/v/1/1/1").status, 200);

    // No rescan follows, so `delete_map` itself has to take the map out of `maps`.
    ASSERT_TRUE(delete_map(maps, "a.mbtiles"));
    EXPECT_EQ(get("/v/1/0/0").status, 204);
    EXPECT_FALSE(fs::exists(folder / "a.mbtiles"));

    // Also when removing the file fails: it was moved away behind the program's back.
    fs::rename(folder / "b.mbtiles", dir / "b.mbtiles");
    auto deleted = delete_map(maps, "b.mbtiles");
    ASSERT_FALSE(deleted);
    EXPECT_EQ(deleted.error().message(), "No such file or directory");
    EXPECT_EQ(get("/v/1/1/1").status, 204);
}

TEST_F(Tiles, AGzipBombIsAnEmptyAnswer) {
    std::string zeros(64u << 20, '\0');
    write_map(folder / "bomb.mbtiles", {}, {{0, 0, 0, gzip(zeros)}});
    // `clear` alone keeps the capacity, so `shrink_to_fit` asks for the 64 MiB back before the
    // tile is served.
    zeros.clear();
    zeros.shrink_to_fit();
    ASSERT_TRUE(rescan_maps(maps));
    auto r = get("/v/0/0/0");
    EXPECT_EQ(r.status, 204);
    EXPECT_EQ(r.body, "");
}

// A view over a tile table and an image table, as deduplicating tools write them.
TEST_F(Tiles, ATilesViewIsServed) {
    const auto file = folder / "dedup.mbtiles";
    {
        auto db = create_map_file(file);
        ASSERT_TRUE(db);
        ASSERT_TRUE(db->exec("DROP TABLE tiles;"
                             "CREATE TABLE map(zoom_level INTEGER, tile_column INTEGER, tile_row INTEGER, tile_id TEXT);"
                             "CREATE TABLE images(tile_data BLOB, tile_id TEXT);"
                             "CREATE VIEW tiles AS SELECT map.zoom_level AS zoom_level, map.tile_column AS tile_column,"
                             " map.tile_row AS tile_row, images.tile_data AS tile_data FROM map"
                             " JOIN images ON images.tile_id = map.tile_id;"
                             "INSERT INTO map VALUES (2, 1, 0, 'sea'), (2, 2, 0, 'sea'), (2, 3, 3, 'land');"
                             "INSERT INTO metadata VALUES ('name', 'Dedup');"));
        auto stmt = store::sql::Stmt::prepare(*db, "INSERT INTO images VALUES (?1, ?2)");
        ASSERT_TRUE(stmt);
        ASSERT_TRUE(stmt->bind_blob(1, gzip("sea tile")));
        ASSERT_TRUE(stmt->bind(2, std::string_view("sea")));
        ASSERT_TRUE(stmt->run());
        // SQLite refuses new bindings on a statement that has been stepped until it is reset.
        stmt->reset();
        ASSERT_TRUE(stmt->bind_blob(1, "land tile"));
        ASSERT_TRUE(stmt->bind(2, std::string_view("land")));
        ASSERT_TRUE(stmt->run());
    }
    auto listed = list_maps(folder);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].name, "Dedup");
    ASSERT_TRUE(rescan_maps(maps));
    // Stored rows count from the south: at zoom 2 the path's y is 3 - row, so row 0 answers y 3
    // and row 3 answers y 0. Columns 1 and 2 share one image.
    EXPECT_EQ(get("/v/2/1/3").body, "sea tile");
    EXPECT_EQ(get("/v/2/2/3").body, "sea tile");
    EXPECT_EQ(get("/v/2/3/0").body, "land tile");
    EXPECT_EQ(get("/v/2/0/0").status, 204);
}

// Through the scheme handler: each request is answered from a thread of its own.
TEST(TilesHandler, AnswersFromThePool) {
    test_support::TempDir dir;
    fs::create_directories(dir / "maps");
    write_map(dir / "maps" / "a.mbtiles", {}, {{1, 1, 1, "tile"}});
    app::testing::FakeApp app;
    auto maps = std::make_shared<Maps>(dir / "maps");
    ASSERT_TRUE(rescan_maps(*maps));
    app.state().put(maps);
    std::vector<std::future<shell::SchemeResponse>> answers;
    for (int i = 0; i < 50; ++i) {
        // The callback shares ownership of the promise, which thus outlives this loop pass. A
        // second answer to the same request would make `set_value` throw.
        auto promise = std::make_shared<std::promise<shell::SchemeResponse>>();
        answers.push_back(promise->get_future());
        app::tiles_handler(app, i % 2 ? "/v/1/1/1" : "/v/1/1/0",
                           shell::SchemeResponder([promise](shell::SchemeResponse r) { promise->set_value(std::move(r)); }));
    }
    for (int i = 0; i < 50; ++i) {
        ASSERT_EQ(answers[i].wait_for(std::chrono::seconds(30)), std::future_status::ready);
        auto r = answers[i].get();
        EXPECT_EQ(r.status, i % 2 ? 200 : 204);
        EXPECT_EQ(r.body, i % 2 ? "tile" : "");
        EXPECT_EQ(r.headers, any_origin);
    }

    // Without the map library every request is answered at once, as a missing tile.
    app::testing::FakeApp bare;
    // The answers are read right after the call with no waiting, so here the handler has to answer
    // before it returns.
    Recorder r;
    app::tiles_handler(bare, "/v/1/1/1", r.responder());
    ASSERT_EQ(r.answers.size(), 1u);
    EXPECT_EQ(r.answers[0].status, 204);
}

}  // namespace
}  // namespace zorvi::maps
