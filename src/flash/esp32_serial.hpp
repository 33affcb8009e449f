#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "discovery/find_port.hpp"
#include "firmware/progress.hpp"
#include "firmware/source.hpp"
#include "flash/flasher.hpp"
#include "flash/rom_flasher.hpp"
#include "runtime/wait_clock.hpp"

// Writing firmware to an ESP32-family radio on a USB serial port through its ROM bootloader.
namespace zorvi::flash {

using firmware::FlashImage;
using firmware::ProgressPublisher;
using radio::UsbInfo;

// One way of getting the chip into download mode.
struct DownloadModeStrategy {
    std::string name;
    std::optional<std::uint32_t> baud;  // switched to after connecting; none keeps 115200
    bool no_reset = false;
    friend bool operator==(const DownloadModeStrategy&, const DownloadModeStrategy&) = default;
};

// The strategies to try, in order, for a port with these USB ids.
std::vector<DownloadModeStrategy> download_mode_strategies(const std::optional<UsbInfo>& usb);

using LinesFactory = std::function<std::unique_ptr<ControlLines>(int fd)>;

struct ConnectOptions {
    RomOptions rom;
    // The port's control lines; the real modem lines when unset.
    LinesFactory lines;
};

// Opens `port` exclusively at 115200 baud and connects the ROM bootloader: reset first unless
// `no_reset`, then `baud` when given. Blocking. An opening failure carries its SerialOpenError text.
Result<std::unique_ptr<Flasher>> connect_esp32(const std::string& port, const std::optional<UsbInfo>& usb,
                                               bool no_reset, std::optional<std::uint32_t> baud,
                                               const ConnectOptions& options = {});

// Turns the flasher's per-segment callbacks into "write" reports over all images.
class FlashProgressReporter : public WriteProgress {
public:
    FlashProgressReporter(ProgressPublisher publish, std::vector<std::string> labels);

    void init(std::uint32_t address, std::size_t total) override;
    void update(std::size_t current) override;
    void verifying() override;
    void finish() override;

private:
    std::string name() const;
    void report(std::string message, float percent);

    ProgressPublisher publish_;
    std::vector<std::string> labels_;
    std::size_t index_ = 0;
    std::size_t total_ = 1;
    std::size_t count_ = 0;
};

// Erases everything first when `full`, writes the images (padded with 0xFF to a multiple of 4) at
// their offsets, checks them, and restarts the radio. Blocking.
Status write_esp32_images(const ProgressPublisher& publish, Flasher& flasher, const std::vector<FlashImage>& images,
                          bool full);

// The "manual" report: the message and the steps for the user; not logged.
void emit_manual_instructions(const ProgressPublisher& publish, std::string message,
                              std::vector<std::string> instructions);

using Connector = std::function<Result<std::unique_ptr<Flasher>>(
    const std::string& port, const std::optional<UsbInfo>& usb, bool no_reset, std::optional<std::uint32_t> baud)>;

struct Esp32FlashOptions {
    ProgressPublisher progress;
    // connect_esp32 with its defaults when unset.
    Connector connect;
    // The serial ports as the device list sees them; scan_serial_ports when unset.
    discovery::PortScan scan;
    runtime::WaitClock clock = runtime::WaitClock::real();
    // How long the user has to press the buttons.
    std::chrono::milliseconds manual_limit{120000};
};

// The whole writer: download mode (automatic strategies, then the user's buttons), erase when
// `full`, write, check, restart. Gives the port name under which the radio was last found.
asio::awaitable<Result<std::string>> flash_esp32_serial(Esp32FlashOptions options, std::string port,
                                                        std::optional<UsbInfo> usb, std::vector<FlashImage> images,
                                                        bool full);

}  // namespace zorvi::flash
