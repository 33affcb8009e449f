/*
 * Creates, opens and fills SQLite map files, and turns stored tile bytes into what a web map is
 * served. Opening and creating share one helper that applies the connection settings before a
 * caller gets the handle; a new file also receives its schema there and then, since the insert
 * statements need its tables. Each write prepares its own statement, so nothing but the database
 * carries over between calls. On the way out, gzip vector tiles are inflated under a size limit,
 * while image tiles pass through unchanged.
 */
#include "maps/mbtiles.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>

#include "util/try.hpp"

namespace zorvi::maps {
namespace {

using store::sql::Db;
using store::sql::Stmt;

constexpr const char* decompress_failed = "Couldn't decompress";

Result<Db> open_with(const std::filesystem::path& path, int flags) {
    sqlite3* raw = nullptr;
    // NOMUTEX leaves SQLite's own per-connection locking off, so one connection must not be used
    // by two threads at once.
    const int rc = sqlite3_open_v2(path.c_str(), &raw, flags | SQLITE_OPEN_NOMUTEX, nullptr);
    // Wrapped before `rc` is looked at: SQLite usually hands back a handle even when opening
    // fails, and the detailed error is read from it. Without a handle only the bare code is left.
    Db db(raw);
    if (rc != SQLITE_OK) return fail(raw ? store::sql::from_sql_error(raw) : store::sql::from_sql_code(rc));
    sqlite3_busy_timeout(raw, busy_wait_ms);
    // One refused setting fails the whole open, so no caller gets a connection with only some of
    // them in force.
    if (sqlite3_db_config(raw, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr) != SQLITE_OK ||
        sqlite3_db_config(raw, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr) != SQLITE_OK ||
        sqlite3_db_config(raw, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr) != SQLITE_OK)
        return fail(store::sql::from_sql_error(raw));
    return db;
}

}  // namespace

Result<Db> open_map_file(const std::filesystem::path& path) { return open_with(path, SQLITE_OPEN_READONLY); }

Result<Db> create_map_file(const std::filesystem::path& path) {
    // Created here first, so the file is new and private before SQLite writes into it.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return fail(errno_text(errno));
    ::close(fd);
    // No SQLITE_OPEN_CREATE is needed: the file exists by now, and SQLite takes a zero-length file
    // as an empty database.
    TRY_ASSIGN(db, open_with(path, SQLITE_OPEN_READWRITE));
    TRY(db.exec(schema_sql));
    return std::move(db);
}

// Replacing rests on the schema's unique index over zoom, column and row; without it a repeated
// tile would become a second row.
Status store_tile(Db& db, std::uint8_t zoom, std::uint32_t x, std::uint32_t y, std::string_view data) {
    TRY_ASSIGN(stmt, Stmt::prepare(db, store_tile_sql));
    TRY(stmt.bind(1, std::int64_t{zoom}));
    TRY(stmt.bind(2, std::int64_t{x}));
    // Stored rows count from the south: at zoom 2, y 0 goes in as row 3 and y 3 as row 0.
    TRY(stmt.bind(3, std::int64_t{tms_row(zoom, y)}));
    TRY(stmt.bind_blob(4, data));
    return stmt.run();
}

// A plain insert into a table without a unique index: storing a name twice leaves two rows.
Status store_metadata(Db& db, std::string_view name, std::string_view value) {
    TRY_ASSIGN(stmt, Stmt::prepare(db, store_metadata_sql));
    TRY(stmt.bind(1, name));
    TRY(stmt.bind(2, value));
    return stmt.run();
}

std::optional<TilePayload> tile_payload(std::string_view format, std::string data) {
    if (format == "pbf") {
        // The two gzip magic bytes decide, so a vector tile stored uncompressed is served as it
        // is. The size test keeps both reads in range.
        if (data.size() >= 2 && static_cast<unsigned char>(data[0]) == 0x1F && static_cast<unsigned char>(data[1]) == 0x8B) {
            auto inflated = gunzip_tile(data);
            if (!inflated) return std::nullopt;
            return TilePayload{"application/x-protobuf", std::move(*inflated)};
        }
        return TilePayload{"application/x-protobuf", std::move(data)};
    }
    if (format == "jpg" || format == "jpeg") return TilePayload{"image/jpeg", std::move(data)};
    if (format == "webp") return TilePayload{"image/webp", std::move(data)};
    // Any format name not matched above is served as PNG.
    return TilePayload{"image/png", std::move(data)};
}

Result<std::string> gunzip_tile(std::string_view data, std::size_t limit) {
    z_stream z{};
    // 16 + the largest window: gzip framing only, whose trailer zlib checks.
    if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return fail(decompress_failed, "zlib did not start");
    // Releases zlib's state on every return below, failures included.
    struct End {
        z_stream* z;
        ~End() { inflateEnd(z); }
    } end{&z};

    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    // `avail_in` is narrower than size_t on 64-bit systems; comparing it back shows whether the
    // cast cut the size.
    if (data.size() != z.avail_in) return fail(decompress_failed, "tile larger than zlib takes in one call");
    // Sized from the input and doubled as the output arrives, never from what the stream claims;
    // one byte past the limit tells a stream that goes on.
    std::string out(std::min(std::max<std::size_t>(data.size() * 4, 4096), limit + 1), '\0');
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    for (;;) {
        const int rc = inflate(&z, Z_NO_FLUSH);
        if (rc == Z_STREAM_END) break;
        // Z_BUF_ERROR only says that no progress was possible; the tests below find out whether
        // room or input ran out.
        if (rc != Z_OK && rc != Z_BUF_ERROR) return fail(decompress_failed, z.msg ? z.msg : fmt::format("zlib error {}", rc));
        // Room is tested before input, because a full buffer can hold back output even when all
        // input is consumed. A small tile's buffer grows 4096, 8192, 16384 and so on, up to limit
        // + 1.
        if (z.avail_out == 0) {
            const std::size_t used = out.size();
            if (used > limit) return fail(decompress_failed, fmt::format("inflates past {} bytes", limit));
            out.resize(std::min(used * 2, limit + 1));
            // resize() may have moved the string, so zlib is pointed anew, just behind the bytes
            // already written.
            z.next_out = reinterpret_cast<Bytef*>(out.data() + used);
            z.avail_out = static_cast<uInt>(out.size() - used);
        } else if (z.avail_in == 0) {
            return fail(decompress_failed, "gzip stream cut short");
        }
    }
    // A stream that ends exactly on the one byte past the limit leaves the loop normally and is
    // caught here.
    if (z.total_out > limit) return fail(decompress_failed, fmt::format("inflates past {} bytes", limit));
    out.resize(z.total_out);
    return out;
}

}  // namespace zorvi::maps
