#pragma once

#include <asio.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "link/queue.hpp"
#include "meshtastic/codec.hpp"
#include "radio/known_boards.hpp"
#include "radio/radio.hpp"
#include "radio/session_event.hpp"
#include "radio/target.hpp"

namespace zorvi::radio {

// What a connection reports to the window, as records; the application layer gives them their page
// form.
namespace radio_event {
struct Status {
    Phase phase = Phase::connecting;
    std::optional<Target> target;
    std::optional<std::string> detail;
};
struct FromRadio {
    meshtastic::FromRadio message;
};
struct Log {
    std::string line;
};
// A packet the program sent.
struct Sent {
    meshtastic::MeshPacket packet;
};
}  // namespace radio_event

using RadioEvent = std::variant<radio_event::Status, radio_event::FromRadio, radio_event::Log, radio_event::Sent>;

// Called once per event, in the order the session reports them.
using RadioEventPublisher = std::function<void(const RadioEvent&)>;

struct EventSinkOptions {
    // Where the task started on phase ready runs; the runtime's scheduler when unset.
    std::optional<asio::any_io_executor> executor;
    KnownBoardOptions boards;
    // Given each radio log line before it is published (the logbook, when there is one).
    std::function<void(const std::string& line)> keep_log_line;
};

// The event callback of one session: publishes what the session reports as radio events, passes
// each received message on to the mesh task's queue, and starts on_radio_ready when the
// configuration is complete.
EventSink make_event_sink(RadioEventPublisher publish, std::shared_ptr<Radio> radio, Target target,
                          link::Sender<meshtastic::FromRadio> mesh_queue, DataDir data_dir,
                          EventSinkOptions options = {});

// Run once each time a connection reaches phase ready: publishes the current session on the
// radio's ready watch and, for a serial connection, remembers the board on that port.
asio::awaitable<void> on_radio_ready(std::shared_ptr<Radio> radio, Target target, DataDir data_dir,
                                     KnownBoardOptions boards = {});

}  // namespace zorvi::radio
