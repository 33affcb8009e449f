#pragma once

// What the control-socket server does with a request that read well.

#include <asio.hpp>

#include <functional>

#include "ipc/command_line.hpp"
#include "ipc/protocol.hpp"
#include "ipc/reply_queue.hpp"

namespace zorvi::ipc {

// Given one request and the sending end of its connection's reply queue, yields the `ok` of the
// final "done". It must let go of every copy of the sending end before it finishes, since "done"
// waits until the queue is closed. Called from any task, any number of times at once.
using IpcHandler = std::function<asio::awaitable<bool>(Request, ReplySender)>;

// What running a command line needs from the rest of the program.
struct IpcRunner {
    // The session of the radio connected now, read without waiting; null when there is none.
    std::function<SessionRef()> current_session{};
    MeshRef mesh{};
    CliRunner run_words = run_cli_words;
};

// Turns each output line into a "line" reply ("warn" or "did").
OutputSink ipc_output_sink(ReplySender out);

// Runs one request as the instance without a window does: a show request is refused, a missing
// radio is reported, otherwise the words run with full permissions and their output streams back.
asio::awaitable<bool> run_ipc_request(Request request, ReplySender out, IpcRunner runner);

// The desktop application's handler. A show request calls `show_window` and answers "done" true at
// once; `show_window` must only schedule the work (for example on the main thread) and return
// without waiting. Every other request goes to `run_ipc_request` with `runner`.
IpcHandler desktop_ipc_handler(std::function<void()> show_window, IpcRunner runner);

}  // namespace zorvi::ipc
