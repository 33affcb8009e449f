#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ble/central.hpp"
#include "firmware/progress.hpp"
#include "link/queue.hpp"
#include "util/error.hpp"

// Firmware for nRF52 radios over Bluetooth LE, through the legacy DFU bootloader's service.
namespace zorvi::ble_dfu {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::string_view dfu_service_uuid = "00001530-1212-efde-1523-785feabcd123";
inline constexpr std::string_view control_point_uuid = "00001531-1212-efde-1523-785feabcd123";
inline constexpr std::string_view packet_uuid = "00001532-1212-efde-1523-785feabcd123";

namespace opcode {
inline constexpr std::uint8_t start = 0x01;
inline constexpr std::uint8_t init = 0x02;
inline constexpr std::uint8_t receive = 0x03;
inline constexpr std::uint8_t validate = 0x04;
inline constexpr std::uint8_t activate = 0x05;
inline constexpr std::uint8_t receipt_request = 0x08;
inline constexpr std::uint8_t response = 0x10;
inline constexpr std::uint8_t receipt = 0x11;
}  // namespace opcode

inline constexpr std::size_t packet_size = 20;
inline constexpr std::size_t packets_per_receipt = 10;

struct DfuPackage {
    Bytes image;
    Bytes init;
};

// The application image and init packet that the package's manifest names.
Result<DfuPackage> read_dfu_package(std::span<const std::uint8_t> zip);

// Every wait of the exchange, so tests can shrink them.
struct DfuLimits {
    std::chrono::milliseconds start{60'000};
    std::chrono::milliseconds init{10'000};
    std::chrono::milliseconds receipt{10'000};
    std::chrono::milliseconds received{30'000};
    std::chrono::milliseconds validate{30'000};
};

// The bootloader's two characteristics as the exchange uses them.
struct DfuChannel {
    // A write request on the control point.
    std::function<asio::awaitable<Status>(Bytes)> write_control;
    // A write command (no response) on the packet characteristic.
    std::function<asio::awaitable<Status>(Bytes)> write_packet;
    link::Receiver<ble::Notification> notifications;
};

// Waits for the control point's answer to `request`, skipping what is not one.
asio::awaitable<Status> await_dfu_response(link::Receiver<ble::Notification>& notifications, std::uint8_t request,
                                           std::chrono::milliseconds timeout);

enum class DfuStep { connecting, making_room, sending, checking };
void dfu_progress(const firmware::ProgressPublisher& progress, DfuStep step, std::size_t sent = 0,
                  std::size_t total = 0);

// Start, init packet, image, validation and activation.
asio::awaitable<Status> run_dfu_exchange(const firmware::ProgressPublisher& progress, DfuChannel& channel,
                                         const DfuPackage& package, const DfuLimits& limits = {});

// A device that advertises the DFU service, or calls itself DFU.
bool looks_like_bootloader(const ble::PeripheralProperties& device);

// The radio's own bootloader: the radio's address itself, or that address one higher in its last
// byte (where nRF52 bootloaders appear). Addresses as "AA:BB:CC:DD:EE:FF", in any case.
bool bootloader_of(std::string_view radio_address, std::string_view candidate_address);

// The address of a BlueZ device id such as "hci0/dev_C0_FF_EE_00_00_01"; empty when it has none.
std::string address_of_device_id(std::string_view id);

}  // namespace zorvi::ble_dfu
