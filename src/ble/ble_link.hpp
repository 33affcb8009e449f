#pragma once

#include <asio.hpp>

#include <chrono>
#include <string>

#include "ble/adapter.hpp"
#include "link/link.hpp"
#include "util/error.hpp"

namespace zorvi::ble {

// The Meshtastic GATT service and its characteristics.
inline constexpr const char* meshtastic_service_uuid = "6ba1b218-15a8-461f-9fa8-5dcae273eafd";
inline constexpr const char* to_radio_uuid = "f75c76d2-129e-4dad-a1dd-7866124401e7";
inline constexpr const char* from_radio_uuid = "2c55e69e-4993-11ed-b878-0242ac120002";
inline constexpr const char* from_num_uuid = "ed9da18c-a800-4f66-a670-aa7547e34453";
inline constexpr const char* log_radio_uuid = "5a3d6e49-06e6-4423-9944-e9de8cdf9547";

// Listings of the known peripherals while scanning, before giving up.
inline constexpr int scan_passes = 16;

struct BleLinkOptions {
    // The wait before each listing of a scan.
    std::chrono::milliseconds scan_pass{500};
    // From the start of Connect to giving up on it.
    std::chrono::milliseconds connect_limit{20'000};
    // How long the reader waits for a wake-up before it reads anyway.
    std::chrono::milliseconds reader_fallback{2000};
    // Where the adapter comes from; the process's own when none.
    AdapterSlot* adapters = nullptr;
};

// Finds the peripheral whose id is `id` (scanning for it when the adapter does not know it yet),
// connects unless it is connected already, checks for the Meshtastic characteristics, subscribes
// to them and starts the link's writer, reader and notification tasks. Values travel unframed:
// one ToRadio per write, one FromRadio per read. When a later step fails, a connection this open
// made is dropped again, so that the radio stays free for another device; one that was there
// before is left alone.
asio::awaitable<Result<link::Link>> open_ble_link(std::string id, BleLinkOptions options = {});

}  // namespace zorvi::ble
