#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "discovery/device.hpp"
#include "util/error.hpp"

namespace zorvi::discovery {

// A USB serial port as the scan finds it, before probing.
struct ScannedPort {
    std::string key;
    std::string port;
    std::optional<UsbInfo> usb;
    std::optional<BridgeGuess> guess;

    friend bool operator==(const ScannedPort&, const ScannedPort&) = default;
};

// The bridge table's answer for a pair of USB ids.
BridgeGuess bridge_guess(std::uint16_t vid, std::uint16_t pid);

// "serial:vvvv:pppp:" + the serial number (even an empty one), else the USB location, else
// nothing, + "@" + the port path.
std::string serial_device_key(const UsbInfo& usb, const std::string& port);

// Tests only: a port (such as a pseudo-terminal) listed as if a USB device with this identity
// stood behind it, while its path exists.
struct PortWithIdentity {
    std::string port;
    UsbInfo usb;
};

// "PATH=VVVV:PPPP[:SERIAL]" entries separated by ";" (ids in hexadecimal).
Result<std::vector<PortWithIdentity>> parse_ports_with_identity(std::string_view text);

struct SerialScanOptions {
    std::vector<PortWithIdentity> extra;
};

// Every USB serial port that udev knows, sorted by port path; ports behind no USB device
// (on-board, Bluetooth) are left out. Empty when the ports cannot be enumerated.
std::vector<ScannedPort> scan_serial_ports(const SerialScanOptions& options = {});

}  // namespace zorvi::discovery
