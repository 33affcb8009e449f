#pragma once

// What the front end's position commands do to the position service.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "position/positions.hpp"
#include "util/error.hpp"

namespace zorvi::position_commands {

using position::Fix;
using position::Positions;
using position::PositionSource;
using position::PositionStatus;

// Runs a reader on a thread of its own; fails with a sentence when the system refuses one.
using ThreadStarter = std::function<Status(std::function<void()> body)>;
ThreadStarter detached_thread_starter();

struct PositionSetArgs {
    PositionSource source = PositionSource::radio;
    bool on = false;
    std::optional<std::string> port;  // usb only
    std::optional<std::uint32_t> baud;  // usb only; none: search
};

PositionStatus position_status(const Positions& service);

// Switches a source on (restarting its worker) or off, publishes, and answers the new status.
// The usb source cannot go on without a port, nor without its reader thread.
Result<PositionStatus> position_set(const std::shared_ptr<Positions>& service, const PositionSetArgs& args,
                                    const ThreadStarter& start_thread = detached_thread_starter());

// Ends the running survey first, then every source; publishes and answers the status.
PositionStatus position_stop_all(Positions& service, const std::function<void()>& end_survey);

// Only the computer source is fed from the page; other fixes are ignored.
void position_push(Positions& service, const Fix& fix);

void position_error(Positions& service, PositionSource source, std::string error);

}  // namespace zorvi::position_commands
