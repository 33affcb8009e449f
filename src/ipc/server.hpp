#pragma once

// The control-socket server: one task accepts, each client gets a task of its own.

#include <asio.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>

#include "ipc/handler.hpp"
#include "ipc/reply_queue.hpp"
#include "util/error.hpp"
#include "util/unique_fd.hpp"

namespace zorvi::ipc {

inline constexpr const char* another_instance_text = "Another Zorvi is already running (the app, or headless mode)";

// A request line longer than this gets one error line.
inline constexpr std::size_t max_request_line = 1024 * 1024;

struct ServerOptions {
    std::filesystem::path path{};  // empty: `socket_path()`
    // A request line that has not arrived this long after the connection gets one error line.
    std::chrono::milliseconds request_time_limit{10000};
    // Pause before accepting again after a transient failure such as too many open files.
    std::chrono::milliseconds accept_retry_pause{200};
    // Called once the socket accepts clients.
    std::function<void()> on_serving{};
    // Clients served at once; a further one is closed as soon as it is accepted.
    std::size_t max_clients = 64;
};

// A control socket bound and listening, not yet accepting. Closed when dropped.
class BoundSocket {
public:
    explicit BoundSocket(int fd) noexcept : fd_(fd) {}

    int release() noexcept { return fd_.release(); }  // the descriptor, now the caller's

private:
    UniqueFd fd_;
};

// Makes the "run" folder (0700, refused when another user owns it), takes over a stale socket
// file, binds (0600) and listens. Fails with `another_instance_text` when a process serves the
// path, else with the system's text. Synchronous, so the start-up can stop before the window.
Result<BoundSocket> bind_ipc_socket(const std::filesystem::path& path);

// True for the failure of `bind_ipc_socket` that means another process serves the socket.
bool is_another_instance(const Error& error);

// `bind_ipc_socket`, then `accept_clients`. Returns only with the error that ended it.
asio::awaitable<Error> serve_ipc(IpcHandler handler, ServerOptions options = {});

// Accepts clients of the same user on `bound` for ever, at most `max_clients` at once. Returns
// only with the error that ended it.
asio::awaitable<Error> accept_clients(IpcHandler handler, BoundSocket bound, ServerOptions options = {});

// Starts `serve_ipc` on the process's scheduler and returns at once. When the server ends, it logs
// "zorvi command access: {}" at warn level with the reason. The desktop calls this last in set-up:
//
//   ipc::spawn_ipc_server(ipc::desktop_ipc_handler(show_on_main_thread, runner));
//
// Writing to a client that has gone away fails with an error (sends never raise SIGPIPE).
void spawn_ipc_server(IpcHandler handler, ServerOptions options = {});

// The same on a socket the start-up bound already.
void spawn_ipc_server(IpcHandler handler, BoundSocket bound, ServerOptions options = {});

// Serves one client, one conversation: request line, the handler's replies, "done".
asio::awaitable<void> handle_ipc_connection(asio::local::stream_protocol::socket socket,
                                            std::shared_ptr<const IpcHandler> handler, ServerOptions limits);

// Writes queued replies as lines until the queue is empty and closed (true) or a write fails
// (false).
asio::awaitable<bool> forward_replies(ReplyReceiver& replies, asio::local::stream_protocol::socket& socket);

}  // namespace zorvi::ipc
