#pragma once

// Finding radios that are not plugged in, and mounting a board's update drive.

#include <cstdint>

#include "app/dispatch/dispatcher.hpp"
#include "ble/central.hpp"

namespace zorvi::app::dispatch {

asio::awaitable<Answer> scan_network(Invocation& call);
asio::awaitable<Answer> scan_ble(Invocation& call);
asio::awaitable<Answer> mount_drive(Invocation& call);

// The Bluetooth scan on a given adapter: scans for `seconds`, then lists the Meshtastic radios
// strongest first.
asio::awaitable<Answer> scan_ble_on(const ble::Adapter& adapter, std::uint64_t seconds);

}  // namespace zorvi::app::dispatch
