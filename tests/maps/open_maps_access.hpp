#pragma once

#include <sqlite3.h>

#include <string>
#include <utility>
#include <vector>

#include "maps/maps.hpp"

namespace zorvi::maps {

// Tests look at the tile server's open connections; the program never hands them out.
struct OpenMapsAccess {
    static std::vector<std::pair<std::string, sqlite3*>> of(Maps& maps) {
        std::lock_guard lock(maps.mutex_);
        std::vector<std::pair<std::string, sqlite3*>> out;
        for (auto& m : maps.open_maps_) out.emplace_back(m.file, m.db.get());
        return out;
    }
};

}  // namespace zorvi::maps
