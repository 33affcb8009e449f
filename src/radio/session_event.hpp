#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include "meshtastic/codec.hpp"

namespace zorvi::radio {

// The connection phase of the "radio" status event, in this order.
enum class Phase { connecting, configuring, ready, disconnected };

constexpr std::string_view phase_text(Phase phase) {
    switch (phase) {
        case Phase::connecting: return "connecting";
        case Phase::configuring: return "configuring";
        case Phase::ready: return "ready";
        case Phase::disconnected: return "disconnected";
    }
    return "disconnected";
}

// What a session reports to its event sink, one call per happening, in the order things happen.
namespace session_event {
// A received message, after it has been folded into the session's state.
struct FromRadio {
    meshtastic::FromRadio message;
};
// The session changed phase (configuring or ready).
struct Status {
    Phase phase;
};
// A console line, a radio log record, or the notice of an undecodable frame.
struct Log {
    std::string line;
};
// A packet the program just queued for the radio.
struct Sent {
    meshtastic::MeshPacket packet;
};
}  // namespace session_event

using SessionEvent = std::variant<session_event::FromRadio, session_event::Status, session_event::Log,
                                  session_event::Sent>;

// Called on the session task (Sent: on the sender's task), never concurrently for one session.
using EventSink = std::function<void(const SessionEvent&)>;

}  // namespace zorvi::radio
