#pragma once

// Saving this radio's diagnostics file about a node, and comparing someone else's with a fresh one.

#include <asio.hpp>

#include <cstdint>
#include <string>

#include "mesh/mesh.hpp"
#include "radio/radio.hpp"
#include "util/error.hpp"

namespace zorvi::mesh_commands {

// The file about `node` over the last `days` days, written to `path` as a private file.
asio::awaitable<Status> diag_export(mesh::Mesh& mesh, const radio::Radio& radio, std::uint32_t node, std::uint32_t days,
                                    std::string path);

// Their file at `path`, checked before the radio is looked at, against this radio's own file about
// their radio over 30 days; the comparison as compact JSON text.
asio::awaitable<Result<std::string>> diag_compare(mesh::Mesh& mesh, const radio::Radio& radio, std::string path);

}  // namespace zorvi::mesh_commands
