// Tile serving and the map listing against the least SQLite and zlib do for the same answers:
// 10,000 tiles from a map of 100,000 gzip tiles through the tile server against a bare select
// and inflate on one connection, and the listing of a 2,000,000-tile map against opening it and
// reading its metadata. Each pair runs in turns, so both meet the same machine.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>
#include <zlib.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "in_turns.hpp"
#include "maps/map_info.hpp"
#include "maps/maps.hpp"
#include "maps/mbtiles.hpp"
#include "maps/tile_request.hpp"

namespace zorvi::maps {
namespace {

namespace fs = std::filesystem;
using bench::in_turns;

constexpr int served_map_tiles = 100'000;
constexpr int served_requests = 10'000;
constexpr int listed_map_tiles = 2'000'000;
constexpr std::uint8_t zoom = 11;  // 2,048 columns

std::string gzip(std::string_view data) {
    z_stream z{};
    deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, data.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// A folder in the working directory (the build tree), gone when the run ends.
struct Folder {
    fs::path path;
    explicit Folder(std::string_view name) : path(fs::current_path() / fmt::format("maps-bench-{}-{}", ::getpid(), name)) {
        fs::create_directories(path);
    }
    ~Folder() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

void fill(const fs::path& file, int tiles, bool packed) {
    auto db = *create_map_file(file);
    (void)db.exec("BEGIN");
    (void)store_metadata(db, "name", "Bench");
    (void)store_metadata(db, "format", "pbf");
    (void)store_metadata(db, "bounds", "-180,-85.0511,180,85.0511");
    std::mt19937 random(11);
    std::string body(packed ? 2000 : 1, '\0');
    // One statement for all rows: filling two million of them is set-up, not what is measured.
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db.get(), store_tile_sql.data(), static_cast<int>(store_tile_sql.size()), &insert, nullptr);
    for (int i = 0; i < tiles; ++i) {
        // Vector tiles repeat a lot: a few words of noise over a repeated pattern.
        for (std::size_t k = 0; k < body.size(); ++k) body[k] = static_cast<char>(k % 23 == 0 ? random() : k % 7);
        const std::string data = packed ? gzip(body) : body;
        sqlite3_bind_int64(insert, 1, zoom);
        sqlite3_bind_int64(insert, 2, i % 2048);
        sqlite3_bind_int64(insert, 3, tms_row(zoom, static_cast<std::uint32_t>(i / 2048)));
        sqlite3_bind_blob(insert, 4, data.data(), static_cast<int>(data.size()), SQLITE_TRANSIENT);
        sqlite3_step(insert);
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    (void)db.exec("COMMIT");
}

struct Served {
    Folder folder{"served"};
    Maps maps{folder.path};
    Served() {
        fill(folder.path / "served.mbtiles", served_map_tiles, true);
        (void)rescan_maps(maps);
    }
};

Served& served() {
    static Served s;
    return s;
}

struct Listed {
    Folder folder{"listed"};
    Listed() { fill(folder.path / "listed.mbtiles", listed_map_tiles, false); }
};

Listed& listed() {
    static Listed l;
    return l;
}

// Every tenth tile of the map, the same addresses for both sides.
std::vector<std::pair<std::uint32_t, std::uint32_t>> addresses() {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
    for (int i = 0; i < served_requests; ++i) {
        const int t = i * (served_map_tiles / served_requests);
        out.emplace_back(t % 2048, t / 2048);
    }
    return out;
}

std::size_t select_and_inflate(sqlite3* db, const std::vector<std::pair<std::uint32_t, std::uint32_t>>& tiles) {
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, read_tile_sql.data(), static_cast<int>(read_tile_sql.size()), &stmt, nullptr);
    std::size_t bytes = 0;
    std::string out(1 << 16, '\0');
    for (auto [x, y] : tiles) {
        sqlite3_bind_int64(stmt, 1, zoom);
        sqlite3_bind_int64(stmt, 2, x);
        sqlite3_bind_int64(stmt, 3, tms_row(zoom, y));
        if (sqlite3_step(stmt) == SQLITE_ROW) {
            z_stream z{};
            inflateInit2(&z, 16 + MAX_WBITS);
            z.next_in = static_cast<Bytef*>(const_cast<void*>(sqlite3_column_blob(stmt, 0)));
            z.avail_in = static_cast<uInt>(sqlite3_column_bytes(stmt, 0));
            z.next_out = reinterpret_cast<Bytef*>(out.data());
            z.avail_out = static_cast<uInt>(out.size());
            inflate(&z, Z_FINISH);
            bytes += z.total_out;
            inflateEnd(&z);
        }
        sqlite3_reset(stmt);
    }
    sqlite3_finalize(stmt);
    return bytes;
}

// Target: at most 1.5 times the bare select and inflate.
void BM_ServeTilesAgainstSelectAndInflate(benchmark::State& state) {
    auto& s = served();
    const auto tiles = addresses();
    auto db = *open_map_file(s.folder.path / "served.mbtiles");
    // Requests arrive as paths; making them is not the server's work.
    std::vector<std::string> paths;
    for (auto [x, y] : tiles) paths.push_back(fmt::format("/v/{}/{}/{}.pbf", zoom, x, y));
    std::size_t answered = 0;
    in_turns(
        state,
        [&] {
            answered = 0;
            for (const auto& path : paths) answered += tile_response(path, s.maps).status == 200;
        },
        [&] { benchmark::DoNotOptimize(select_and_inflate(db.get(), tiles)); });
    if (answered != tiles.size()) state.SkipWithError("tiles went unanswered");
}
BENCHMARK(BM_ServeTilesAgainstSelectAndInflate)->Unit(benchmark::kMillisecond)->Iterations(10)->UseManualTime();

// Target: at most 2 times opening the map and reading its metadata.
void BM_MapListAgainstMetadataRead(benchmark::State& state) {
    auto& l = listed();
    const auto file = l.folder.path / "listed.mbtiles";
    std::size_t maps = 0;
    in_turns(
        state, [&] { maps = list_maps(l.folder.path).size(); },
        [&] {
            sqlite3* db = nullptr;
            sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
            sqlite3_stmt* stmt = nullptr;
            sqlite3_prepare_v2(db, "SELECT name, value FROM metadata", -1, &stmt, nullptr);
            while (sqlite3_step(stmt) == SQLITE_ROW) benchmark::DoNotOptimize(sqlite3_column_text(stmt, 1));
            sqlite3_finalize(stmt);
            sqlite3_close(db);
        });
    if (maps != 1) state.SkipWithError("the map was not listed");
}
BENCHMARK(BM_MapListAgainstMetadataRead)->Unit(benchmark::kMillisecond)->Iterations(50)->UseManualTime();

}  // namespace
}  // namespace zorvi::maps
