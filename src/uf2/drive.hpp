#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "discovery/discovery.hpp"
#include "discovery/find_port.hpp"
#include "firmware/progress.hpp"
#include "firmware/source.hpp"
#include "meshtastic/codec.hpp"
#include "radio/board_family.hpp"
#include "radio/radio.hpp"
#include "runtime/wait_clock.hpp"
#include "util/error.hpp"

// Writing a UF2 image onto a board's update drive, and getting a radio to open that drive.
namespace zorvi::uf2 {

using firmware::ProgressPublisher;

// The chip family a UF2 image names in its first block; Unknown without the family-id flag.
radio::BoardFamily uf2_family(std::span<const std::uint8_t> image);

// "Esp32", "Nrf52", "Rp2040", "Unknown".
std::string_view family_name(radio::BoardFamily family);
radio::BoardFamily family_of_drive(discovery::BoardFamily family);

// Creates `name` directly inside `mount` (refusing any name that is not one plain component, and
// never following a link) and writes `bytes` in chunks of 64 KiB with a "write" report after
// each. A drive that vanishes during the last chunk is done: the bootloader restarts the radio
// once it has the whole image. Blocking.
// Writes one chunk whole; gives 0 or the error number of the write that failed.
using ChunkWrite = std::function<int(int fd, std::span<const std::uint8_t> chunk)>;

// A failed last chunk counts as done only when the drive leaves within `gone_wait`: a bootloader
// that took the whole image restarts and its drive goes; one still there did not get it all.
Status copy_uf2(const ProgressPublisher& progress, const std::string& mount, const std::string& name,
                std::span<const std::uint8_t> bytes, const ChunkWrite& write_chunk = {},
                std::chrono::milliseconds gone_wait = std::chrono::seconds(10));

struct DriveWriteOptions {
    ProgressPublisher progress;
    // mount_uf2_drive when unset; runs on the blocking pool.
    std::function<Result<std::string>(const std::string& block_device)> mount;
};

// Family check, mount when needed, copy.
asio::awaitable<Status> write_uf2_drive(DriveWriteOptions options, discovery::Uf2Drive drive,
                                        firmware::Uf2Image image);

// Opens the port at 1200 baud and closes it again: the signal for many USB bootloaders to start.
// Any failure is ignored. Blocking.
void touch_1200_baud(const std::string& port);

using DriveWait = std::function<asio::awaitable<std::optional<discovery::Uf2Drive>>(
    std::set<std::string> known, std::chrono::milliseconds limit)>;

struct OpenDriveOptions {
    ProgressPublisher progress;
    // The drive list; the Discovery's own scan when unset. Runs on the blocking pool.
    std::function<std::vector<discovery::Uf2Drive>()> scan_drives;
    // wait_for_port on the Discovery when unset.
    DriveWait wait_drive;
    // Sends the admin message to a radio no session holds; true when a radio answered.
    // probe_radio_on_port when unset.
    std::function<asio::awaitable<bool>(std::string port, meshtastic::AdminMessage admin)> probe;
    // touch_1200_baud when unset; runs on the blocking pool.
    std::function<void(const std::string& port)> touch;
    // The serial ports, for finding the radio's port again; the Discovery's scan when unset.
    discovery::PortScan scan_ports;
    runtime::WaitClock clock = runtime::WaitClock::real();
    std::chrono::milliseconds asked_limit{15'000};
    std::chrono::milliseconds touched_limit{15'000};
    std::chrono::milliseconds manual_limit{120'000};
    std::chrono::milliseconds find_port_limit{2'000};
};

// Asks the radio on `port` to open its update drive (over the live connection when it runs on
// that port, else with a probe), then tries the 1200-baud touch, then asks the user; gives the
// first drive that was not there before. The port is claimed while it runs and always released.
asio::awaitable<Result<discovery::Uf2Drive>> open_update_drive(OpenDriveOptions options, const radio::Radio& radio,
                                                               std::shared_ptr<discovery::Discovery> discovery,
                                                               std::string port,
                                                               std::optional<radio::UsbInfo> usb);

}  // namespace zorvi::uf2
