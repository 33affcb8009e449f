/*
 * Sends one request to the instance listening on the control socket and reports how it went.
 * ipc_request() blocks on async_ipc_request(), which runs converse() against a timer. converse()
 * connects, writes one line and reads reply lines until one says the work is done. The result
 * tells apart that nobody was reached, that the exchange failed, and that an answer came.
 */
#include "ipc/client.hpp"

#include <unistd.h>

#include <asio/experimental/awaitable_operators.hpp>

#include "ipc/line_reader.hpp"
#include "ipc/socket_util.hpp"
#include "runtime/runtime.hpp"

namespace zorvi::ipc {
namespace {

using asio::use_awaitable;
using asio::experimental::awaitable_operators::operator||;

// The parameters are taken by value because the coroutine uses them after it has been suspended.
// Failures up to the connect count as NoInstance, later ones as IpcError.
asio::awaitable<IpcResult> converse(Request request, std::filesystem::path path) {
    auto endpoint = detail::endpoint_for(path);
    if (!endpoint) co_return NoInstance{};
    auto socket = detail::open_stream_socket(co_await asio::this_coro::executor);
    if (!socket) co_return NoInstance{};
    auto [connect_error] = co_await socket->async_connect(*endpoint, detail::as_result);
    if (connect_error) co_return NoInstance{};

    // Where the data folder falls back to a shared temporary folder, another user could serve
    // the path; never take orders from them.
    if (detail::peer_uid(socket->native_handle()) != static_cast<long>(::geteuid())) {
        co_return IpcError{"the control socket is served by another user"};
    }

    // The newline ends the request; `line` must outlive the write, as the buffer only refers to
    // it.
    std::string line = write_request(request) + "\n";
    auto [write_error, written] = co_await asio::async_write(*socket, asio::buffer(line), detail::as_result);
    if (write_error) co_return IpcError{"could not write the request: " + write_error.message()};

    detail::LineReader reader(*socket);
    for (;;) {
        detail::LineRead read = co_await reader.next();
        switch (read.status) {
            // The other side closed without a final reply, which counts as reached but not ok.
            case detail::LineRead::end: co_return Answered{false};
            case detail::LineRead::failed: co_return IpcError{"could not read a reply: " + read.text};
            case detail::LineRead::too_long: co_return IpcError{"reply line too long"};
            case detail::LineRead::line: break;
        }
        if (!is_valid_utf8(read.text)) co_return IpcError{"a reply line is not UTF-8"};
        auto reply = read_reply(read.text);
        if (!reply) co_return IpcError{"unreadable reply: " + reply.error().message()};
        // Other valid replies are passed over, and reading goes on until the final one.
        if (auto* done = std::get_if<ReplyDone>(&*reply)) co_return Answered{done->ok};
    }
}

}  // namespace

asio::awaitable<IpcResult> async_ipc_request(Request request, ClientOptions options) {
    std::filesystem::path path = options.path.empty() ? socket_path() : options.path;
    // One limit covers the whole exchange from connect to final reply; it does not start again
    // with each line.
    asio::steady_timer timer(co_await asio::this_coro::executor, options.give_up_after);
    // Whichever side finishes first cancels the other, so a timeout also ends the conversation.
    auto result = co_await (converse(std::move(request), std::move(path)) || timer.async_wait(use_awaitable));
    // The operator flattens our variant into its own, the timer's outcome last.
    if (auto* r = std::get_if<NoInstance>(&result)) co_return *r;
    if (auto* r = std::get_if<IpcError>(&result)) co_return std::move(*r);
    if (auto* r = std::get_if<Answered>(&result)) co_return *r;
    // Accepted but silent: go on as if a headless instance held the socket.
    co_return Answered{false};
}

// Blocks the calling thread until the scheduler has finished the coroutine, so it must not be
// called from the thread that runs that scheduler.
IpcResult ipc_request(const Request& request, ClientOptions options) {
    try {
        // get() rethrows whatever the coroutine threw, and the handler turns it into an IpcError.
        return asio::co_spawn(runtime::scheduler(), async_ipc_request(request, std::move(options)), asio::use_future)
            .get();
    } catch (const std::exception& e) {
        return IpcError{e.what()};
    }
}

}  // namespace zorvi::ipc
