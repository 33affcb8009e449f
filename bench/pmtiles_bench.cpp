// Tile look-ups in a PMTiles archive against the least work that answers the same question: every
// tile of zooms 0-10 of a local archive with two levels of leaves through find_tile, against a
// binary search over the same entries decoded into one array (each side turns z, x, y into the
// tile id itself). The two run in turns, so both meet the same machine.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "in_turns.hpp"
#include "maps/pmtiles.hpp"
#include "maps/pmtiles_writer.hpp"

namespace zorvi::maps {
namespace {

namespace fs = std::filesystem;

constexpr std::uint8_t top_zoom = 10;

struct Archive {
    fs::path file = fs::current_path() / fmt::format("pmtiles-bench-{}.pmtiles", ::getpid());
    std::vector<DirEntry> entries;  // every tile entry, in one sorted array
    std::vector<std::array<std::uint32_t, 3>> tiles;  // every tile of zooms 0-10, in z, x, y order

    Archive() {
        std::map<std::uint64_t, std::string> contents;
        for (std::uint8_t z = 0; z <= top_zoom; ++z)
            for (std::uint32_t x = 0; x < (1u << z); ++x)
                for (std::uint32_t y = 0; y < (1u << z); ++y) {
                    const auto id = zxy_to_tile_id(z, x, y);
                    // Some repeated content, as land and sea tiles repeat.
                    contents[id] = id % 5 == 0 ? std::string("sea") : fmt::format("{}", id);
                    tiles.push_back({z, x, y});
                }
        test_support::PmtilesLayout layout;
        layout.leaf_size = 1000;
        layout.leaf_levels = 2;
        layout.max_zoom = top_zoom;
        auto written = test_support::write_pmtiles(contents, layout);
        entries = std::move(written.tile_entries);
        std::ofstream(file, std::ios::binary) << written.bytes;
    }
    ~Archive() {
        std::error_code ec;
        fs::remove(file, ec);
    }
};

Archive& archive() {
    static Archive a;
    return a;
}

std::size_t look_up_all(const PmtilesReader& reader, const Archive& a) {
    asio::io_context io;
    std::size_t found = 0;
    auto all = [&]() -> asio::awaitable<void> {
        for (const auto& [z, x, y] : a.tiles) {
            auto got = co_await find_tile(reader, static_cast<std::uint8_t>(z), x, y);
            if (got && *got) ++found;
        }
    };
    asio::co_spawn(io, all(), asio::detached);
    io.run();
    return found;
}

std::size_t search_all(const Archive& a) {
    std::size_t found = 0;
    for (const auto& [z, x, y] : a.tiles) {
        const auto id = zxy_to_tile_id(static_cast<std::uint8_t>(z), x, y);
        auto after = std::upper_bound(a.entries.begin(), a.entries.end(), id,
                                      [](std::uint64_t v, const DirEntry& e) { return v < e.tile_id; });
        if (after == a.entries.begin()) continue;
        const auto& e = *std::prev(after);
        if (id - e.tile_id < e.run_length) ++found;
    }
    return found;
}

// Target: at most 2 times the binary search over one array. A fresh reader per turn, so its
// leaves are fetched and decoded inside the time measured.
void BM_FindTileAgainstOneArray(benchmark::State& state) {
    auto& a = archive();
    std::size_t found = 0, searched = 0;
    bench::in_turns(
        state,
        [&] {
            asio::io_context io;
            std::optional<Result<PmtilesReader>> reader;
            asio::co_spawn(io, read_pmtiles_header(LocalArchive{a.file}),
                           [&](std::exception_ptr, Result<PmtilesReader> r) { reader = std::move(r); });
            io.run();
            found = reader && *reader ? look_up_all(**reader, a) : 0;
        },
        [&] { searched = search_all(a); });
    if (found != a.tiles.size() || searched != a.tiles.size()) state.SkipWithError("tiles went missing");
}
BENCHMARK(BM_FindTileAgainstOneArray)->Unit(benchmark::kMillisecond)->Iterations(10)->UseManualTime();

}  // namespace
}  // namespace zorvi::maps
