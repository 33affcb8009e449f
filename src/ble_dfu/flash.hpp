#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>

#include "ble/central.hpp"
#include "ble_dfu/dfu.hpp"
#include "firmware/context.hpp"
#include "firmware/flash_request.hpp"
#include "firmware/progress.hpp"
#include "radio/radio.hpp"

namespace zorvi::ble_dfu {

using AdapterSource = std::function<asio::awaitable<Result<std::shared_ptr<const ble::Adapter>>>()>;

struct BleDfuOptions {
    // The release host, the cache and the progress publisher.
    firmware::FirmwareContext context;
    // bluetooth_adapter when unset.
    AdapterSource adapter;
    DfuLimits limits;
    std::chrono::milliseconds restart_pause{3'000};
    std::chrono::milliseconds scan_limit{60'000};
    std::chrono::milliseconds scan_poll{500};
    std::chrono::milliseconds connect_limit{20'000};
};

// The whole Bluetooth update of an nRF52 radio: the package, the radio restarted into its
// bootloader, the bootloader found and the DFU exchange run. Writes only to the chosen radio:
// with one connected over Bluetooth, only its own address or the one after it; with none, only a
// bootloader that is alone in range.
asio::awaitable<Result<firmware::FlashOutcome>> flash_ble_dfu(BleDfuOptions options, const radio::Radio& radio,
                                                              firmware::FlashRequest request);

}  // namespace zorvi::ble_dfu
