#pragma once

// The radio checks as a command of the front end.

#include <asio.hpp>

#include <string>

#include "mesh/mesh.hpp"
#include "radio/radio.hpp"
#include "util/error.hpp"

namespace zorvi::mesh_commands {

// The current radio's findings as a JSON array; a closed history only leaves out what needs it.
asio::awaitable<Result<std::string>> radio_checks(mesh::Mesh& mesh, const radio::Radio& radio);

}  // namespace zorvi::mesh_commands
