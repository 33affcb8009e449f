/*
 * Listens on a private Unix socket and runs one command per connection for clients of the same
 * user. Binding yields a listening descriptor, which the accept loop takes over; the loop then
 * gives each client a task on a strand of its own. In that task the handler fills a reply queue
 * while a second coroutine drains it to the socket, and the closing "done" line follows once both
 * have finished. Errors that end the accept loop come back as values and are logged by the spawn
 * functions.
 */
#include "ipc/server.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>

#include "ipc/line_reader.hpp"
#include "ipc/socket_util.hpp"
#include "logging/log.hpp"
#include "runtime/runtime.hpp"

namespace zorvi::ipc {
namespace {

using asio::use_awaitable;
using asio::experimental::awaitable_operators::operator&&;
using asio::experimental::awaitable_operators::operator||;
using Socket = asio::local::stream_protocol::socket;

// Thrown inside a connection's task to make the && operator cancel the handler; it is caught in
// that same task.
struct ClientGone {};

// The write's outcome is received as a value and discarded, so a client that has already left
// raises no exception here.
asio::awaitable<void> write_line_quietly(Socket& socket, const Reply& reply) {
    std::string line = write_reply(reply) + "\n";
    co_await asio::async_write(socket, asio::buffer(line), detail::as_result);
}

// The "run" folder: made private before the socket goes in, and never one that another user
// could swap or read (this matters when the data folder falls back to the shared temporary
// folder).
Status prepare_run_folder(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir.parent_path(), ec);
    if (ec) return fail(ec.message());
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(errno_text(errno));
    // O_NOFOLLOW makes a symbolic link in the last place fail to open. The owner check and the
    // mode change then go through this descriptor, so both concern the same folder even if its
    // name is replaced meanwhile.
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        if (err == ELOOP || err == ENOTDIR) return fail(fmt::format("{} is not a folder", dir.native()));
        return fail(errno_text(err));
    }
    struct stat st {};
    Status status;
    if (::fstat(fd, &st) != 0) {
        status = fail(errno_text(errno));
    } else if (st.st_uid != ::geteuid()) {
        // A folder left from an earlier run keeps its old mode through mkdir's EEXIST, so the mode
        // is set again here.
        status = fail(fmt::format("The folder {} belongs to another user", dir.native()));
    } else if (::fchmod(fd, 0700) != 0) {
        status = fail(errno_text(errno));
    }
    ::close(fd);
    return status;
}

// Needs a path that fits (`fits_socket_address`).
sockaddr_un address_of(const std::filesystem::path& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copies the path without its terminator; the zeroed structure supplies the zero bytes after
    // it.
    std::memcpy(addr.sun_path, path.c_str(), path.native().size());
    return addr;
}

// True when a process accepts connections at `path`. Never waits: a full backlog still counts.
bool someone_serves(const std::filesystem::path& path) {
    if (!fits_socket_address(path)) return false;
    sockaddr_un addr = address_of(path);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    int err = errno;
    ::close(fd);
    // EAGAIN from a non-blocking connect means the listener's backlog is full, so a listener
    // exists. A refused connection, as from a socket file whose process has ended, gives false.
    return rc == 0 || err == EAGAIN || err == EINPROGRESS;
}

Result<int> bind_and_listen(const std::filesystem::path& path) {
    if (!fits_socket_address(path)) return fail(errno_text(ENAMETOOLONG));
    sockaddr_un addr = address_of(path);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return fail(errno_text(errno));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, SOMAXCONN) != 0) {
        // Saved first, because close may overwrite errno.
        int err = errno;
        ::close(fd);
        return fail(errno_text(err));
    }
    return fd;
}

// Failures of one accept that say nothing about the listening socket itself.
bool transient_accept_error(int err) {
    switch (err) {
        case ECONNABORTED:
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
        case EPROTO:
        case EPERM:
            return true;
        default:
            return false;
    }
}

}  // namespace

// Ends with true only after the last sender copy is gone and the queue is drained, so a sender
// kept alive somewhere keeps this waiting.
asio::awaitable<bool> forward_replies(ReplyReceiver& replies, Socket& socket) {
    for (;;) {
        std::optional<Reply> reply = co_await replies.receive();
        if (!reply) co_return true;
        std::string line = write_reply(*reply) + "\n";
        auto [ec, n] = co_await asio::async_write(socket, asio::buffer(line), detail::as_result);
        if (ec) co_return false;
    }
}

asio::awaitable<void> handle_ipc_connection(Socket socket, std::shared_ptr<const IpcHandler> handler,
                                            ServerOptions limits) {
    auto ex = co_await asio::this_coro::executor;
    detail::LineReader reader(socket, max_request_line);
    asio::steady_timer deadline(ex, limits.request_time_limit);
    // Whichever finishes first cancels the other; index 0 is the line read, index 1 the expired
    // timer.
    auto first = co_await (reader.next() || deadline.async_wait(use_awaitable));
    if (first.index() == 1) {
        co_await write_line_quietly(socket, error_line("The request didn't arrive in time"));
        co_return;
    }
    detail::LineRead read = std::get<0>(std::move(first));
    if (read.status == detail::LineRead::too_long) {
        co_await write_line_quietly(socket, error_line("The request is longer than 1 MiB"));
        co_return;
    }
    // A connection that ends without a full line, or sends bytes that are not UTF-8, is closed
    // without a reply.
    if (read.status != detail::LineRead::line || !is_valid_utf8(read.text)) co_return;

    auto request = read_request(read.text);
    if (!request) {
        co_await write_line_quietly(socket, error_line(request.error().message()));
        co_return;
    }

    auto [sender, receiver] = make_reply_queue(ex);
    // The sender is moved, not copied: a copy left in this frame would keep the queue open, and
    // the forwarding below would never end. The `handler` parameter keeps the callable alive while
    // its coroutine runs.
    asio::awaitable<bool> run = (*handler)(std::move(*request), std::move(sender));
    bool client_gone = false;
    auto forward = [&]() -> asio::awaitable<void> {
        if (!co_await forward_replies(receiver, socket)) {
            client_gone = true;
            throw ClientGone{};  // cancels the run if it is still going
        }
    };
    bool ok = false;
    try {
        // Completes only when the handler has returned and its replies are written, which is what
        // puts "done" after the last reply. An exception from either side cancels the other.
        ok = co_await (std::move(run) && forward());
    } catch (...) {
        // The flag tells a departed client from a real failure. The exception's type would not do,
        // since Asio wraps the two in `multiple_exceptions` when both sides throw. Neither case
        // sends a "done" line.
        if (!client_gone) log::error(log::app, "A zorvi command request failed unexpectedly");
        co_return;
    }
    co_await write_line_quietly(socket, ReplyDone{ok});
    asio::error_code ignored;
    socket.shutdown(Socket::shutdown_both, ignored);
}

Result<BoundSocket> bind_ipc_socket(const std::filesystem::path& path) {
    if (auto ready = prepare_run_folder(path.parent_path()); !ready) return fail(ready.error());

    struct stat st {};
    // lstat looks at the entry itself, so a dangling symbolic link counts as present too. Any
    // existing entry must go before bind, which fails with EADDRINUSE on a name that is taken.
    if (::lstat(path.c_str(), &st) == 0) {
        if (someone_serves(path)) return fail(another_instance_text);
        ::unlink(path.c_str());  // left by a process that ended; a failure shows in bind
    }

    auto listening = bind_and_listen(path);
    if (!listening) return fail(listening.error());
    BoundSocket bound(*listening);
    // On failure `bound` closes the descriptor as it goes out of scope.
    if (::chmod(path.c_str(), 0600) != 0) return fail(errno_text(errno));
    return bound;
}

// Recognises the failure by its exact text, so code that passes the error on must not reword it.
bool is_another_instance(const Error& error) { return error.message() == another_instance_text; }

asio::awaitable<Error> accept_clients(IpcHandler handler, BoundSocket bound, ServerOptions options) {
    auto ex = co_await asio::this_coro::executor;
    asio::local::stream_protocol::acceptor acceptor(ex);
    asio::error_code ec;
    // From here the descriptor has no owner until `assign` succeeds, hence the explicit close on
    // failure.
    const int listening = bound.release();
    acceptor.assign(asio::local::stream_protocol(), listening, ec);
    if (ec) {
        ::close(listening);
        co_return Error(ec.message());
    }
    // The socket has been listening since it was bound, so clients that connect during this call
    // wait in the backlog.
    if (options.on_serving) options.on_serving();

    auto shared_handler = std::make_shared<const IpcHandler>(std::move(handler));
    // Clients being served; each connection's task gives its place back when it ends.
    auto clients = std::make_shared<std::atomic<std::size_t>>(0);
    asio::steady_timer pause(ex);
    bool failing = false;
    for (;;) {
        // Accepts first and waits only when the backlog is empty, so a burst of clients is taken
        // without a wait between them.
        int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            int err = errno;
            if (err == EAGAIN || err == EWOULDBLOCK) {
                auto [wait_error] = co_await acceptor.async_wait(asio::socket_base::wait_read,
                                                                 detail::as_result);
                if (wait_error) co_return Error(wait_error.message());
                continue;
            }
            if (err == EINTR) continue;
            if (!transient_accept_error(err)) co_return Error(errno_text(err));
            // Log once per spell of failures; the waiting client is accepted once it clears.
            if (!failing) log::warn(log::app, "zorvi command access: a client could not be accepted ({})", errno_text(err));
            failing = true;
            pause.expires_after(options.accept_retry_pause);
            co_await pause.async_wait(use_awaitable);
            continue;
        }
        failing = false;
        // A full house is closed at once, so that clients never take the descriptors the
        // program needs for its own files and the window.
        if (clients->load() >= options.max_clients) {
            ::close(fd);
            continue;
        }
        // A failed lookup gives -1, which with a 64-bit long equals no user id, so that client is
        // closed as well.
        if (detail::peer_uid(fd) != static_cast<long>(::geteuid())) {
            ::close(fd);  // only the user who owns this instance may drive it
            continue;
        }
        // The strand keeps one client's handler, forwarding and timer from running at the same
        // time when several threads serve the executor.
        auto strand = asio::make_strand(ex);
        Socket socket(strand);
        socket.assign(asio::local::stream_protocol(), fd, ec);
        if (ec) {
            ::close(fd);
            continue;
        }
        // Only this loop raises the count, so the check above cannot be overtaken: with a limit of
        // 64 and 64 being served, the next client is closed. Completion handlers lower it on other
        // strands, hence the atomic, and they share its ownership because they may outlive this
        // loop.
        ++*clients;
        asio::co_spawn(strand, handle_ipc_connection(std::move(socket), shared_handler, options),
                       [clients, log_it = runtime::log_failure(log::app.data(), "zorvi command client")](
                           std::exception_ptr e) {
                           --*clients;
                           if (e) log_it(e);
                       });
    }
}

asio::awaitable<Error> serve_ipc(IpcHandler handler, ServerOptions options) {
    std::filesystem::path path = options.path.empty() ? socket_path() : options.path;
    auto bound = bind_ipc_socket(path);
    if (!bound) co_return bound.error();
    co_return co_await accept_clients(std::move(handler), std::move(*bound), std::move(options));
}

namespace {

// An exception and a returned error are separate ways for the server to end; when `e` is set,
// `error` carries no reason and is ignored.
void log_server_end(std::exception_ptr e, Error error) {
    if (e) {
        runtime::log_failure(log::app.data(), "zorvi command access")(e);
        return;
    }
    log::warn(log::app, "zorvi command access: {}", error.message());
}

}  // namespace

void spawn_ipc_server(IpcHandler handler, BoundSocket bound, ServerOptions options) {
    asio::co_spawn(runtime::scheduler(), accept_clients(std::move(handler), std::move(bound), std::move(options)),
                   log_server_end);
}

// Binding happens inside the spawned task, so a bind failure, including another running instance,
// reaches only the log and not the caller.
void spawn_ipc_server(IpcHandler handler, ServerOptions options) {
    asio::co_spawn(runtime::scheduler(), serve_ipc(std::move(handler), std::move(options)), log_server_end);
}

}  // namespace zorvi::ipc
