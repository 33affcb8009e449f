#pragma once

// The serial monitor, hand-made packets and the ports that may be a GPS.

#include "app/dispatch/dispatcher.hpp"

namespace zorvi::app::dispatch {

asio::awaitable<Answer> serial_monitor_start(Invocation& call);
Answer serial_monitor_stop(Invocation& call);
Answer serial_monitor_write(Invocation& call);

asio::awaitable<Answer> send_raw_packet(Invocation& call);

Answer gps_ports(Invocation& call);

}  // namespace zorvi::app::dispatch
