#include "radio/events.hpp"

#include "logging/log.hpp"
#include "meshtastic/json.hpp"
#include "meshtastic/json/text.hpp"
#include "runtime/runtime.hpp"

namespace zorvi::radio {
namespace {

using meshtastic::json::TextWriter;

void write_target(TextWriter& w, const std::optional<Target>& target) {
    if (!target) {
        w.null();
        return;
    }
    w.begin_object();
    std::visit(
        [&](const auto& t) {
            using T = std::decay_t<decltype(t)>;
            w.key("kind");
            if constexpr (std::is_same_v<T, SerialTarget>) {
                w.plain_string("serial");
                w.key("port");
                w.string(t.port);
            } else if constexpr (std::is_same_v<T, TcpTarget>) {
                w.plain_string("tcp");
                w.key("host");
                w.string(t.host);
                w.key("port");
                w.uint(t.port);
            } else {
                w.plain_string("ble");
                w.key("id");
                w.string(t.id);
                w.key("name");
                w.string(t.name);
            }
        },
        *target);
    w.end_object();
}

void write_event(TextWriter& w, const radio_event::Status& e) {
    w.plain_string("status");
    w.key("phase");
    w.plain_string(phase_text(e.phase));
    w.key("target");
    write_target(w, e.target);
    w.key("detail");
    if (e.detail) {
        w.string(*e.detail);
    } else {
        w.null();
    }
}

void write_event(TextWriter& w, const radio_event::FromRadio& e) {
    w.plain_string("fromRadio");
    w.key("msg");
    meshtastic::json::write_value(w, e.msg);
}

void write_event(TextWriter& w, const radio_event::Log& e) {
    w.plain_string("log");
    w.key("line");
    w.string(e.line);
}

void write_event(TextWriter& w, const radio_event::Sent& e) {
    w.plain_string("sent");
    w.key("packet");
    meshtastic::json::write_value(w, e.packet);
}

// Holds what one session's callback needs; the session calls it one event at a time.
struct Forwarder {
    std::shared_ptr<shell::App> app;
    std::shared_ptr<Radio> radio;
    Target target;
    link::Sender<meshtastic::FromRadio> mesh_queue;
    EventSinkOptions options;

    void operator()(const session_event::FromRadio& e) const {
        // A message without a JSON form (a number the schema does not name) gets no event, but the
        // mesh task still sees it.
        if (auto value = meshtastic::from_radio_to_json(e.message)) {
            emit_radio_event(*app, radio_event::FromRadio{std::move(*value)});
        }
        // Fails only once the mesh task has ended; the message is then of no use to anyone.
        (void)mesh_queue.send(e.message);
    }

    void operator()(const session_event::Log& e) const {
        // The logbook takes console lines once it exists; until then they only reach the window.
        emit_radio_event(*app, radio_event::Log{e.line});
    }

    void operator()(const session_event::Sent& e) const {
        if (auto value = meshtastic::mesh_packet_to_json(e.packet)) {
            emit_radio_event(*app, radio_event::Sent{std::move(*value)});
        }
    }

    void operator()(const session_event::Status& e) const {
        if (e.phase == Phase::ready) {
            // Its own task: it takes the radio's lock and may scan the serial ports, which the
            // session task must not wait for.
            auto executor = options.executor ? *options.executor : runtime::scheduler().get_executor();
            asio::co_spawn(executor, on_radio_ready(app, radio, target, options.boards),
                           runtime::log_failure(log::app.data(), "radio ready"));
        }
        emit_radio_event(*app, radio_event::Status{e.phase, target, std::nullopt});
    }
};

}  // namespace

std::string radio_event_text(const RadioEvent& event) {
    TextWriter w;
    w.begin_object();
    w.key("type");
    std::visit([&](const auto& e) { write_event(w, e); }, event);
    w.end_object();
    return w.take();
}

void emit_radio_event(shell::App& app, const RadioEvent& event) { app.emit_text("radio", radio_event_text(event)); }

EventSink make_event_sink(std::shared_ptr<shell::App> app, std::shared_ptr<Radio> radio, Target target,
                          link::Sender<meshtastic::FromRadio> mesh_queue, EventSinkOptions options) {
    auto forwarder = std::make_shared<Forwarder>(
        Forwarder{std::move(app), std::move(radio), std::move(target), std::move(mesh_queue), std::move(options)});
    return [forwarder](const SessionEvent& event) { std::visit(*forwarder, event); };
}

asio::awaitable<void> on_radio_ready(std::shared_ptr<shell::App> app, std::shared_ptr<Radio> radio, Target target,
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
    auto remember = [app, port = serial->port, identity = *identity, boards] {
        remember_board(*app, port, identity, boards);
    };
    co_await runtime::run_blocking(std::move(remember));
}

}  // namespace zorvi::radio
