/*
 * Picks the way to open a link by the kind of target. The serial open blocks, so it runs on the
 * pool while the coroutine waits; TCP and Bluetooth opens are awaited directly.
 */
#include "radio/open_link.hpp"

#include "link/serial_link.hpp"
#include "runtime/runtime.hpp"

namespace zorvi::radio {

asio::awaitable<Result<link::Link>> open_link(Target target, OpenLinkOptions options) {
    if (auto* serial = std::get_if<SerialTarget>(&target)) {
        // Named locals, not temporaries inside the co_await: GCC 12 destroys those twice.
        std::string port = serial->port;
        auto open = [port] { return link::open_serial_link(port); };
        auto opened = co_await runtime::run_blocking(std::move(open));
        if (!opened) co_return fail(link::format_open_error(opened.error()));
        co_return std::move(*opened);
    }
    if (auto* tcp = std::get_if<TcpTarget>(&target)) {
        std::string host = tcp->host;
        co_return co_await link::open_tcp_link(std::move(host), tcp->port, options.tcp);
    }
    // std::get throws for any other alternative, so a new kind of target needs its own branch
    // above.
    std::string id = std::get<BleTarget>(target).id;
    co_return co_await ble::open_ble_link(std::move(id), options.ble);
}

}  // namespace zorvi::radio
