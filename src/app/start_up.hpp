#pragma once

#include <filesystem>
#include <memory>

#include "app/shell/paths.hpp"
#include "ipc/server.hpp"
#include "util/error.hpp"

namespace zorvi::app {

// The folder that holds the histories, the maps and the instance lock: the data directory, or
// without a home "zorvi-mesh" in the temporary folder. That shared place is made private (0700)
// when it is new, and refused when another user owns it or may change it, since whoever holds it
// could hold the instance lock or swap the history.
Result<std::filesystem::path> data_folder(const shell::EnvLookup& env);

// The control socket bound at `path`, or null when it cannot be: the reason is logged as
// "zorvi command access: {}" and the program runs without one.
std::shared_ptr<ipc::BoundSocket> control_socket_or_none(const std::filesystem::path& path);

}  // namespace zorvi::app
