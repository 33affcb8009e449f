#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "firmware/progress.hpp"
#include "ota/wifi_update.hpp"
#include "radio/radio.hpp"
#include "util/error.hpp"

// The WiFi update as the flash task runs it, reporting each step as a "flash" report.
namespace zorvi::ota {

// One step of the update as its "flash" report.
void report_wifi_update_step(const firmware::ProgressPublisher& progress, const WifiUpdateEvent& step);

// Asks the radio on `session` (once) to restart into its WiFi update mode with the image's
// digest, waits for the restart, then runs the exchange with `host`, retrying only the exchange.
asio::awaitable<Status> wifi_update(firmware::ProgressPublisher progress, std::shared_ptr<radio::Session> session,
                                    std::string host, std::vector<std::uint8_t> image, WifiUpdateWaits waits = {});

}  // namespace zorvi::ota
