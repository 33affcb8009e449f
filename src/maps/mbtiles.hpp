#pragma once

// The MBTiles file as the program reads and writes it: the schema, the statements that touch a
// file, the row numbering and the tile bytes it serves.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "store/sqlite.hpp"
#include "util/error.hpp"

namespace zorvi::maps {

// The schema of a new map file, in one batch.
inline constexpr const char* schema_sql =
    "CREATE TABLE metadata(name TEXT, value TEXT);\n"
    "             CREATE TABLE tiles(zoom_level INTEGER, tile_column INTEGER, tile_row INTEGER, tile_data BLOB);\n"
    "             CREATE UNIQUE INDEX tile_index ON tiles(zoom_level, tile_column, tile_row);";

inline constexpr std::string_view read_metadata_sql = "SELECT name, value FROM metadata";
inline constexpr std::string_view probe_tiles_sql = "SELECT count(*) FROM tiles LIMIT 1";
inline constexpr std::string_view read_tile_sql =
    "SELECT tile_data FROM tiles WHERE zoom_level = ?1 AND tile_column = ?2 AND tile_row = ?3";
inline constexpr std::string_view store_tile_sql = "INSERT OR REPLACE INTO tiles VALUES (?1, ?2, ?3, ?4)";
inline constexpr std::string_view store_metadata_sql = "INSERT INTO metadata VALUES (?1, ?2)";

// How long a connection waits on a database another process holds locked.
inline constexpr int busy_wait_ms = 5000;

// More than any real tile inflates to; a small gzip bomb stops here instead of filling memory.
inline constexpr std::size_t max_inflated_tile = 16u << 20;

// The stored row of web-map row `y` (counted from the north): 2^zoom − 1 − y in unsigned 32-bit
// arithmetic, so a y past the last row wraps to a row no tile has.
constexpr std::uint32_t tms_row(std::uint8_t zoom, std::uint32_t y) {
    const std::uint32_t last = zoom >= 32 ? 0xFFFFFFFFu : static_cast<std::uint32_t>((std::uint64_t{1} << zoom) - 1);
    return last - y;
}

// Map files come from anywhere: opened read-only, with the schema untrusted and extensions off,
// so a crafted view or trigger cannot reach functions with side effects.
Result<store::sql::Db> open_map_file(const std::filesystem::path& path);

// A new file with the map schema, open for writing; fails when the file exists.
Result<store::sql::Db> create_map_file(const std::filesystem::path& path);

// One tile at web-map row `y`; a tile already there is replaced.
Status store_tile(store::sql::Db& db, std::uint8_t zoom, std::uint32_t x, std::uint32_t y, std::string_view data);
Status store_metadata(store::sql::Db& db, std::string_view name, std::string_view value);

struct TilePayload {
    std::string content_type;
    std::string bytes;
};

// What to serve for stored tile bytes of a map of `format`; nothing when a gzip vector tile does
// not inflate.
std::optional<TilePayload> tile_payload(std::string_view format, std::string data);

// The whole output of one gzip stream, its checksum and length checked; "Couldn't decompress" when
// it is damaged or would inflate past `limit` bytes.
Result<std::string> gunzip_tile(std::string_view data, std::size_t limit = max_inflated_tile);

}  // namespace zorvi::maps
