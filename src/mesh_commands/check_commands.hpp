#pragma once

// The radio and node checks as commands of the front end.

#include <asio.hpp>

#include <cstdint>
#include <string>

#include "mesh/mesh.hpp"
#include "radio/radio.hpp"
#include "util/error.hpp"

namespace zorvi::mesh_commands {

// The current radio's findings as a JSON array; a closed history only leaves out what needs it.
asio::awaitable<Result<std::string>> radio_checks(mesh::Mesh& mesh, const radio::Radio& radio);

// One node's findings as seen from the current radio; needs the radio's open history.
asio::awaitable<Result<std::string>> node_checks(mesh::Mesh& mesh, const radio::Radio& radio, std::uint32_t node);

}  // namespace zorvi::mesh_commands
