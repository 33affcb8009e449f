/*
 * Asks the connected radio for its own position again and again, and turns each usable answer into
 * a fix for the Positions service. run_task is the loop: it takes the current session, lets
 * ask_radio put one question, stores a problem as the source's error and sleeps on a timer.
 * watch_sessions runs beside it and cuts the sleep short when the session changes. Both share a
 * TaskControl and run on its strand, which guards the timer and the `woken` mark; the stop flag is
 * atomic because it is set from outside the strand.
 */
#include "position/radio_position.hpp"

#include <asio.hpp>

#include <cmath>
#include <string>

#include "logging/log.hpp"
#include "mesh/received.hpp"
#include "meshtastic/portnums.codec.hpp"
#include "runtime/runtime.hpp"

namespace zorvi::position {
namespace {

constexpr std::int64_t fresh_fix_ms = 360'000;
constexpr const char* unknown_text = "The radio doesn't know where it is yet (no GPS fix, and no fixed position set)";
constexpr const char* silent_text = "The radio hasn't answered yet. It answers every few minutes; Zorvi keeps asking.";

// Asks the connected radio for its position; the problem to show, if any.
asio::awaitable<std::optional<std::string>> ask_radio(Positions& service, radio::Session& session) {
    const auto state = co_await session.snapshot();
    // The radio's own node number comes from my_info and is the address of the question, so
    // nothing can be asked before it is known.
    if (!state.my_info) co_return "The radio is still connecting";
    const auto channel = position_channel(state.channels);
    if (!channel) co_return "Every channel has position sharing off, so the radio won't say where it is";

    // The question is a position message with no fields filled in; the radio's reply carries the
    // real one.
    auto question = mesh::encode_position(meshtastic::Position{});
    auto asked = session.request(std::move(question), meshtastic::PortNum::POSITION_APP, state.my_info->my_node_num,
                                 static_cast<std::uint32_t>(*channel), service.options().radio_answer_limit);
    auto answer = co_await std::move(asked);
    if (!answer) {
        // The radio answers only every few minutes: a recent fix is no reason to complain.
        auto last = service.fix_of(PositionSource::radio);
        // A fix 200 seconds old keeps an unanswered question quiet; one 400 seconds old is past
        // the 360-second window and the text is shown.
        if (last && service.now_ms() - last->time < fresh_fix_ms) co_return std::nullopt;
        co_return silent_text;
    }
    const auto* data = answer->payload_variant.decoded();
    if (!data) co_return unknown_text;
    auto position = mesh::decode_position(data->payload);
    if (!position) co_return position.error().message();
    if (!position->latitude_i || *position->latitude_i == 0) co_return unknown_text;
    accept_radio_position(service, *position);
    co_return std::nullopt;
}

}  // namespace

std::optional<std::int32_t> position_channel(const std::vector<meshtastic::Channel>& channels) {
    std::optional<std::int32_t> chosen;
    std::uint32_t best = 0;
    for (const auto& c : channels) {
        // A channel without settings or module settings counts as not sharing positions.
        if (c.role == meshtastic::Channel_Role::DISABLED || !c.settings || !c.settings->module_settings) continue;
        const std::uint32_t precision = c.settings->module_settings->position_precision;
        // Only a lower precision is passed over, so an equal one replaces the choice: 10, 32, 13,
        // 32 selects the fourth channel.
        if (precision == 0 || precision < best) continue;
        best = precision;
        chosen = c.index;
    }
    return chosen;
}

std::optional<double> precision_accuracy_m(std::uint32_t bits) {
    if (bits < 1 || bits > 31) return std::nullopt;
    // 10 bits give 23300 metres, and each further bit halves that: 13 bits give 2912.5.
    return 23300.0 * std::ldexp(1.0, 10 - static_cast<int>(bits));
}

void accept_radio_position(Positions& service, const meshtastic::Position& p) {
    if (!p.latitude_i || !p.longitude_i || (*p.latitude_i == 0 && *p.longitude_i == 0)) return;
    Fix fix;
    fix.time = service.now_ms();
    // The integers count ten-millionths of a degree: 481173000 becomes 48.1173.
    fix.lat = *p.latitude_i * 1e-7;
    fix.lon = *p.longitude_i * 1e-7;
    if (p.altitude) fix.alt = static_cast<double>(*p.altitude);
    // A count of 0 leaves the field unset instead of showing zero satellites.
    if (p.sats_in_view != 0) fix.sats = p.sats_in_view;
    fix.kind = p.location_source == meshtastic::Position::LocSource::LOC_MANUAL ? "fixed" : "gps";
    fix.accuracy = precision_accuracy_m(p.precision_bits);
    fix.source = PositionSource::radio;
    service.accept_fix(fix);
}

namespace {

// What the task waits on between questions, and how it is told to stop; touched on its strand only,
// apart from the flag. (A per-operation cancellation slot on the task would reach into the awaitable
// operators, which Asio 1.22 gets wrong, so the task wakes on a timer instead.)
struct TaskControl {
    explicit TaskControl(asio::any_io_executor s) : strand(std::move(s)), wake(strand) {}
    asio::any_io_executor strand;
    asio::steady_timer wake;
    // Remembers a rouse that comes while the task is busy with a question, when cancelling the
    // timer has nothing to interrupt.
    bool woken = false;
    std::atomic<bool> stopped{false};

    // On the strand.
    void rouse() {
        woken = true;
        wake.cancel();
    }
};

asio::awaitable<void> run_task(SessionReceiver sessions, std::weak_ptr<Positions> weak,
                               std::shared_ptr<TaskControl> control) {
    while (!control->stopped.load()) {
        std::chrono::milliseconds ask_every{};
        {
            // The session and the strong reference to the service live only to the end of this
            // block, so the sleep below keeps neither of them alive.
            auto session = sessions.current();
            auto service = weak.lock();
            if (!service) co_return;
            ask_every = service->options().radio_ask_every;
            std::optional<std::string> problem;
            if (!session) {
                problem = "No radio connected";
            } else {
                auto asking = ask_radio(*service, *session);
                problem = co_await std::move(asking);
            }
            // A question that was under way when the source went off tells nothing any more.
            if (control->stopped.load()) co_return;
            if (problem) service->set_position_error(PositionSource::radio, *problem);
        }
        // A session change during the question means its result may be out of date, so the task
        // asks again at once. No rouse can slip in between this test and the wait, because both
        // run on the strand without a suspension.
        if (std::exchange(control->woken, false)) continue;
        control->wake.expires_after(ask_every);
        // A cancelled wait arrives in `ec` instead of as an exception, which would end the task;
        // being roused and timing out both lead to the next turn.
        std::error_code ec;
        co_await control->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        // The rouse that ended the wait has done its work; left set, it would make the next turn
        // skip its sleep.
        control->woken = false;
    }
}

// Rouses the task at every change of the session value, until the task is stopped.
asio::awaitable<void> watch_sessions(SessionReceiver sessions, std::shared_ptr<TaskControl> control) {
    while (!control->stopped.load()) {
        auto changed = sessions.next();
        (void)co_await std::move(changed);
        if (control->stopped.load()) co_return;
        auto here = control->strand;
        // Returns to the strand before rousing, however the wait above was resumed, since the
        // timer and `woken` may be touched only there.
        co_await asio::post(here, asio::use_awaitable);
        control->rouse();
    }
}

void log_end(std::exception_ptr e) {
    // co_spawn hands a null pointer to this handler on a normal end, and the exception otherwise;
    // without the handler's warning a failed task would stop unnoticed.
    if (!e) return;
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& error) {
        log::warn(log::position, "radio position task failed: {}", error.what());
    }
}

}  // namespace

asio::awaitable<void> run_radio_position(SessionReceiver sessions, std::weak_ptr<Positions> service) {
    auto control = std::make_shared<TaskControl>(asio::make_strand(co_await asio::this_coro::executor));
    auto watcher = watch_sessions(sessions, control);
    asio::co_spawn(control->strand, std::move(watcher), log_end);
    auto task = run_task(std::move(sessions), std::move(service), control);
    auto on_strand = asio::co_spawn(control->strand, std::move(task), asio::use_awaitable);
    // Waiting here makes the caller's coroutine last as long as the task and passes on its
    // exception, whereas the watcher's failure is only logged.
    co_await std::move(on_strand);
}

std::function<void()> spawn_radio_position(const std::shared_ptr<Positions>& service) {
    auto sessions = service->session_subscription();
    if (!sessions) return nullptr;
    auto control = std::make_shared<TaskControl>(asio::make_strand(runtime::scheduler().get_executor()));
    asio::co_spawn(control->strand, watch_sessions(*sessions, control), log_end);
    asio::co_spawn(control->strand, run_task(std::move(*sessions), service, control), log_end);
    return [control] {
        // The flag goes up before the rouse is posted; the other way round, the task could wake,
        // find itself not stopped and ask once more. The captured pointer keeps the control alive
        // even if both coroutines have already ended.
        control->stopped = true;
        asio::post(control->strand, [control] { control->rouse(); });
    };
}

}  // namespace zorvi::position
