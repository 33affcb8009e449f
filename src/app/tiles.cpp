#include "app/tiles.hpp"

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

namespace zorvi::app {

void serve_tile(const std::string&, const shell::SchemeResponder& responder) {
    responder.respond({204, "", {{"Access-Control-Allow-Origin", "*"}}, ""});
}

void tiles_handler(shell::App&, std::string path, shell::SchemeResponder responder) {
    try {
        std::thread([path = std::move(path), responder = std::move(responder)] { serve_tile(path, responder); })
            .detach();
    } catch (const std::system_error&) {
        std::fputs("failed to spawn thread\n", stderr);
        std::abort();
    }
}

}  // namespace zorvi::app
