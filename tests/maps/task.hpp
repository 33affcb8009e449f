#pragma once

// Runs one coroutine of the map code to its end on a private context.
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <stdio.h>

#include <array>
#include <chrono>
#include <string>
#include <memory>
#include <optional>
#include <stdexcept>

#include "net/http_client.hpp"
#include "support/run_until.hpp"

namespace zorvi::maps::testing {

template <class T>
T run(asio::awaitable<T> task) {
    asio::io_context io;
    std::optional<T> out;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
        if (e) std::rethrow_exception(e);
        out = std::move(value);
    });
    if (!test_support::run_until(io, [&] { return out.has_value(); }, std::chrono::seconds(120)))
        throw std::runtime_error("the task did not finish");
    // The blocking pool posts its answer before letting go of `io`: run what is left.
    io.restart();
    io.run();
    return std::move(*out);
}

inline std::shared_ptr<const net::HttpClient> client() {
    return std::make_shared<const net::HttpClient>(net::build_http_client());
}

// What a shell command line prints on its standard output.
inline std::string run_output(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return out;
    std::array<char, 4096> buffer;
    while (auto n = std::fread(buffer.data(), 1, buffer.size(), pipe)) out.append(buffer.data(), n);
    ::pclose(pipe);
    return out;
}

}  // namespace zorvi::maps::testing
