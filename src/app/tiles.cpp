#include "app/tiles.hpp"

#include "runtime/runtime.hpp"

namespace zorvi::app {

void serve_tile(const std::string&, const shell::SchemeResponder& responder) {
    responder.respond({204, "", {{"Access-Control-Allow-Origin", "*"}}, ""});
}

void tiles_handler(shell::App&, std::string path, shell::SchemeResponder responder) {
    // Reading a tile is file work; the pool bounds how many run at once, however many the map asks for.
    asio::post(runtime::blocking_pool(),
               [path = std::move(path), responder = std::move(responder)] { serve_tile(path, responder); });
}

}  // namespace zorvi::app
