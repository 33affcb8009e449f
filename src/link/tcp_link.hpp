#pragma once

#include <asio.hpp>

#include <chrono>
#include <cstdint>
#include <string>

#include "link/link.hpp"
#include "util/error.hpp"

namespace zorvi::link {

struct TcpLinkOptions {
    // The limit on the whole attempt: resolving and connecting.
    std::chrono::milliseconds connect_limit{8000};
    // How long the reader waits for data before it looks at the stop flag.
    std::chrono::milliseconds idle_check{250};
};

// Connects to host:port and starts the link's reader and writer tasks on the scheduler. Sends
// nothing on opening. Fails with one sentence: "Timed out reaching {host}:{port}", "could not
// resolve to any address", a sentence for a name that could not be looked up, or the system's own
// text.
asio::awaitable<Result<Link>> open_tcp_link(std::string host, std::uint16_t port, TcpLinkOptions options = {});

}  // namespace zorvi::link
