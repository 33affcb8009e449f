/*
 * Runs the serial monitor, sends raw packets and lists ports for GPS receivers. Starting the
 * monitor only answers whether it started; what it reads later arrives through the sink as
 * separate "serialMonitor" events. Stop and write act on the same shared monitor object, so they
 * affect whichever session is current.
 */
#include "app/dispatch/serial_commands.hpp"

#include <fmt/format.h>

#include "discovery/gps_ports.hpp"
#include "mesh_commands/raw_packet.hpp"

namespace zorvi::app::dispatch {

using nlohmann::json;

asio::awaitable<Answer> serial_monitor_start(Invocation& call) {
    // The reader may outlive the window; it then has no one to tell.
    std::weak_ptr<shell::App> app = call.app;
    auto sink = [app](const log_commands::SerialMonitorEvent& event) {
        if (auto live = app.lock()) live->emit("serialMonitor", log_commands::to_json(event));
    };
    // The connected radio's target goes along with the requested port and baud rate, so the
    // monitor can take the existing connection into account.
    auto started =
        call.handles.serial_monitor->start(call.handles.radio->target(), call.text(0), call.u32(1), std::move(sink));
    if (!started) co_return fail(started.error());
    co_return json(nullptr);
}

Answer serial_monitor_stop(Invocation& call) {
    call.handles.serial_monitor->stop();
    return json(nullptr);
}

Answer serial_monitor_write(Invocation& call) {
    // Left empty when the argument is absent, which keeps "not specified" distinct from an empty
    // string.
    std::optional<std::string_view> newline;
    if (call.given(1)) newline = call.text(1);
    if (auto written = call.handles.serial_monitor->write(call.text(0), newline); !written)
        return fail(written.error());
    return json(nullptr);
}

asio::awaitable<Answer> send_raw_packet(Invocation& call) {
    auto packet = mesh_commands::read_raw_packet(call.value(0));
    if (!packet)
        co_return fail(fmt::format("invalid args `packet` for command `{}`: {}", call.name, packet.error().message()));
    // The packet is moved into the send, so it must not be used afterwards; the answer is the id
    // that the send returned.
    auto id = co_await mesh_commands::send_raw_packet(*call.handles.radio, std::move(*packet));
    if (!id) co_return fail(id.error());
    co_return json(*id);
}

Answer gps_ports(Invocation& call) {
    const auto& discovery = *call.handles.discovery;
    PageJson out = PageJson::array();
    // Combines the devices discovery already knows with a serial scan made for this call, so each
    // call reflects the ports present at that time.
    for (const auto& port : discovery::gps_ports(discovery.devices(), discovery.scan_serial()))
        out.push_back(to_json(port));
    return out;
}

}  // namespace zorvi::app::dispatch
