#pragma once

#include <string>

#include "app/shell/app.hpp"
#include "app/shell/tile_responder.hpp"

namespace zorvi::app {

// The `tiles` scheme's handler: hands each request to the blocking pool and returns at once.
void tiles_handler(shell::App& app, std::string path, shell::SchemeResponder responder);

// Answers one tile request. No map is stored yet, so every request gets the empty answer of a
// missing tile.
void serve_tile(const std::string& path, const shell::SchemeResponder& responder);

}  // namespace zorvi::app
