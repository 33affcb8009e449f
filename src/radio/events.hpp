#pragma once

#include <asio.hpp>
#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "app/shell/app.hpp"
#include "link/queue.hpp"
#include "meshtastic/codec.hpp"
#include "radio/known_boards.hpp"
#include "radio/radio.hpp"
#include "radio/session_event.hpp"
#include "radio/target.hpp"

namespace zorvi::radio {

// The payload of the "radio" event.
namespace radio_event {
struct Status {
    Phase phase = Phase::connecting;
    std::optional<Target> target;
    std::optional<std::string> detail;
};
// A received message in its JSON form.
struct FromRadio {
    nlohmann::json msg;
};
struct Log {
    std::string line;
};
// A packet the program sent, in its JSON form.
struct Sent {
    nlohmann::json packet;
};
}  // namespace radio_event

using RadioEvent = std::variant<radio_event::Status, radio_event::FromRadio, radio_event::Log, radio_event::Sent>;

// Compact JSON text, "type" first and the members in their fixed order; a status always carries
// "target" and "detail", null when absent. Message values list their members by name.
std::string radio_event_text(const RadioEvent& event);

// Emits the event "radio" to every window; delivery failures are the shell's and not reported.
void emit_radio_event(shell::App& app, const RadioEvent& event);

struct EventSinkOptions {
    // Where the task started on phase ready runs; the runtime's scheduler when unset.
    std::optional<asio::any_io_executor> executor;
    KnownBoardOptions boards;
};

// The event callback of one session: turns what the session reports into "radio" events, passes
// each received message on to the mesh task's queue (also one that has no JSON form), and starts
// on_radio_ready when the configuration is complete.
EventSink make_event_sink(std::shared_ptr<shell::App> app, std::shared_ptr<Radio> radio, Target target,
                          link::Sender<meshtastic::FromRadio> mesh_queue, EventSinkOptions options = {});

// Run once each time a connection reaches phase ready: publishes the current session on the
// radio's ready watch and, for a serial connection, remembers the board on that port.
asio::awaitable<void> on_radio_ready(std::shared_ptr<shell::App> app, std::shared_ptr<Radio> radio, Target target,
                                     KnownBoardOptions boards = {});

}  // namespace zorvi::radio
