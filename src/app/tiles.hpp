#pragma once

#include <string>

#include "app/shell/app.hpp"
#include "app/shell/tile_responder.hpp"
#include "maps/maps.hpp"

namespace zorvi::app {

// The `tiles` scheme's handler: hands each request to a thread of its own and returns at once; a
// request that cannot be handed over is answered as a missing tile.
void tiles_handler(shell::App& app, std::string path, shell::SchemeResponder responder);

// Answers one tile request from the open maps.
void serve_tile(const std::string& path, maps::Maps& maps, const shell::SchemeResponder& responder);

}  // namespace zorvi::app
