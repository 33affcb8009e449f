#include "maps/maps.hpp"

#include <unistd.h>

#include <cerrno>

#include "util/try.hpp"

namespace zorvi::maps {

using store::sql::Stmt;

Status rescan_maps(Maps& maps) {
    std::vector<Maps::OpenMap> fresh;
    for (auto& [path, info] : list_map_files(maps.folder_)) {
        // By the entry's own path: a name that is not UTF-8 has no `file` to join.
        TRY_ASSIGN(db, open_map_file(path));
        // A look-up that does not compile only means this map answers no tile, as when it fails.
        auto read = Stmt::prepare(db, read_tile_sql);
        auto stmt = read ? std::make_unique<Stmt>(std::move(*read)) : nullptr;
        fresh.push_back({std::move(info.file), std::move(db), std::move(info.format), std::move(stmt)});
    }
    {
        std::lock_guard lock(maps.mutex_);
        maps.open_maps_.swap(fresh);
    }
    // The old connections close here, outside the lock.
    return {};
}

Status delete_map(Maps& maps, std::string_view file) {
    // A plain name inside the folder; a NUL would cut the path short of what was checked.
    if (file.size() < 8 || !file.ends_with(".mbtiles") || file.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos)
        return fail(not_a_map_file);
    std::vector<Maps::OpenMap> closing;
    {
        std::lock_guard lock(maps.mutex_);
        auto& open = maps.open_maps_;
        for (auto it = open.begin(); it != open.end();) {
            if (it->file == file) {
                closing.push_back(std::move(*it));
                it = open.erase(it);
            } else {
                ++it;
            }
        }
    }
    closing.clear();
    const auto path = maps.folder_ / std::string(file);
    if (::unlink(path.c_str()) != 0) return fail(errno_text(errno));
    return {};
}

std::optional<TilePayload> read_tile(Maps& maps, TileLayer layer, std::uint8_t zoom, std::uint32_t x, std::uint32_t y) {
    const std::int64_t row = tms_row(zoom, y);
    std::lock_guard lock(maps.mutex_);
    for (auto& map : maps.open_maps_) {
        if ((map.format == "pbf") != (layer == TileLayer::vector) || !map.read_tile) continue;
        auto& stmt = *map.read_tile;
        stmt.reset();
        if (!stmt.bind(1, std::int64_t{zoom}) || !stmt.bind(2, std::int64_t{x}) || !stmt.bind(3, row)) continue;
        auto found = stmt.step();
        if (!found || !*found) continue;
        auto data = stmt.blob(0);
        stmt.reset();
        if (!data) continue;
        // The newest map holding the tile answers, even when its tile turns out unusable.
        return tile_payload(map.format, std::move(*data));
    }
    return std::nullopt;
}

}  // namespace zorvi::maps
