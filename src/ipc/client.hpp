#pragma once

// The program's own client of the control socket: the single-instance probe at start-up.

#include <asio.hpp>

#include <chrono>
#include <filesystem>
#include <string>
#include <variant>

#include "ipc/protocol.hpp"

namespace zorvi::ipc {

// Nothing accepted the connection.
struct NoInstance {
    friend bool operator==(const NoInstance&, const NoInstance&) = default;
};

// The connection was made but the conversation failed; the description is for the log at most.
struct IpcError {
    std::string description{};
};

// The `ok` of the first "done" reply; false when the connection ended before one, or when the
// server accepted but did not answer within the time limit (treated like an instance without a
// window, so the start-up goes on).
struct Answered {
    bool ok = false;
    friend bool operator==(const Answered&, const Answered&) = default;
};

using IpcResult = std::variant<NoInstance, IpcError, Answered>;

struct ClientOptions {
    std::filesystem::path path{};  // empty: `socket_path()`
    std::chrono::milliseconds give_up_after{3000};
};

// One conversation: connect, write the request line, read replies until "done" or the end.
// "line" replies are discarded. A server run by another user gives `IpcError`.
asio::awaitable<IpcResult> async_ipc_request(Request request, ClientOptions options = {});

// The same, run on the process's scheduler while the calling thread waits; meant for the main
// thread at start-up. Never call it from a scheduler worker.
//
//   auto r = ipc::ipc_request(ipc::Request{.show = true});
//   if (auto* a = std::get_if<ipc::Answered>(&r)) { if (a->ok) return 0; /* warn headless */ }
IpcResult ipc_request(const Request& request, ClientOptions options = {});

}  // namespace zorvi::ipc
