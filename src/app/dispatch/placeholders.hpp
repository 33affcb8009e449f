#pragma once

// Stand-ins for the long-lived handles whose owners are not part of this build yet. Each holds only
// what the set-up and the dispatcher's own commands need of it; the owning modules replace them one
// by one (swap the alias in handles.hpp).

#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/dispatch/standins.hpp"
#include "mesh/mesh_storage.hpp"
#include "util/error.hpp"

namespace zorvi::app::placeholder {

}  // namespace zorvi::app::placeholder
