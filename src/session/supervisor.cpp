#include "session/supervisor.hpp"

#include "logging/log.hpp"
#include "radio/open_link.hpp"
#include "runtime/runtime.hpp"

namespace zorvi::session {
namespace {

asio::awaitable<Result<link::Link>> open(const ConnectHooks& hooks, const radio::Target& target) {
    if (hooks.open) co_return co_await hooks.open(target);
    co_return co_await radio::open_link(target);
}

void report(const ConnectHooks& hooks, radio::Phase phase, const radio::Target& target,
            const std::optional<std::string>& detail) {
    if (hooks.status) hooks.status(phase, target, detail);
}

}  // namespace

asio::awaitable<void> on_link_closed(std::optional<std::string> detail, std::shared_ptr<radio::Radio> radio,
                                     radio::Target target, std::shared_ptr<std::atomic<bool>> closing,
                                     const ConnectHooks& hooks) {
    // After any connect in progress, so the comparison sees what that connect leaves behind.
    auto turn = co_await radio->connect_turn();
    auto* serial = std::get_if<radio::SerialTarget>(&target);
    if (!radio->clear_connection(closing) && radio->target()) {
        // A newer connection holds the radio: leave it alone, but give back a port it does not use.
        if (serial && hooks.release_port && radio->serial_port() != serial->port) hooks.release_port(serial->port);
        co_return;
    }
    radio->set_current_session(nullptr);
    if (hooks.close_history) hooks.close_history();
    if (serial && hooks.release_port) hooks.release_port(serial->port);
    report(hooks, radio::Phase::disconnected, target, detail);
}

asio::awaitable<void> restore_connection(std::shared_ptr<radio::Radio> radio, radio::Target target, SessionTask task,
                                         std::shared_ptr<std::atomic<bool>> closing, ConnectHooks hooks) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        Outcome reason = co_await task.wait();
        if (closing->load() || !reason) {
            co_await on_link_closed(std::nullopt, radio, target, closing, hooks);
            co_return;
        }
        report(hooks, radio::Phase::connecting, target, "Connection lost; reconnecting…");
        const auto deadline = std::chrono::steady_clock::now() + hooks.give_up_after;
        std::optional<link::Link> link;
        while (!link && std::chrono::steady_clock::now() < deadline && !closing->load()) {
            timer.expires_after(hooks.retry_every);
            co_await timer.async_wait(asio::use_awaitable);
            // A failed attempt is not shown; only the final "disconnected" is.
            if (auto opened = co_await open(hooks, target)) link = std::move(*opened);
        }
        bool started = false;
        if (link) {
            // Taking turns with connect commands: one that closed this connection meanwhile wins.
            auto turn = co_await radio->connect_turn();
            if (!closing->load()) {
                task = Session::start(*radio, target, std::move(*link), closing, hooks.start, hooks.session).task;
                started = true;
            }
        }
        if (!started) {
            link.reset();
            co_await on_link_closed(reason, radio, target, closing, hooks);
            co_return;
        }
    }
}

asio::awaitable<Status> connect_radio(std::shared_ptr<radio::Radio> radio, radio::Target target, ConnectHooks hooks) {
    auto turn = co_await radio->connect_turn();
    co_await radio->close();
    // Settings read from remote nodes belong to the mesh of the radio that was connected.
    co_await radio->forget_remote_settings();
    report(hooks, radio::Phase::connecting, target, std::nullopt);
    auto link = co_await open(hooks, target);
    if (!link) {
        report(hooks, radio::Phase::disconnected, target, link.error().message());
        co_return fail(link.error());
    }
    auto closing = std::make_shared<std::atomic<bool>>(false);
    auto started = Session::start(*radio, target, std::move(*link), closing, hooks.start, hooks.session);
    asio::co_spawn(runtime::scheduler(), restore_connection(radio, target, started.task, closing, std::move(hooks)),
                   runtime::log_failure(log::app.data(), "connection supervisor"));
    co_return Status{};
}

asio::awaitable<void> disconnect_radio(std::shared_ptr<radio::Radio> radio) {
    auto turn = co_await radio->connect_turn();
    co_await radio->close();
}

}  // namespace zorvi::session
