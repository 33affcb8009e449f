#include "app/tiles.hpp"

#include "app/dispatch/handles.hpp"
#include "maps/tile_request.hpp"
#include "runtime/runtime.hpp"

namespace zorvi::app {
namespace {

shell::SchemeResponse no_tile() { return {204, "", {{"Access-Control-Allow-Origin", "*"}}, ""}; }

}  // namespace

void serve_tile(const std::string& path, maps::Maps& maps, const shell::SchemeResponder& responder) {
    auto tile = maps::tile_response(path, maps);
    shell::SchemeResponse response{tile.status, "", {}, std::move(tile.body)};
    // The shell sets the content type itself; the other headers pass as they are.
    for (auto& [name, value] : tile.headers) {
        if (name == "Content-Type")
            response.content_type = std::move(value);
        else
            response.headers.emplace_back(std::move(name), std::move(value));
    }
    responder.respond(std::move(response));
}

void tiles_handler(shell::App& app, std::string path, shell::SchemeResponder responder) {
    try {
        auto maps = app.state().get<Maps>();
        if (!maps) return responder.respond(no_tile());
        // A thread per request: a slow map file holds up only its own tile, never other work.
        auto started = runtime::start_thread([maps = std::move(maps), path = std::move(path), responder] {
            try {
                serve_tile(path, *maps, responder);
            } catch (...) {
                responder.respond(no_tile());
            }
        });
        if (!started) responder.respond(no_tile());
    } catch (...) {
        // The web view's thread must not unwind: the request simply gets no tile.
        responder.respond(no_tile());
    }
}

}  // namespace zorvi::app
