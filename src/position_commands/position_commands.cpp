/*
 * Carries out the position commands against one shared service. Switching commands change the
 * sources first, then publish, then answer with a snapshot, so the answer is taken after the
 * change. The USB source also gets a thread of its own, tied to the service by a shared stop flag
 * and a weak pointer; pushes and errors are merely handed on.
 */
#include "position_commands/position_commands.hpp"

#include <fmt/format.h>

#include <atomic>
#include <system_error>
#include <thread>

#include "position/radio_position.hpp"
#include "position/usb_gps.hpp"

namespace zorvi::position_commands {

ThreadStarter detached_thread_starter() {
    return [](std::function<void()> body) -> Status {
        try {
            // The std::thread constructor throws when no thread can be created, which becomes a
            // failed Status here.
            std::thread(std::move(body)).detach();
        } catch (const std::system_error& e) {
            return fail(fmt::format("Couldn't start reading the USB GPS: {}", e.code().message()));
        }
        return {};
    };
}

PositionStatus position_status(const Positions& service) { return service.snapshot(); }

Result<PositionStatus> position_set(const std::shared_ptr<Positions>& service, const PositionSetArgs& args,
                                    const ThreadStarter& start_thread) {
    if (args.on && args.source == PositionSource::usb && !args.port) return fail("Choose the USB GPS's port");
    // Runs for on and off alike, so switching on a source that is already on restarts it.
    service->stop_position_source(args.source);
    if (args.on) {
        service->set_source_on(args.source);
        if (args.source == PositionSource::usb) {
            // A new flag for each start: raising an earlier reader's flag cannot end this one.
            auto stop = std::make_shared<std::atomic<bool>>(false);
            service->set_usb_stop_flag(stop);
            // Weak, so the detached thread does not keep the service alive.
            std::weak_ptr<Positions> weak = service;
            auto started = start_thread([port = *args.port, baud = args.baud, stop, weak] {
                position::run_usb_gps(port, baud, stop, weak);
            });
            if (!started) {
                // No reader, so the source must not look on.
                service->stop_position_source(PositionSource::usb);
                service->publish_position_status();
                return fail(started.error());
            }
        } else if (args.source == PositionSource::radio) {
            service->set_radio_task(position::spawn_radio_position(service));
        }
    }
    service->publish_position_status();
    return service->snapshot();
}

PositionStatus position_stop_all(Positions& service, const std::function<void()>& end_survey) {
    // An empty function means there is no survey to end.
    if (end_survey) end_survey();
    for (auto source : position::position_sources) service.stop_position_source(source);
    service.publish_position_status();
    return service.snapshot();
}

void position_push(Positions& service, const Fix& fix) {
    if (fix.source == PositionSource::computer) service.accept_fix(fix);
}

void position_error(Positions& service, PositionSource source, std::string error) {
    service.set_position_error(source, std::move(error));
}

}  // namespace zorvi::position_commands
