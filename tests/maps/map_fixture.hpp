#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "maps/gzip.hpp"
#include "maps/mbtiles.hpp"

namespace zorvi::maps::testing {

struct FixtureTile {
    std::uint8_t zoom;
    std::uint32_t x;
    std::uint32_t y;  // web-map row, from the north
    std::string data;
};

using MetadataRows = std::vector<std::pair<std::string, std::optional<std::string>>>;

inline void check(const Status& s, const char* what) {
    if (!s) throw std::runtime_error(std::string(what) + ": " + s.error().message());
}

// A map file written through the program's own schema and statements, its folder made when
// missing; a null value is stored as SQL NULL.
inline void write_map(const std::filesystem::path& path, const MetadataRows& metadata,
                      const std::vector<FixtureTile>& tiles = {}) {
    std::filesystem::create_directories(path.parent_path());
    auto db = create_map_file(path);
    if (!db) throw std::runtime_error("create " + path.string() + ": " + db.error().message());
    check(db->exec("BEGIN"), "begin");
    for (const auto& [name, value] : metadata) {
        if (value) {
            check(store_metadata(*db, name, *value), "metadata");
        } else {
            auto stmt = store::sql::Stmt::prepare(*db, store_metadata_sql);
            check(stmt ? stmt->bind(1, std::string_view(name)) : Status(std::unexpected(stmt.error())), "bind");
            check(stmt->bind_null(2), "bind null");
            check(stmt->run(), "insert null");
        }
    }
    for (const auto& t : tiles) check(store_tile(*db, t.zoom, t.x, t.y, t.data), "tile");
    check(db->exec("COMMIT"), "commit");
}

// Sets a file's modification time (the entry's own, links not followed) to `seconds`.
inline void set_mtime(const std::filesystem::path& path, std::int64_t seconds) {
    struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
        throw std::runtime_error("utimensat " + path.string());
}

}  // namespace zorvi::maps::testing
