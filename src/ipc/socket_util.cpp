/*
 * Small Unix socket helpers: they build an address from a path, open a non-blocking stream socket
 * wrapped for Asio, and ask the kernel which user is at the other end of a connection.
 */
#include "ipc/socket_util.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <cerrno>

#include "ipc/line_reader.hpp"
#include "ipc/protocol.hpp"

namespace zorvi::ipc::detail {

std::optional<asio::local::stream_protocol::endpoint> endpoint_for(const std::filesystem::path& path) {
    if (!fits_socket_address(path)) return std::nullopt;
    return asio::local::stream_protocol::endpoint(path.native());
}

Result<asio::local::stream_protocol::socket> open_stream_socket(const asio::any_io_executor& ex) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return fail(errno_text(errno));
    asio::local::stream_protocol::socket socket(ex);
    asio::error_code ec;
    socket.assign(asio::local::stream_protocol(), fd, ec);
    // A failed `assign` has not taken the descriptor, so it is closed here.
    if (ec) {
        ::close(fd);
        return fail(ec.message());
    }
    return socket;
}

// Gives the peer's effective user id as recorded when the connection was made, or -1 when the
// kernel doesn't supply it.
long peer_uid(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return -1;
    return static_cast<long>(cred.uid);
}

}  // namespace zorvi::ipc::detail
