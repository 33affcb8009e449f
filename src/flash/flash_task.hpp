#pragma once

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "discovery/discovery.hpp"
#include "discovery/find_port.hpp"
#include "firmware/context.hpp"
#include "firmware/flash_request.hpp"
#include "firmware/progress.hpp"
#include "firmware/source.hpp"
#include "link/serial_port.hpp"
#include "meshtastic/codec.hpp"
#include "radio/board_family.hpp"
#include "radio/radio.hpp"
#include "radio/state.hpp"
#include "runtime/wait_clock.hpp"
#include "util/error.hpp"

// One flash from request to outcome: the firmware made ready, a settings backup, the writer that
// fits the radio, and the wait for the radio to come back.
namespace zorvi::flash {

using firmware::FlashOutcome;
using firmware::FlashRequest;

struct FlashLimits {
    std::chrono::milliseconds backup_probe{25'000};
    std::chrono::milliseconds backup_retry_pause{2'000};
    unsigned backup_retries = 3;
    std::chrono::milliseconds esp32_wait{60'000};
    std::chrono::milliseconds uf2_search{45'000};
    std::chrono::milliseconds uf2_wait{40'000};
    std::chrono::milliseconds probe_pause{2'000};
    std::chrono::milliseconds probe_limit{8'000};
};

using ProbeResult = std::expected<radio::RadioState, link::SerialOpenError>;

// What a flash works with. Every function left empty is the real one.
struct FlashTools {
    firmware::FirmwareContext context;  // its publisher receives every report
    std::shared_ptr<radio::Radio> radio;
    std::shared_ptr<discovery::Discovery> discovery;
    std::optional<std::filesystem::path> data_dir;  // where backups go
    // Hardened storage: a backup is written only with a passphrase.
    bool hardened = false;
    FlashLimits limits;
    runtime::WaitClock clock = runtime::WaitClock::real();

    std::function<asio::awaitable<Result<firmware::PreparedFirmware>>(const FlashRequest&, radio::BoardFamily)>
        prepare;
    // With `full`, until the configuration handshake is complete.
    std::function<asio::awaitable<ProbeResult>(std::string port, std::chrono::milliseconds limit,
                                               std::optional<meshtastic::AdminMessage> admin, bool full)>
        probe;
    discovery::PortScan scan_ports;
    std::function<asio::awaitable<Result<std::string>>(std::string port, std::optional<radio::UsbInfo> usb,
                                                       std::vector<firmware::FlashImage> images, bool full)>
        write_esp32;
    std::function<asio::awaitable<Result<discovery::Uf2Drive>>(std::string port, std::optional<radio::UsbInfo> usb)>
        open_drive;
    std::function<asio::awaitable<Status>(discovery::Uf2Drive drive, firmware::Uf2Image image)> write_drive;
    std::function<asio::awaitable<Status>(std::shared_ptr<radio::Session> session, std::string host,
                                          std::vector<std::uint8_t> image)>
        wifi;
    std::function<asio::awaitable<Result<FlashOutcome>>(FlashRequest request)> bluetooth;
    // Writes a backup of probed settings; write_settings_backup into data_dir when empty.
    std::function<asio::awaitable<Result<std::filesystem::path>>(radio::RadioState state, std::string passphrase)>
        write_backup;
    // Backs up the live session; backup_radio_settings when empty.
    std::function<asio::awaitable<Result<std::filesystem::path>>(std::shared_ptr<radio::Session> session,
                                                                 std::string passphrase)>
        backup_session;
};

// The family the firmware is chosen for: the request's architecture by its beginning, else the
// device's own guess.
radio::BoardFamily family_for(const std::optional<std::string>& architecture,
                              const discovery::DiscoveredDevice* device);

// The body of one flash.
asio::awaitable<Result<FlashOutcome>> run_flash(FlashTools tools, FlashRequest request);

// The whole command: reads `req`, lets one flash run at a time through `busy`, keeps probing
// paused while it runs and reports the end as the last event, "done" or "error".
asio::awaitable<Result<FlashOutcome>> start_flash(std::atomic<bool>& busy, FlashTools tools, nlohmann::json req);

// The process's one flag.
std::atomic<bool>& flash_busy();

}  // namespace zorvi::flash
