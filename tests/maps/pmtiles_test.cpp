// PMTiles archives written by the test writer, read from files and from a loopback map server
// that honours Range.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <limits>
#include <random>
#include <set>

#include "maps/pmtiles.hpp"
#include "maps/pmtiles_writer.hpp"
#include "maps/range_host.hpp"
#include "maps/sqlite_cli.hpp"
#include "support/child_process.hpp"
#include "support/heap_peak.hpp"
#include "support/needs.hpp"
#include "support/run_until.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace zorvi::maps {
namespace {

using test_support::PmtilesArchive;
using test_support::PmtilesLayout;
using test_support::RangeHost;
using test_support::TempDir;
using test_support::write_pmtiles;

// Drives one coroutine to its end on an io_context of its own, so that a test can call the reader
// like a plain function. T must be default constructible, because co_spawn hands the handler a
// value even when the task threw.
template <class T>
T run(asio::awaitable<T> task) {
    asio::io_context io;
    std::optional<T> out;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
        // Rethrown from the handler, the exception leaves the loop that is running the context and
        // reaches the test, instead of looking like a task that never finished.
        if (e) std::rethrow_exception(e);
        out = std::move(value);
    });
    if (!test_support::run_until(io, [&] { return out.has_value(); }, std::chrono::seconds(120)))
        throw std::runtime_error("the task did not finish");
    // The blocking pool lets go of its hold on `io` only after the answer is posted: wait for
    // that before `io` goes.
    io.restart();
    // A context that ran out of work counts as stopped, and run() would return at once without the
    // restart. This call ends when no work is left.
    io.run();
    return std::move(*out);
}

// Writing to a name again truncates the old file, which lets a loop reuse one name for every row.
std::filesystem::path save(const TempDir& dir, const std::string& name, const std::string& bytes) {
    const auto path = dir / name;
    // The stream is a temporary, closed at the end of this statement, so the bytes are in the file
    // before the path is returned. Binary mode keeps them unchanged.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

std::shared_ptr<const net::HttpClient> client() { return std::make_shared<const net::HttpClient>(net::build_http_client()); }

// Tile contents of zooms 0 to `zoom`: a third of them share one content and runs of equal
// neighbours appear, as ocean tiles do.
std::map<std::uint64_t, std::string> tiles_to_zoom(std::uint8_t zoom, std::uint32_t seed = 7) {
    // A fixed seed gives the same tiles on every run. Calls with the same zoom and seed return
    // equal maps, so a test can write them twice and compare sizes.
    std::mt19937 rng(seed);
    std::map<std::uint64_t, std::string> tiles;
    for (std::uint8_t z = 0; z <= zoom; ++z)
        for (std::uint32_t x = 0; x < (1u << z); ++x)
            for (std::uint32_t y = 0; y < (1u << z); ++y) {
                const auto id = zxy_to_tile_id(z, x, y);
                if (rng() % 3 == 0) tiles[id] = "ocean";
                else tiles[id] = fmt::format("tile {}/{}/{}", z, x, y);
            }
    return tiles;
}

struct Zxy {
    std::uint8_t z;
    std::uint32_t x, y;
};

TEST(PmtilesTileId, MatchesTheFormatsExamplesAndWalksAHilbertCurve) {
    // Zoom 0 takes id 0, and zoom 1 takes 1 to 4, going down the left column and back up the right
    // one.
    const struct {
        Zxy t;
        std::uint64_t id;
    } examples[] = {{{0, 0, 0}, 0}, {{1, 0, 0}, 1}, {{1, 0, 1}, 2}, {{1, 1, 1}, 3}, {{1, 1, 0}, 4}};
    for (const auto& [t, id] : examples) EXPECT_EQ(zxy_to_tile_id(t.z, t.x, t.y), id) << int(t.z) << "/" << t.x << "/" << t.y;

    // Every zoom fills its own id block exactly, starting at (0, 0), and consecutive ids are
    // neighbouring tiles: what makes it a Hilbert curve rather than any numbering.
    std::uint64_t base = 0;
    for (std::uint8_t z = 0; z <= 8; ++z) {
        const std::uint64_t n = 1u << z;
        // Zoom 255 marks a slot no tile has claimed yet. As n * n tiles must land in n * n slots
        // without sharing one, the block is also proved to have no holes.
        std::vector<Zxy> by_index(n * n, Zxy{255, 0, 0});
        for (std::uint32_t x = 0; x < n; ++x)
            for (std::uint32_t y = 0; y < n; ++y) {
                const auto id = zxy_to_tile_id(z, x, y);
                ASSERT_GE(id, base);
                ASSERT_LT(id - base, n * n);
                ASSERT_EQ(by_index[id - base].z, 255) << "two tiles share id " << id;
                by_index[id - base] = {z, x, y};
            }
        EXPECT_EQ(by_index[0].x, 0u);
        EXPECT_EQ(by_index[0].y, 0u);
        for (std::size_t i = 1; i < by_index.size(); ++i) {
            // The columns are unsigned, so the difference is taken as signed long: a step from 3
            // to 2 would otherwise wrap instead of giving -1.
            const auto dx = std::abs(static_cast<long>(by_index[i].x) - static_cast<long>(by_index[i - 1].x));
            const auto dy = std::abs(static_cast<long>(by_index[i].y) - static_cast<long>(by_index[i - 1].y));
            ASSERT_EQ(dx + dy, 1) << "zoom " << int(z) << " index " << i;
        }
        // The next zoom starts right after this one's block: base goes 0, 1, 5, 21 and so on.
        base += n * n;
    }

    // The block of zoom z starts at (4^z - 1) / 3 up to zoom 24 and beyond.
    for (std::uint8_t z : {12, 20, 24, 31})
        EXPECT_EQ(zxy_to_tile_id(z, 0, 0), ((std::uint64_t{1} << (2 * z)) - 1) / 3) << int(z);
    // The last tile of zoom 24 is the one before zoom 25's block.
    const std::uint32_t last = (1u << 24) - 1;
    // The curve ends in the top right corner, as at zoom 1, where 1/1/0 has the last id. Zoom 25's
    // block starts at (4^25 - 1) / 3, and 4^25 is 2^50.
    EXPECT_EQ(zxy_to_tile_id(24, last, 0), ((std::uint64_t{1} << 50) - 1) / 3 - 1);
}

TEST(PmtilesDirectory, ReadsVarintsUpToTenBytes) {
    // Each byte carries seven bits, lowest first, and its top bit says that another follows. AC 02
    // is 44 + (2 << 7) = 300. Nine bytes fill 63 bits, which leaves room for a single bit of the
    // tenth.
    const struct {
        const char* name;
        std::string bytes;
        std::optional<std::uint64_t> value;  // none: "Damaged directory"
        std::size_t end;
    } rows[] = {
        {"one byte", "\x05", 5, 1},
        {"two bytes", "\xAC\x02", 300, 2},
        {"ten bytes", std::string(9, '\xFF') + "\x01", std::numeric_limits<std::uint64_t>::max(), 10},
        {"tenth byte keeps bit 63 only", std::string(9, '\x80') + "\x7F", std::uint64_t{1} << 63, 10},
        {"tenth byte continues", std::string(9, '\xFF') + "\x80", std::nullopt, 0},
        {"cut off", "\x80\x80", std::nullopt, 0},
        {"nothing", "", std::nullopt, 0},
    };
    for (const auto& row : rows) {
        std::size_t at = 0;
        auto got = read_directory_varint(row.bytes, at);
        if (row.value) {
            ASSERT_TRUE(got) << row.name;
            EXPECT_EQ(*got, *row.value) << row.name;
            EXPECT_EQ(at, row.end) << row.name;
        } else {
            ASSERT_FALSE(got) << row.name;
            EXPECT_EQ(got.error().message(), "Damaged directory") << row.name;
            // A failed read leaves the position where it was, so the caller never continues from
            // the middle of a number.
            EXPECT_EQ(at, 0u) << row.name;
        }
    }
}

TEST(PmtilesDirectory, DecodesDeltasRunsLengthsAndBothOffsetForms) {
    using test_support::put_varint;
    std::string d;
    // A directory is stored by column: the count, then every id delta, every run, every length and
    // every offset. The loops below must keep that order.
    put_varint(d, 3);
    for (std::uint64_t delta : {5, 2, 10}) put_varint(d, delta);
    // Only the low 32 bits of a run are kept, so 2^32 + 4 is read as 4.
    for (std::uint64_t run : {std::uint64_t{1}, std::uint64_t{0}, (std::uint64_t{1} << 32) + 4}) put_varint(d, run);
    for (std::uint64_t length : {100, 40, 7}) put_varint(d, length);
    // First offset 0 is offset 0; the third's 0 follows on from the second (41 - 1 + 40).
    for (std::uint64_t offset : {0, 41, 0}) put_varint(d, offset);
    d += "trailing bytes are ignored";
    auto entries = decode_pmtiles_directory(d);
    ASSERT_TRUE(entries) << entries.error().message();
    // The fields are tile id, offset, length and run. The ids are running sums of the deltas: 5, 5
    // + 2 = 7, 7 + 10 = 17. The second entry's run of 0 makes it a pointer to a leaf, not a tile.
    const std::vector<DirEntry> expected = {{5, 0, 100, 1}, {7, 40, 40, 0}, {17, 80, 7, 4}};
    EXPECT_EQ(*entries, expected);

    // Cut anywhere before its last byte, a directory is damaged.
    const auto whole = test_support::encode_directory(expected);
    for (std::size_t cut = 0; cut < whole.size(); ++cut) {
        auto got = decode_pmtiles_directory(whole.substr(0, cut));
        ASSERT_FALSE(got) << cut;
        EXPECT_EQ(got.error().message(), "Damaged directory");
    }
}

TEST(PmtilesDirectory, RefusesCountsTheBytesCannotHoldBeforeReserving) {
    using test_support::put_varint;
    // Two checks are told apart here. A count up to 1,000,000 is tried against the bytes present,
    // and an entry needs at least four of them, one for each column. A larger count is refused by
    // the limit, whose sentence names it.
    const struct {
        std::uint64_t count;
        std::string error;
    } rows[] = {
        {999'999, "Damaged directory"},
        {1'000'001, "A directory of the map lists 1000001 entries; Zorvi reads at most 1000000"},
        {std::numeric_limits<std::uint64_t>::max(),
         "A directory of the map lists 18446744073709551615 entries; Zorvi reads at most 1000000"},
    };
    for (const auto& row : rows) {
        std::string d;
        put_varint(d, row.count);
        // Twenty bytes in all, far from the nearly four million that 999,999 entries need.
        d.resize(20, '\0');
        auto got = decode_pmtiles_directory(d);
        ASSERT_FALSE(got) << row.count;
        EXPECT_EQ(got.error().message(), row.error) << row.count;
    }
    // 1,000,000 entries of four zero bytes each are a whole directory.
    std::string full;
    put_varint(full, max_directory_entries);
    // A zero byte is a complete varint, so four of them make an entry, and this is the largest
    // directory that is accepted.
    full.resize(full.size() + 4 * max_directory_entries, '\0');
    auto got = decode_pmtiles_directory(full);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->size(), max_directory_entries);

    // Five million entries whose bytes are all there are refused without decoding any.
    std::string claimed;
    // With all twenty million bytes in place the directory is not too short for its count, so only
    // the limit on entries can refuse it.
    put_varint(claimed, 5'000'000);
    claimed.resize(claimed.size() + 4 * 5'000'000, '\0');
    // The result starts out as a failure with another message, so the check of the sentence below
    // also proves that the decoder ran.
    Result<std::vector<DirEntry>> refused = fail("not read");
    // The input is built before the measurement starts, so the peak holds only what decoding
    // allocates. Room for five million entries would take far more than the 1 MiB allowed.
    const auto peak = test_support::heap_peak_of([&] { refused = decode_pmtiles_directory(claimed); });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "A directory of the map lists 5000000 entries; Zorvi reads at most 1000000");
    // The peak is checked only where one could be measured.
    if (peak) EXPECT_LT(*peak, std::size_t{1} << 20);
}

TEST(PmtilesDirectory, TheLeafCacheHoldsABoundedNumberOfEntries) {
    LeafCache cache;
    // Only the number of entries matters to the cache, so the leaves are filled with default ones.
    auto leaf = [](std::size_t n) { return std::make_shared<const std::vector<DirEntry>>(n); };
    // Two such leaves come to at most the limit less two, so both fit, and a third of the same
    // size cannot.
    const std::size_t big = max_cached_leaf_entries / 2 - 1;
    cache.put(0, leaf(big));
    cache.put(1, leaf(big));
    EXPECT_EQ(cache.size(), 2u);
    // Putting a leaf again replaces it without counting it twice.
    cache.put(1, leaf(big));
    // Had the repeated leaf been counted twice, the total would have passed the bound and the
    // cache would have been emptied down to one leaf.
    EXPECT_EQ(cache.size(), 2u);
    // A third would pass the bound: the cache starts afresh with it.
    cache.put(2, leaf(big));
    EXPECT_EQ(cache.size(), 1u);
    EXPECT_FALSE(cache.find(0));
    EXPECT_TRUE(cache.find(2));
    // This small leaf fits beside leaf 2 only if the running total was reset along with the
    // contents; a stale total would empty the cache again.
    cache.put(3, leaf(2));
    EXPECT_EQ(cache.size(), 2u);
}

TEST(PmtilesHeader, OpensGoodArchivesAndRefusesBrokenOnesWithTheirSentence) {
    TempDir dir;
    PmtilesLayout layout;
    layout.max_zoom = 6;
    layout.tile_compression = 2;
    layout.west = -1234567890;
    layout.north = 450000000;
    const auto good = write_pmtiles({{0, "world"}}, layout).bytes;
    // Changes one header byte in a copy of the good archive. The rows below use byte 7 for the
    // version, 97 for the compression of directories and 101 for the deepest zoom.
    auto patched = [&](std::size_t at, char value) {
        auto b = good;
        b[at] = value;
        return b;
    };
    auto with_root_end_past_2_64 = good;
    // Byte 8 holds the root's offset, set here to 2^64 - 4. Adding the root's five bytes in 64
    // bits wraps round to 1, which would pass a plain comparison with the file size.
    test_support::put_le<std::uint64_t>(with_root_end_past_2_64, 8, std::numeric_limits<std::uint64_t>::max() - 3);

    // Each broken row differs from the good archive in one respect, so its sentence points at one
    // check. Compression code 0 is accepted and read as plain. Zoom 31 is the deepest allowed, and
    // the 128-byte row holds the header and one byte of the root.
    const struct {
        const char* name;
        std::string bytes;
        std::string error;  // empty: opens
    } rows[] = {
        {"empty file", "", "The map file is empty"},
        {"126 bytes", good.substr(0, 126), "Not a PMTiles file"},
        {"wrong magic", "PMTilez" + good.substr(7), "Not a PMTiles file"},
        {"version 2", patched(7, 2), "Unsupported PMTiles version 2"},
        {"brotli directories", patched(97, 3), "Unsupported directory compression"},
        {"unknown directory compression", patched(97, 0), ""},
        {"root ending past 2^64", with_root_end_past_2_64, "Damaged directory"},
        {"root cut short", good.substr(0, 128), "The map file is shorter than it says"},
        {"zoom 31", patched(101, 31), ""},
        {"zoom 32", patched(101, 32), "The map's header gives zoom 32, deeper than tiles go (zoom 31 at most)"},
        {"zoom 255", patched(101, static_cast<char>(255)),
         "The map's header gives zoom 255, deeper than tiles go (zoom 31 at most)"},
        {"good", good, ""},
    };
    for (const auto& row : rows) {
        const auto path = save(dir, "a.pmtiles", row.bytes);
        auto reader = run(read_pmtiles_header(LocalArchive{path}));
        if (row.error.empty()) {
            ASSERT_TRUE(reader) << row.name << ": " << reader.error().message();
        } else {
            ASSERT_FALSE(reader) << row.name;
            EXPECT_EQ(reader.error().message(), row.error) << row.name;
        }
    }

    auto reader = run(read_pmtiles_header(LocalArchive{save(dir, "b.pmtiles", good)}));
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->max_zoom, 6);
    EXPECT_EQ(reader->tile_compression, 2);
    EXPECT_EQ(reader->tile_type, 1);
    EXPECT_FALSE(reader->directories_gzip);
    // The header stores degrees as signed integers of 1e-7: -1234567890 is -123.456789.
    EXPECT_NEAR(reader->west, -123.456789, 1e-9);
    EXPECT_NEAR(reader->south, -85.0511287, 1e-9);
    EXPECT_NEAR(reader->east, 180.0, 1e-9);
    EXPECT_NEAR(reader->north, 45.0, 1e-9);
    // A single tile gives a single entry: id 0, offset 0, the five bytes of "world", a run of 1.
    EXPECT_EQ(reader->root, (std::vector<DirEntry>{{0, 0, 5, 1}}));

    auto missing = run(read_pmtiles_header(LocalArchive{dir / "none.pmtiles"}));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "No such file or directory");
}

TEST(PmtilesHeader, ASmallLocalArchiveIsReadWhole) {
    TempDir dir;
    PmtilesLayout layout;
    layout.metadata.clear();
    // Written first with one byte of content to learn the size of everything else, then again with
    // enough to reach 200; the + 1 gives back the byte already counted. Both lengths are below 128
    // and take one varint byte, so the directory keeps its size.
    auto a = write_pmtiles({{0, "x"}}, layout);
    // Padded to 200 bytes by the tile's own content.
    a = write_pmtiles({{0, std::string(200 - a.bytes.size() + 1, 'x')}}, layout);
    ASSERT_EQ(a.bytes.size(), 200u);
    const auto path = save(dir, "small.pmtiles", a.bytes);
    auto reader = run(read_pmtiles_header(LocalArchive{path}));
    ASSERT_TRUE(reader) << reader.error().message();
    auto tile = run(find_tile(*reader, 0, 0, 0));
    ASSERT_TRUE(tile && *tile);
    auto bytes = run(fetch_map_range(reader->source, (*tile)->offset, (*tile)->length));
    ASSERT_TRUE(bytes);
    // The tile's content is the last thing in the file, so its bytes are the tail of the archive.
    EXPECT_EQ(*bytes, a.bytes.substr(a.bytes.size() - (*tile)->length));
}

TEST(PmtilesRemote, TheRootCostsASecondRangeOnlyWhenItEndsPastTheFirstRead) {
    test_support::ScopedEnv env;
    env.without_proxies();
    RangeHost host;
    const auto tiles = tiles_to_zoom(3);
    const auto root_length = write_pmtiles(tiles).root_length;
    // The two ends lie on either side of the boundary: a root that ends at byte 16384 is wholly
    // inside the first read, and one that ends at 16385 misses it by one byte.
    for (std::uint64_t end : {pmtiles_first_read, pmtiles_first_read + 1}) {
        PmtilesLayout layout;
        // The gap moves the root back without changing its length, which is why the length could
        // be measured on an archive without a gap.
        layout.root_gap = end - pmtiles_header_size - root_length;
        const auto a = write_pmtiles(tiles, layout);
        ASSERT_EQ(a.root_offset + a.root_length, end);
        const auto path = fmt::format("/{}.pmtiles", end);
        host.put(path, a.bytes);
        const auto before = host.requests();
        auto reader = run(read_pmtiles_header(RemoteArchive{host.url(path), client()}));
        ASSERT_TRUE(reader) << reader.error().message();
        EXPECT_EQ(reader->root.size(), a.entries);
        auto ranges = host.ranges();
        // The host keeps the ranges of the whole test, so those of the earlier archive are dropped
        // first.
        ranges.erase(ranges.begin(), ranges.begin() + static_cast<std::ptrdiff_t>(before));
        std::vector<std::string> expected = {"bytes=0-16383"};
        // The second request asks for the whole root again, not only for the part the first read
        // lacked.
        if (end > pmtiles_first_read) expected.push_back(fmt::format("bytes={}-{}", a.root_offset, end - 1));
        EXPECT_EQ(ranges, expected) << end;
    }
}

TEST(PmtilesRemote, ServerFaultsGiveTheirSentences) {
    test_support::ScopedEnv env;
    env.without_proxies();
    RangeHost host;
    // Padded to the size of the first read, because a remote answer shorter than the range asked
    // for is an error, as the 100-byte file shows.
    const auto a = write_pmtiles(tiles_to_zoom(3), PmtilesLayout{.pad_to = pmtiles_first_read});
    host.put("/map.pmtiles", a.bytes);
    host.put("/short.pmtiles", a.bytes.substr(0, 100));

    auto open = [&](const std::string& url) { return run(read_pmtiles_header(RemoteArchive{url, client()})); };
    auto short_one = open(host.url("/short.pmtiles"));
    ASSERT_FALSE(short_one);
    EXPECT_EQ(short_one.error().message(), "The map server sent 100 bytes, not 16384");
    auto missing = open(host.url("/missing.pmtiles"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "The map server answered 404 Not Found");
    test_support::RefusingPort refusing;
    auto closed = open(refusing.url("/map.pmtiles"));
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().message(), "Couldn't reach the map server");

    auto reader = open(host.url("/map.pmtiles"));
    ASSERT_TRUE(reader) << reader.error().message();
    const auto before = host.requests();
    // An empty range is answered without asking the server, since an HTTP byte range cannot name
    // zero bytes.
    auto nothing = run(fetch_map_range(reader->source, 500, 0));
    ASSERT_TRUE(nothing);
    EXPECT_EQ(*nothing, "");
    EXPECT_EQ(host.requests(), before);

    // Even a 200 is refused: it means that the server ignored the Range header and is sending the
    // whole file from its start, not the bytes asked for.
    for (int status : {200, 503}) {
        host.answer_with(status);
        auto got = run(fetch_map_range(reader->source, 0, 10));
        ASSERT_FALSE(got) << status;
        EXPECT_EQ(got.error().message(),
                  status == 200 ? "The map server answered 200 OK" : "The map server answered 503 Service Unavailable");
    }
    // Opening an archive goes through the same status check as a later range.
    host.answer_with(200);
    auto again = open(host.url("/map.pmtiles"));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "The map server answered 200 OK");
}

TEST(PmtilesLocal, ARangePastTheEndOfTheFileFails) {
    TempDir dir;
    const auto path = save(dir, "cut.pmtiles", std::string(1000, 'p'));
    const LocalArchive source{path};
    auto whole = run(fetch_map_range(source, 990, 10));
    ASSERT_TRUE(whole);
    EXPECT_EQ(*whole, std::string(10, 'p'));
    // Nothing asked past the end is nothing read, as positioning there succeeds.
    EXPECT_EQ(run(fetch_map_range(source, 2000, 0)), "");
    // The file is opened even for an empty range, so a missing one is still reported.
    auto gone = run(fetch_map_range(LocalArchive{dir / "gone.pmtiles"}, 0, 0));
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().message(), "No such file or directory");
    // The ranges end one byte late, start past the end, and cover the whole file and one byte
    // more. Each must fail rather than return the bytes that are there.
    for (auto [offset, length] : {std::pair<std::uint64_t, std::uint64_t>{990, 11}, {2000, 1}, {0, 1001}}) {
        auto got = run(fetch_map_range(source, offset, length));
        ASSERT_FALSE(got) << offset;
        EXPECT_EQ(got.error().message(), "The map file is shorter than it says");
    }
    // A range over the reader's limit is not asked for at all.
    auto huge = run(fetch_map_range(source, 0, max_pmtiles_range + 1));
    ASSERT_FALSE(huge);
}

// Reads every tile of zooms 0-6 and a sample deeper, on both sources and both directory
// compressions, and compares each with what was written.
TEST(PmtilesArchiveRead, FindsEveryWrittenTileThroughLeaves) {
    test_support::ScopedEnv env;
    env.without_proxies();
    TempDir dir;
    RangeHost host;
    auto tiles = tiles_to_zoom(6);
    // The seed differs from the one in tiles_to_zoom, but it is just as fixed, so the sample is
    // the same on each run.
    std::mt19937 rng(11);
    std::vector<Zxy> deep;
    for (int i = 0; i < 300; ++i) {
        // The remainder is 0 to 7, which gives zooms 7 to 14, just below the fully written ones.
        const std::uint8_t z = static_cast<std::uint8_t>(7 + rng() % 8);
        // Braces evaluate their parts from left to right, so x is drawn before y with any
        // compiler. Function arguments would not promise that.
        const Zxy t{z, static_cast<std::uint32_t>(rng() % (1u << z)), static_cast<std::uint32_t>(rng() % (1u << z))};
        deep.push_back(t);
        // The content depends only on the tile's address, so drawing the same tile twice does no
        // harm.
        tiles[zxy_to_tile_id(t.z, t.x, t.y)] = fmt::format("deep {}/{}/{}", t.z, t.x, t.y);
    }

    for (std::uint8_t internal : {1, 2}) {
        PmtilesLayout layout;
        layout.internal = internal;
        // Small leaves on two levels force a look-up to go from the root through two further
        // directories before it reaches a tile.
        layout.leaf_size = 40;
        layout.leaf_levels = 2;
        layout.max_zoom = 14;
        const auto a = write_pmtiles(tiles, layout);
        ASSERT_LT(a.entries, tiles.size()) << "runs were merged";
        const auto name = fmt::format("/leaves-{}.pmtiles", internal);
        host.put(name, a.bytes);
        // The host's name starts with a slash, which is cut off to make a file name inside the
        // temporary directory.
        auto local = run(read_pmtiles_header(LocalArchive{save(dir, name.substr(1), a.bytes)}));
        ASSERT_TRUE(local) << local.error().message();
        auto remote = run(read_pmtiles_header(RemoteArchive{host.url(name), client()}));
        ASSERT_TRUE(remote) << remote.error().message();
        EXPECT_EQ(local->directories_gzip, internal == 2);
        EXPECT_EQ(remote->root, local->root);

        // Every tile is looked up in both; its bytes are read from the file, and from the server
        // for the deep sample and the low zooms.
        auto check = [&](std::uint8_t z, std::uint32_t x, std::uint32_t y, bool fetch_remote) {
            SCOPED_TRACE(fmt::format("internal {} tile {}/{}/{}", internal, z, x, y));
            auto found = run(find_tile(*local, z, x, y));
            ASSERT_TRUE(found) << found.error().message();
            auto remote_found = run(find_tile(*remote, z, x, y));
            ASSERT_TRUE(remote_found) << remote_found.error().message();
            // Both sources hold the same bytes, so the offsets and lengths must agree, and so must
            // the absence of a tile.
            EXPECT_EQ(*remote_found, *found);
            auto it = tiles.find(zxy_to_tile_id(z, x, y));
            // The written map decides what is expected, so check serves for present and absent
            // tiles alike, and a sampled address needs no special case.
            if (it == tiles.end()) {
                EXPECT_FALSE(*found);
                return;
            }
            ASSERT_TRUE(*found);
            EXPECT_EQ(run(fetch_map_range(local->source, (*found)->offset, (*found)->length)), it->second);
            if (fetch_remote) {
                EXPECT_EQ(run(fetch_map_range(remote->source, (*found)->offset, (*found)->length)), it->second);
            }
        };
        // Looking up every written tile also visits every leaf, which the count of cached leaves
        // below relies on.
        for (std::uint8_t z = 0; z <= 6; ++z)
            for (std::uint32_t x = 0; x < (1u << z); ++x)
                for (std::uint32_t y = 0; y < (1u << z); ++y) check(z, x, y, z <= 3);
        for (const auto& t : deep) check(t.z, t.x, t.y, true);
        check(7, 0, 0, true);  // not written: absent
        check(14, 16383, 16383, true);

        // Each leaf came once: a second pass over the same tiles asks for no directory.
        EXPECT_EQ(local->leaf_cache->size(), a.leaves);
        // The cache belongs to its reader: the local and the remote one each fill their own with
        // all the leaves, those of the upper level included.
        EXPECT_EQ(remote->leaf_cache->size(), a.leaves);
        const auto before = host.requests();
        // Only look-ups are repeated, not tile contents, so a single new request would mean that a
        // leaf was fetched again.
        for (const auto& t : deep) ASSERT_TRUE(run(find_tile(*remote, t.z, t.x, t.y)));
        EXPECT_EQ(host.requests(), before);
    }
}

TEST(PmtilesArchiveRead, ARunCoversItsIdsAndNoMore) {
    TempDir dir;
    // Ids 5 to 20 are the tiles of zoom 2.
    const auto a = write_pmtiles({{10, "sea"}, {11, "sea"}, {12, "sea"}, {14, "land"}});
    // Ids 10, 11 and 12 have equal content and become one entry with a run of 3; 14 stands alone,
    // as 13 is missing between them.
    ASSERT_EQ(a.entries, 2u);
    auto reader = run(read_pmtiles_header(LocalArchive{save(dir, "run.pmtiles", a.bytes)}));
    ASSERT_TRUE(reader);
    std::map<std::uint64_t, Zxy> zoom2;
    // find_tile takes zoom, column and row, so the sixteen ids of zoom 2 are mapped back to their
    // tiles first.
    for (std::uint32_t x = 0; x < 4; ++x)
        for (std::uint32_t y = 0; y < 4; ++y) zoom2[zxy_to_tile_id(2, x, y)] = {2, x, y};
    const TileRange sea{a.tile_data_offset, 3}, land{a.tile_data_offset + 3, 4};
    // The ids next to each entry are the ones that matter: the run covers 10 to 10 + 3 - 1 = 12,
    // and 13 must not be taken into it. 9 lies before the first entry and 15 after the last.
    const std::map<std::uint64_t, std::optional<TileRange>> expected = {
        {9, std::nullopt}, {10, sea}, {11, sea}, {12, sea}, {13, std::nullopt}, {14, land}, {15, std::nullopt}};
    for (const auto& [id, range] : expected) {
        const auto t = zoom2.at(id);
        auto got = run(find_tile(*reader, t.z, t.x, t.y));
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, range) << id;
    }
}

TEST(PmtilesArchiveRead, ThreeLevelsOfLeavesAreReadAndFourAreTooDeep) {
    test_support::ScopedEnv env;
    env.without_proxies();
    RangeHost host;
    const auto tiles = tiles_to_zoom(2);
    for (int levels : {3, 4}) {
        PmtilesLayout layout;
        // Two entries to a leaf keep the 21 tiles of zooms 0 to 2 spread over enough leaves to
        // build on several levels.
        layout.leaf_size = 2;
        layout.leaf_levels = levels;
        layout.pad_to = pmtiles_first_read;
        const auto a = write_pmtiles(tiles, layout);
        const auto path = fmt::format("/deep-{}.pmtiles", levels);
        host.put(path, a.bytes);
        auto reader = run(read_pmtiles_header(RemoteArchive{host.url(path), client()}));
        ASSERT_TRUE(reader) << reader.error().message();
        // A single look-up follows one path, so it reads one leaf on each level and no others.
        auto got = run(find_tile(*reader, 2, 3, 1));
        if (levels == 3) {
            ASSERT_TRUE(got) << got.error().message();
            ASSERT_TRUE(*got);
            EXPECT_EQ(run(fetch_map_range(reader->source, (*got)->offset, (*got)->length)),
                      tiles.at(zxy_to_tile_id(2, 3, 1)));
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().message(), "The map's directory is too deep");
            // The pointer met in the fourth directory was still fetched and kept.
            EXPECT_EQ(reader->leaf_cache->size(), 4u);
        }
    }
}

TEST(PmtilesMetadata, ReadsEmptyPlainGzipAndBrokenMetadata) {
    test_support::ScopedEnv env;
    env.without_proxies();
    RangeHost host;
    // Metadata is compressed with the same code as the directories, so `internal` selects both.
    // Text that is not JSON is no error but gives a null, unlike missing metadata, which gives an
    // empty object.
    const struct {
        const char* name;
        std::uint8_t internal;
        std::string metadata;
        const char* expected;  // as JSON text
    } rows[] = {
        {"none", 1, "", "{}"},
        {"plain", 1, R"({"name":"Ōsaka","vector_layers":[{"id":"roads"}]})",
         R"({"vector_layers":[{"id":"roads"}],"name":"Ōsaka"})"},
        {"gzip", 2, R"({"name":"zipped"})", R"({"name":"zipped"})"},
        {"unknown compression", 0, "[1,2]", "[1,2]"},
        {"not JSON", 1, "{name:", "null"},
    };
    for (const auto& row : rows) {
        PmtilesLayout layout;
        layout.internal = row.internal;
        layout.metadata = row.metadata;
        layout.pad_to = pmtiles_first_read;
        host.put("/m.pmtiles", write_pmtiles({{0, "t"}}, layout).bytes);
        auto reader = run(read_pmtiles_header(RemoteArchive{host.url("/m.pmtiles"), client()}));
        ASSERT_TRUE(reader) << row.name << ": " << reader.error().message();
        const auto before = host.requests();
        auto got = run(read_pmtiles_metadata(*reader));
        ASSERT_TRUE(got) << row.name << ": " << got.error().message();
        // Parsed values are compared, not text, so the order of the keys plays no part.
        EXPECT_EQ(*got, nlohmann::json::parse(row.expected)) << row.name;
        // Opening the archive does not load the metadata: it costs one request of its own when
        // first read, and none when its length is 0.
        EXPECT_EQ(host.requests() - before, row.metadata.empty() ? 0u : 1u) << row.name;
    }
}

TEST(PmtilesLimits, OversizedPartsAreRefusedBeforeTheyAreFetchedAndBombsStop) {
    test_support::ScopedEnv env;
    env.without_proxies();
    RangeHost host;
    host.put("/a.pmtiles", write_pmtiles({{0, "t"}}, PmtilesLayout{.pad_to = pmtiles_first_read}).bytes);
    auto reader = run(read_pmtiles_header(RemoteArchive{host.url("/a.pmtiles"), client()}));
    ASSERT_TRUE(reader) << reader.error().message();
    const auto before = host.requests();

    // The root is replaced in the open reader, which needs no oversized file. A run of 0 makes the
    // entry a leaf pointer, so its length is held against the limit for directories.
    reader->root = {{0, 0, static_cast<std::uint32_t>(max_pmtiles_range + 1), 0}};
    auto leaf = run(find_tile(*reader, 0, 0, 0));
    ASSERT_FALSE(leaf);
    EXPECT_EQ(leaf.error().message(), "The map's directory is larger than Zorvi reads");
    // With a run of 1 the same entry is a tile, which has a limit and a sentence of its own.
    reader->root = {{0, 0, static_cast<std::uint32_t>(max_pmtiles_tile + 1), 1}};
    auto tile = run(find_tile(*reader, 0, 0, 0));
    ASSERT_FALSE(tile);
    EXPECT_EQ(tile.error().message(), "A tile of the map is larger than Zorvi reads");
    reader->metadata_length = max_pmtiles_range + 1;
    auto metadata = run(read_pmtiles_metadata(*reader));
    ASSERT_FALSE(metadata);
    EXPECT_EQ(metadata.error().message(), "The map's metadata is larger than Zorvi reads");
    // Three refusals and no new request: the lengths are checked before anything is fetched.
    EXPECT_EQ(host.requests(), before);

    // A gzip bomb of about 80 KB as metadata and as a leaf.
    const auto bomb = testing::gzip(std::string(max_pmtiles_range + 16, '\0'), Z_BEST_COMPRESSION);
    // The compressed size is far below the limits on what is fetched, so only a limit on the
    // inflated output can stop it.
    ASSERT_LT(bomb.size(), 100'000u);
    TempDir dir;
    const auto path = save(dir, "bomb", bomb);
    // Filled in by hand instead of opened, since the file is nothing but the compressed bytes and
    // has no header.
    PmtilesReader bombed;
    bombed.source = LocalArchive{path};
    bombed.directories_gzip = true;
    bombed.metadata_length = bomb.size();
    // A run of 0 sends the look-up of tile 0 to the bomb as a leaf directory.
    bombed.root = {{0, 0, static_cast<std::uint32_t>(bomb.size()), 0}};
    auto inflated = run(read_pmtiles_metadata(bombed));
    ASSERT_FALSE(inflated);
    EXPECT_EQ(inflated.error().message(), "Couldn't decompress");
    auto looked_up = run(find_tile(bombed, 0, 0, 0));
    ASSERT_FALSE(looked_up);
    EXPECT_EQ(looked_up.error().message(), "Couldn't decompress");
}

// The brotli and zstd commands compress; the reader's decoders must give the bytes back.
TEST(PmtilesTileContent, DecodesWhatTheBrotliAndZstdCommandsWrite) {
    using testing::run;
    for (const char* tool : {"brotli", "zstd"})
        if (!testing::have(tool)) ZORVI_MISSING("the " << tool << " command is not installed");
    TempDir dir;
    std::string original;
    std::mt19937 rng(3);
    // Random letters out of six compress to about a third at best, some 16 KB, so cutting the
    // result to 100 bytes really does break off in the middle.
    for (int i = 0; i < 50'000; ++i) original += static_cast<char>('a' + rng() % 6);
    save(dir, "tile", original);
    // Zeros shrink to almost nothing but inflate to 1024 bytes more than a tile may have.
    save(dir, "zeros", std::string(max_pmtiles_tile + 1024, '\0'));
    const auto d = dir.path().string();
    // Here run is testing::run, which takes a shell command; the using declaration hides the
    // coroutine helper of the same name. The lines are not constants to fmt, hence fmt::runtime.
    for (const char* line : {"brotli -o '{0}/tile.br' '{0}/tile'", "zstd -q -o '{0}/tile.zst' '{0}/tile'",
                             "brotli -o '{0}/zeros.br' '{0}/zeros'", "zstd -q -19 -o '{0}/zeros.zst' '{0}/zeros'"})
        ASSERT_TRUE(run(fmt::format(fmt::runtime(line), d))) << line;
    auto read = [&](const char* name) {
        std::ifstream in(dir / name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };

    // Two frames one after the other are valid zstd, and both must come out, not just the first.
    const struct {
        const char* name;
        std::uint8_t code;
        std::string bytes;
        std::string expected;
    } good[] = {
        {"brotli", 3, read("tile.br"), original},
        {"zstd", 4, read("tile.zst"), original},
        {"two zstd frames", 4, read("tile.zst") + read("tile.zst"), original + original},
    };
    for (const auto& row : good) {
        auto got = decode_tile_content(row.code, row.bytes);
        ASSERT_TRUE(got) << row.name << ": " << got.error().describe();
        // Compared inside EXPECT_TRUE so that a mismatch prints the size and not 50,000 letters.
        EXPECT_TRUE(*got == row.expected) << row.name << ": " << got->size() << " bytes";
    }
    // Only codes 3 and 4 are decoded here. The others come back as stored, gzip (2) among them.
    for (std::uint8_t kept : {0, 1, 2, 9}) EXPECT_EQ(decode_tile_content(kept, "as stored"), "as stored") << int(kept);

    // Each row must fail as a whole: output that was already decoded before the error, as in the
    // cut streams or before the extra byte, is not returned.
    const struct {
        const char* name;
        std::uint8_t code;
        std::string bytes;
    } broken[] = {
        {"brotli bomb", 3, read("zeros.br")},
        {"zstd bomb", 4, read("zeros.zst")},
        {"brotli cut short", 3, read("tile.br").substr(0, 100)},
        {"zstd cut short", 4, read("tile.zst").substr(0, 100)},
        {"brotli with bytes after it", 3, read("tile.br") + "x"},
        {"not zstd", 4, "plain text"},
        {"empty brotli", 3, ""},
    };
    for (const auto& row : broken) {
        // The input stays small in every row, so a bomb is refused for what it inflates to and not
        // for its own size.
        ASSERT_LT(row.bytes.size(), 100'000u) << row.name;
        // Reading a file that does not exist gives an empty string, which is refused with the same
        // sentence. Without this check a missing bomb would pass the test.
        if (std::string_view(row.name).ends_with("bomb")) {
            ASSERT_GT(row.bytes.size(), 0u) << row.name;
        }
        auto got = decode_tile_content(row.code, row.bytes);
        ASSERT_FALSE(got) << row.name;
        EXPECT_EQ(got.error().message(), "Couldn't decompress") << row.name;
    }
}

}  // namespace
}  // namespace zorvi::maps
