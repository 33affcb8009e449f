#pragma once

// The serial monitor, hand-made packets and the ports that may be a GPS.

#include "app/dispatch/dispatcher.hpp"

namespace zorvi::app::dispatch {

asio::awaitable<Result<nlohmann::json>> serial_monitor_start(Invocation& call);
Result<nlohmann::json> serial_monitor_stop(Invocation& call);
Result<nlohmann::json> serial_monitor_write(Invocation& call);

asio::awaitable<Result<nlohmann::json>> send_raw_packet(Invocation& call);

Result<nlohmann::json> gps_ports(Invocation& call);

}  // namespace zorvi::app::dispatch
