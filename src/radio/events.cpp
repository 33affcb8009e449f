#include "radio/events.hpp"

#include "logging/log.hpp"
#include "runtime/runtime.hpp"

namespace zorvi::radio {
namespace {

// Holds what one session's callback needs; the session calls it one event at a time.
struct Forwarder {
    RadioEventPublisher publish;
    std::shared_ptr<Radio> radio;
    Target target;
    link::Sender<meshtastic::FromRadio> mesh_queue;
    DataDir data_dir;
    EventSinkOptions options;

    void operator()(const session_event::FromRadio& e) const {
        publish(radio_event::FromRadio{e.message});
        // Fails only once the mesh task has ended; the message is then of no use to anyone.
        (void)mesh_queue.send(e.message);
    }

    void operator()(const session_event::Log& e) const {
        if (options.keep_log_line) options.keep_log_line(e.line);
        publish(radio_event::Log{e.line});
    }

    void operator()(const session_event::Sent& e) const { publish(radio_event::Sent{e.packet}); }

    void operator()(const session_event::Status& e) const {
        if (e.phase == Phase::ready) {
            // Its own task: it takes the radio's lock and may scan the serial ports, which the
            // session task must not wait for.
            auto executor = options.executor ? *options.executor : runtime::scheduler().get_executor();
            asio::co_spawn(executor, on_radio_ready(radio, target, data_dir, options.boards),
                           runtime::log_failure(log::app.data(), "radio ready"));
        }
        publish(radio_event::Status{e.phase, target, std::nullopt});
    }
};

}  // namespace

EventSink make_event_sink(RadioEventPublisher publish, std::shared_ptr<Radio> radio, Target target,
                          link::Sender<meshtastic::FromRadio> mesh_queue, DataDir data_dir,
                          EventSinkOptions options) {
    auto forwarder = std::make_shared<Forwarder>(Forwarder{std::move(publish), std::move(radio), std::move(target),
                                                           std::move(mesh_queue), std::move(data_dir),
                                                           std::move(options)});
    return [forwarder](const SessionEvent& event) { std::visit(*forwarder, event); };
}

asio::awaitable<void> on_radio_ready(std::shared_ptr<Radio> radio, Target target, DataDir data_dir,
                                     KnownBoardOptions boards) {
    auto session = radio->session();
    // The connection may have ended since; the watch then stays as the end left it.
    if (!session) co_return;
    radio->set_current_session(*session);

    auto* serial = std::get_if<SerialTarget>(&target);
    if (!serial) co_return;
    auto state = co_await (*session)->snapshot();
    auto identity = identity_from_state(state);
    if (!identity) co_return;
    // Scans the ports and rewrites a file: work for the blocking pool.
    auto remember = [data_dir = std::move(data_dir), port = serial->port, identity = *identity, boards] {
        remember_board(data_dir, port, identity, boards);
    };
    co_await runtime::run_blocking(std::move(remember));
}

}  // namespace zorvi::radio
