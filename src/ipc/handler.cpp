/*
 * Answers a request either by showing the window or by running its words against the current radio
 * session. Output and failures both travel back as reply lines through `out`, while the returned
 * bool only says how the request ended. The desktop handler takes show requests itself and passes
 * the others to `run_ipc_request`.
 */
#include "ipc/handler.hpp"

#include <memory>

namespace zorvi::ipc {

OutputSink ipc_output_sink(ReplySender out) {
    return [out = std::move(out)](OutputLine line) {
        out.send(line.warn ? warn_line(std::move(line.text)) : did_line(std::move(line.text)));
    };
}

asio::awaitable<bool> run_ipc_request(Request request, ReplySender out, IpcRunner runner) {
    if (request.show) {
        out.send(error_line("Zorvi is running in headless mode; stop it to use the app"));
        co_return false;
    }
    // Calling an empty std::function would throw, so an unset `current_session` counts as no
    // session.
    SessionRef session = runner.current_session ? runner.current_session() : nullptr;
    if (!session) {
        out.send(error_line("Zorvi isn't connected to a radio"));
        co_return false;
    }
    // The sink gets its own copy of `out`, since the original still has to report a failed status
    // after the run.
    ExecContext context{
        .output = ipc_output_sink(out),
        .session = std::move(session),
        .mesh = runner.mesh,
        .may_change_settings = true,
        .may_restart = true,
        .dry_run = request.dry_run,
        .from_terminal = true,
    };
    Status status = co_await runner.run_words(std::move(context), std::move(request.words));
    if (!status) {
        out.send(error_line(status.error().message()));
        co_return false;
    }
    co_return true;
}

namespace {

asio::awaitable<bool> shown() { co_return true; }

}  // namespace

IpcHandler desktop_ipc_handler(std::function<void()> show_window, IpcRunner runner) {
    auto shared_runner = std::make_shared<const IpcRunner>(std::move(runner));
    // Not a coroutine itself: the returned computation must not refer to this closure.
    return [show_window = std::move(show_window), shared_runner](Request request,
                                                                 ReplySender out) -> asio::awaitable<bool> {
        if (request.show) {
            // Lets go of the sending end first, as "done" waits for that.
            out.reset();
            if (show_window) show_window();
            return shown();
        }
        return run_ipc_request(std::move(request), std::move(out), *shared_runner);
    };
}

}  // namespace zorvi::ipc
