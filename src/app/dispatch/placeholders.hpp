#pragma once

// Stand-ins for the long-lived handles whose owners are not part of this build yet. Each holds only
// what the set-up and the dispatcher's own commands need of it; the owning modules replace them one
// by one (swap the alias in handles.hpp).

#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "mesh/mesh_storage.hpp"
#include "util/error.hpp"

namespace zorvi::app::placeholder {

struct MapBuildCache {};

struct Logbook {
    explicit Logbook(std::shared_ptr<mesh::MeshStorage> storage) : storage(std::move(storage)) {}
    std::shared_ptr<mesh::MeshStorage> storage;
};

struct SerialMonitor {};

struct Positions {
    bool computer_source_on() const { return false; }
};

struct Surveys {};
struct Engine {};

}  // namespace zorvi::app::placeholder
