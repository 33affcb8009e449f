#pragma once

#include <asio/io_context.hpp>

#include <chrono>

namespace zorvi::test_support {

// Runs `io` until `done()` holds or `limit` of wall time passes; returns `done()`. Work finished on
// other threads (the blocking pool) may leave `io` briefly without work, so it is restarted.
template <class Pred>
bool run_until(asio::io_context& io, Pred done, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        if (io.stopped()) io.restart();
        io.run_for(std::chrono::milliseconds(1));
    }
    return done();
}

}  // namespace zorvi::test_support
