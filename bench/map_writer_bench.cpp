// Writing a map of 100,000 planned tiles from a local archive, against SQLite's own insert of the
// same rows into a fresh map file in as many transactions as the writer's reads. The two run in
// turns, so both meet the same machine.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "in_turns.hpp"
#include "maps/mbtiles.hpp"
#include "maps/pmtiles_writer.hpp"
#include "maps/writer.hpp"

namespace zorvi::maps {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t planned = 100'000;

template <class T>
T finish(asio::awaitable<T> task) {
    asio::io_context io;
    std::optional<T> out;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr, T value) { out = std::move(value); });
    io.run();
    return std::move(*out);
}

struct Setup {
    fs::path dir = fs::current_path() / fmt::format("map-writer-bench-{}", ::getpid());
    fs::path archive = dir / "source.pmtiles";
    PmtilesReader reader;
    MapPlan plan;
    std::vector<FetchBatch> batches;
    std::string tile_data;

    Setup() {
        fs::create_directories(dir);
        // Zooms 0 to 8 hold 87,381 tiles; the first 12,619 of zoom 9 make up the rest.
        std::map<std::uint64_t, std::string> contents;
        for (std::uint64_t id = 0; id < planned; ++id) contents[id] = fmt::format("{:0>120}", id);
        test_support::PmtilesLayout layout;
        layout.max_zoom = 9;
        layout.leaf_size = 4000;
        const auto written = test_support::write_pmtiles(contents, layout);
        std::ofstream(archive, std::ios::binary) << written.bytes;
        reader = std::move(*finish(read_pmtiles_header(LocalArchive{archive})));
        std::atomic<bool> cancel{false};
        plan = std::move(*finish(plan_map_download(reader, {-180, -85, 180, 85}, 9, cancel, false)));
        batches = fetch_batches(plan);
        tile_data = written.bytes;
    }
    ~Setup() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

Setup& setup() {
    static Setup s;
    return s;
}

// The same rows through one prepared statement, a transaction per read the writer makes.
bool insert_directly(const Setup& s) {
    const auto file = s.dir / "direct.mbtiles";
    fs::remove(file);
    auto db = create_map_file(file);
    if (!db) return false;
    auto stmt = store::sql::Stmt::prepare(*db, store_tile_sql);
    if (!stmt) return false;
    for (const auto& batch : s.batches) {
        if (!db->exec("BEGIN DEFERRED")) return false;
        for (const auto& g : batch.groups) {
            const std::string_view bytes(s.tile_data.data() + g.offset, g.length);
            for (const auto& c : g.coords) {
                stmt->reset();
                if (!stmt->bind(1, std::int64_t{c.z}) || !stmt->bind(2, std::int64_t{c.x}) ||
                    !stmt->bind(3, std::int64_t{tms_row(c.z, c.y)}) || !stmt->bind_blob(4, bytes) || !stmt->run())
                    return false;
            }
        }
        if (!db->exec("COMMIT")) return false;
    }
    return true;
}

// Target: at most 1.5 times the direct insert.
void BM_WriteMapAgainstDirectInsert(benchmark::State& state) {
    auto& s = setup();
    Maps maps(s.dir / "maps");
    bool wrote = false, inserted = false;
    bench::in_turns(
        state,
        [&] { wrote = finish(write_map_file(maps, s.reader, s.plan, "bench", {}, nullptr, {})).has_value(); },
        [&] { inserted = insert_directly(s); });
    if (s.plan.count != planned || !wrote || !inserted) state.SkipWithError("the write failed");
}
BENCHMARK(BM_WriteMapAgainstDirectInsert)->Unit(benchmark::kMillisecond)->Iterations(5)->UseManualTime();

}  // namespace
}  // namespace zorvi::maps
