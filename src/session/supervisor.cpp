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

// One connect command's connection while its supervisor runs: what a disconnect needs to end it
// at once instead of leaving that to the supervisor, which may be waiting on a session still
// winding down or on a link being opened again.
struct Supervision {
    const radio::Radio* radio = nullptr;
    radio::Target target;
    std::shared_ptr<std::atomic<bool>> closing;
    ConnectHooks hooks;
    std::mutex mutex;
    // The loss being restored, if any: the detail of a "disconnected" given while restoring.
    std::optional<std::string> reason;
    // The connection has been tidied up; its supervisor only ends.
    bool over = false;
};

struct Supervisions {
    std::mutex mutex;
    std::vector<std::shared_ptr<Supervision>> list;

    void add(std::shared_ptr<Supervision> s) {
        std::lock_guard lock(mutex);
        list.push_back(std::move(s));
    }
    void remove(const Supervision* s) {
        std::lock_guard lock(mutex);
        std::erase_if(list, [&](const auto& entry) { return entry.get() == s; });
    }
    // The supervision of the radio's current connection.
    std::shared_ptr<Supervision> current(const radio::Radio& radio) {
        std::lock_guard lock(mutex);
        for (const auto& s : list)
            if (s->radio == &radio && radio.holds_connection(s->closing)) return s;
        return nullptr;
    }
};

Supervisions& supervisions() {
    // Never destroyed: a supervisor that ends while the process exits still takes itself off.
    static auto* all = new Supervisions();
    return *all;
}

// on_link_closed's steps, for a caller that holds the connect turn.
void tidy_up(const std::optional<std::string>& detail, radio::Radio& radio, const radio::Target& target,
             const std::shared_ptr<std::atomic<bool>>& closing, const ConnectHooks& hooks) {
    auto* serial = std::get_if<radio::SerialTarget>(&target);
    if (!radio.clear_connection(closing)) {
        // A newer connection holds the radio, or a connect that failed after closing this one
        // took over its end and reported its own failure: leave the radio alone and say nothing,
        // but give back a port the radio does not use.
        if (serial && hooks.release_port && radio.serial_port() != serial->port) hooks.release_port(serial->port);
        return;
    }
    radio.set_current_session(nullptr);
    if (hooks.close_history) hooks.close_history();
    if (serial && hooks.release_port) hooks.release_port(serial->port);
    report(hooks, radio::Phase::disconnected, target, detail);
}

}  // namespace

asio::awaitable<void> on_link_closed(std::optional<std::string> detail, std::shared_ptr<radio::Radio> radio,
                                     radio::Target target, std::shared_ptr<std::atomic<bool>> closing,
                                     const ConnectHooks& hooks) {
    // After any connect in progress, so the comparison sees what that connect leaves behind.
    auto turn = co_await radio->connect_turn();
    tidy_up(detail, *radio, target, closing, hooks);
}

namespace {

asio::awaitable<void> supervise(std::shared_ptr<radio::Radio> radio, radio::Target target, SessionTask task,
                                std::shared_ptr<std::atomic<bool>> closing, ConnectHooks hooks,
                                std::shared_ptr<Supervision> supervision) {
    using Clock = std::chrono::steady_clock;
    const auto name = radio::target_text(target);
    // A disconnect that tidied up already leaves nothing to do here.
    auto end = [&](std::optional<std::string> detail) -> asio::awaitable<void> {
        auto turn = co_await radio->connect_turn();
        if (supervision) {
            std::lock_guard lock(supervision->mutex);
            if (supervision->over) co_return;
            supervision->over = true;
        }
        tidy_up(detail, *radio, target, closing, hooks);
    };
    auto restoring = [&](std::optional<std::string> reason) {
        if (!supervision) return;
        std::lock_guard lock(supervision->mutex);
        supervision->reason = std::move(reason);
    };
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // The end of the restoring period under way. Only a session that became ready starts a new
    // one: sessions that open but never finish their handshake stay inside it, so a radio that
    // always cuts the handshake, or never answers, is given up on at its end.
    std::optional<Clock::time_point> deadline;
    for (;;) {
        Outcome reason = co_await task.wait();
        if (closing->load() || !reason) {
            log::info(log::app, "disconnected from {}", name);
            co_await end(std::nullopt);
            co_return;
        }
        restoring(reason);
        if (!deadline || task.reached_ready()) {
            log::info(log::app, "lost the connection to {}: {}", name, *reason);
            deadline = Clock::now() + hooks.give_up_after;
        } else {
            log::debug(log::app, "the session with {} ended before it was ready: {}", name, *reason);
        }
        report(hooks, radio::Phase::connecting, target, "Connection lost; reconnecting…");
        std::optional<link::Link> link;
        for (unsigned attempt = 1; !link && Clock::now() < *deadline && !closing->load(); ++attempt) {
            timer.expires_after(hooks.retry_every);
            co_await timer.async_wait(asio::use_awaitable);
            log::debug(log::app, "reconnecting to {} (attempt {})", name, attempt);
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
                restoring(std::nullopt);
            }
        }
        if (!started) {
            link.reset();
            if (closing->load()) {
                log::info(log::app, "disconnected from {}", name);
            } else {
                log::info(log::app, "gave up reconnecting to {}: {}", name, *reason);
            }
            co_await end(reason);
            co_return;
        }
    }
}

}  // namespace

asio::awaitable<void> restore_connection(std::shared_ptr<radio::Radio> radio, radio::Target target, SessionTask task,
                                         std::shared_ptr<std::atomic<bool>> closing, ConnectHooks hooks) {
    co_await supervise(std::move(radio), std::move(target), std::move(task), std::move(closing), std::move(hooks),
                       nullptr);
}

asio::awaitable<Status> connect_radio(std::shared_ptr<radio::Radio> radio, radio::Target target, ConnectHooks hooks) {
    auto turn = co_await radio->connect_turn();
    const auto previous = radio->target();
    co_await radio->close();
    log::info(log::app, "connecting to {}", radio::target_text(target));
    // Settings read from remote nodes belong to the mesh of the radio that was connected.
    co_await radio->forget_remote_settings();
    report(hooks, radio::Phase::connecting, target, std::nullopt);
    auto link = co_await open(hooks, target);
    if (!link) {
        log::info(log::app, "couldn't connect to {}: {}", radio::target_text(target), link.error().message());
        // The connection closed above ends after this command, and its own "disconnected" would
        // then wipe this failure's reason from the page: take its place here, as a new session
        // would have, so that its supervisor finds it gone and stays silent.
        if (previous && radio->clear_connection(*previous)) {
            radio->set_current_session(nullptr);
            if (hooks.close_history) hooks.close_history();
        }
        report(hooks, radio::Phase::disconnected, target, link.error().message());
        co_return fail(link.error());
    }
    auto closing = std::make_shared<std::atomic<bool>>(false);
    auto started = Session::start(*radio, target, std::move(*link), closing, hooks.start, hooks.session);
    auto supervision = std::make_shared<Supervision>();
    supervision->radio = radio.get();
    supervision->target = target;
    supervision->closing = closing;
    supervision->hooks = hooks;
    supervisions().add(supervision);
    auto watching = supervise(radio, target, started.task, closing, std::move(hooks), supervision);
    asio::co_spawn(runtime::scheduler(), std::move(watching),
                   [supervision](std::exception_ptr e) {
                       supervisions().remove(supervision.get());
                       runtime::log_failure(log::app.data(), "connection supervisor")(e);
                   });
    co_return Status{};
}

asio::awaitable<void> disconnect_radio(std::shared_ptr<radio::Radio> radio) {
    auto turn = co_await radio->connect_turn();
    auto supervision = supervisions().current(*radio);
    co_await radio->close();
    if (!supervision) co_return;
    // Ended here, whatever the session or its supervisor is doing, so the page shows the end
    // as the command answers; the supervisor then only ends.
    std::optional<std::string> detail;
    {
        std::lock_guard lock(supervision->mutex);
        if (supervision->over) co_return;
        supervision->over = true;
        detail = supervision->reason;
    }
    tidy_up(detail, *radio, supervision->target, supervision->closing, supervision->hooks);
}

}  // namespace zorvi::session
