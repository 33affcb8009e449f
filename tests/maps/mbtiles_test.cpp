/*
 * Tests the code for single map files: the flip between web and stored rows, the schema and its
 * write statements, and the step from a stored blob to a payload with its content type. Written
 * files are read back with the sqlite3 command, a reader independent of the program. Gzip streams
 * are built with zlib and then cut, altered or made to inflate enormously, to check the errors and
 * the output limit.
 */
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <random>

#include "maps/mbtiles.hpp"
#include "maps/map_fixture.hpp"
#include "maps/sqlite_cli.hpp"
#include "support/needs.hpp"
#include "support/temp_dir.hpp"

namespace zorvi::maps {
namespace {

using testing::gzip;

TEST(Mbtiles, RowsCountFromTheSouth) {
    struct Case {
        std::uint8_t zoom;
        std::uint32_t y;
        std::uint32_t row;
    };
    // The row is 2^zoom - 1 - y in unsigned 32-bit arithmetic, so 3/0 gives 8 - 1 - 0 = 7. At zoom
    // 32 the expected value is 2^32 - 1, although shifting a 32-bit value by 32 is undefined in
    // C++.
    const Case cases[] = {
        {0, 0, 0},
        {3, 0, 7},
        {3, 7, 0},
        {14, 5000, 16383 - 5000},
        {22, 0, (1u << 22) - 1},
        // Past the last row the subtraction wraps to a row no tile has.
        {3, 8, 0xFFFFFFFFu},
        {0, 1, 0xFFFFFFFFu},
        {31, 0, 0x7FFFFFFFu},
        {32, 0, 0xFFFFFFFFu},
    };
    for (const auto& c : cases) EXPECT_EQ(tms_row(c.zoom, c.y), c.row) << int(c.zoom) << "/" << c.y;
}

// The sqlite3 command reads what the program's own schema and statements write.
TEST(Mbtiles, WrittenFilesReadWithTheSqliteCommand) {
    if (!testing::have("sqlite3")) ZORVI_MISSING("the sqlite3 command is not installed");
    test_support::TempDir dir;
    const auto file = dir / "a.mbtiles";
    {
        // The connection lives in this inner block, so it is closed before the sqlite3 command
        // opens the file.
        auto db = create_map_file(file);
        ASSERT_TRUE(db) << db.error().message();
        ASSERT_TRUE(store_metadata(*db, "name", "Ridge"));
        ASSERT_TRUE(store_tile(*db, 3, 2, 0, "first"));
        // The explicit length keeps the leading NUL, which would otherwise end the string at once.
        ASSERT_TRUE(store_tile(*db, 0, 0, 0, std::string("\0\1", 2)));
        // The same address again replaces the blob.
        ASSERT_TRUE(store_tile(*db, 3, 2, 0, "second"));
    }
    // Tile 3/2/0 was written with the web row 0 and is stored in row 7. Its hex spells "second",
    // the later of the two writes.
    EXPECT_EQ(testing::sqlite3_cli(file, "SELECT zoom_level, tile_column, tile_row, hex(tile_data) FROM tiles ORDER BY 1"),
              "0|0|0|0001\n3|2|7|7365636F6E64\n");
    EXPECT_EQ(testing::sqlite3_cli(file, "SELECT name, value FROM metadata"), "name|Ridge\n");
    EXPECT_EQ(testing::sqlite3_cli(file, "SELECT sql FROM sqlite_master ORDER BY name"),
              "CREATE TABLE metadata(name TEXT, value TEXT)\n"
              "CREATE UNIQUE INDEX tile_index ON tiles(zoom_level, tile_column, tile_row)\n"
              "CREATE TABLE tiles(zoom_level INTEGER, tile_column INTEGER, tile_row INTEGER, tile_data BLOB)\n");
    EXPECT_EQ(::access(file.c_str(), F_OK), 0);
    EXPECT_FALSE(create_map_file(file)) << "a second create over a map must fail";
    // The refused create has left both tiles in place.
    EXPECT_EQ(testing::sqlite3_cli(file, "SELECT count(*) FROM tiles"), "2\n");
}

TEST(Mbtiles, PayloadByFormat) {
    const std::string plain = "\x1a\x05layer";
    const std::string packed = gzip(plain);
    struct Case {
        const char* format;
        std::string data;
        std::optional<std::string> type;
        std::string bytes;
    };
    // For pbf, data that begins with the bytes 1f 8b is inflated and must be a whole stream: the
    // two bytes alone, or a stream short of its last three, give no payload. A lone 1f is passed
    // on unchanged. Image data is never inflated, even when it is gzip. The format is matched by
    // exact case, and unknown ones, PBF included, are served as image/png.
    const Case cases[] = {
        {"pbf", packed, "application/x-protobuf", plain},
        {"pbf", plain, "application/x-protobuf", plain},
        {"pbf", "\x1f", "application/x-protobuf", "\x1f"},
        {"pbf", std::string("\x1f\x8b"), std::nullopt, ""},
        {"pbf", packed.substr(0, packed.size() - 3), std::nullopt, ""},
        {"jpg", packed, "image/jpeg", packed},
        {"jpeg", "JFIF", "image/jpeg", "JFIF"},
        {"webp", "RIFF", "image/webp", "RIFF"},
        {"png", "PNG", "image/png", "PNG"},
        {"PBF", packed, "image/png", packed},
        {"", "x", "image/png", "x"},
        {"tiff", "x", "image/png", "x"},
    };
    for (const auto& c : cases) {
        auto p = tile_payload(c.format, c.data);
        ASSERT_EQ(p.has_value(), c.type.has_value()) << c.format << " " << c.data.size();
        if (!p) continue;
        EXPECT_EQ(p->content_type, *c.type) << c.format;
        EXPECT_EQ(p->bytes, c.bytes) << c.format;
    }
}

TEST(Mbtiles, GunzipChecksTheWholeStream) {
    std::string data(100'000, '\0');
    // The fixed seed gives the same data on each run. With sixteen byte values it packs to roughly
    // half, so the stream stays long enough to cut in the middle.
    std::mt19937 random(7);
    for (auto& c : data) c = static_cast<char>(random() % 16);
    const std::string packed = gzip(data);
    auto out = gunzip_tile(packed);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(*out, data);

    std::string bad_crc = packed;
    // A gzip stream ends in eight bytes, a four-byte CRC and then the four-byte length, so this
    // flips a bit in the CRC while the change to the last byte below hits the length.
    bad_crc[bad_crc.size() - 6] ^= 1;
    std::string bad_length = packed;
    bad_length.back() ^= 1;
    const std::string broken[] = {packed.substr(0, packed.size() / 2), bad_crc, bad_length, "plain bytes", ""};
    for (const auto& b : broken) {
        auto r = gunzip_tile(b);
        ASSERT_FALSE(r) << b.size();
        EXPECT_EQ(r.error().message(), "Couldn't decompress");
    }
    // The limit is on the output, counted exactly.
    EXPECT_TRUE(gunzip_tile(packed, data.size()));
    EXPECT_FALSE(gunzip_tile(packed, data.size() - 1));
}

// ru_maxrss is a high-water mark, in KiB on Linux. It never falls, so the difference of two
// readings shows growth beyond the earlier peak.
long peak_rss_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// A small tile that would inflate to 512 MiB stops at the limit, and memory stays flat.
TEST(Mbtiles, GunzipStopsAtTheLimit) {
    z_stream z{};
    ASSERT_EQ(deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY), Z_OK);
    const std::string zeros(1 << 20, '\0');
    std::string bomb;
    std::string buffer(1 << 16, '\0');
    // Feeding the same 1 MiB 512 times makes a 512 MiB stream without ever holding that much in
    // memory.
    for (int i = 0; i < 512; ++i) {
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
        z.avail_in = static_cast<uInt>(zeros.size());
        // Z_FINISH ends the stream, so it may come with the last piece of input and not before.
        const int flush = i == 511 ? Z_FINISH : Z_NO_FLUSH;
        // A completely filled buffer can mean that more output is waiting, so deflate runs again
        // until it leaves room.
        do {
            z.next_out = reinterpret_cast<Bytef*>(buffer.data());
            z.avail_out = static_cast<uInt>(buffer.size());
            deflate(&z, flush);
            bomb.append(buffer.data(), buffer.size() - z.avail_out);
        } while (z.avail_out == 0);
    }
    deflateEnd(&z);
    ASSERT_LT(bomb.size(), 1u << 20);

    // Taken after the packed data is built, so the memory for that is already part of the starting
    // peak.
    const long before = peak_rss_kib();
    auto out = gunzip_tile(bomb);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), "Couldn't decompress");
    EXPECT_FALSE(tile_payload("pbf", bomb));
    // The bound is half of the 512 MiB that full inflation would need.
    EXPECT_LT(peak_rss_kib() - before, 256 * 1024) << "KiB more at the peak";
}

}  // namespace
}  // namespace zorvi::maps
