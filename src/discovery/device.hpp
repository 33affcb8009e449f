#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "radio/known_boards.hpp"
#include "radio/state.hpp"

namespace zorvi::discovery {

using radio::KnownBoard;
using radio::ProbeIdentity;
using radio::UsbInfo;

enum class BoardFamily : std::uint8_t { esp32, nrf52, rp2040, unknown };

// "esp32", "nrf52", "rp2040" or "unknown".
std::string_view board_family_name(BoardFamily family);

// Plain substring tests on both texts joined and lower-cased, nRF52 first, then RP2040, then ESP32.
BoardFamily guess_board_family(std::string_view first, std::string_view second);

// What a port's USB ids say about the board behind it.
struct BridgeGuess {
    BoardFamily family = BoardFamily::unknown;
    bool bootloader = false;
    // Meshtastic boards use this chip, so the port is worth probing.
    bool likely_radio = false;
    std::string bridge;
    std::optional<std::string> windows_driver;

    friend bool operator==(const BridgeGuess&, const BridgeGuess&) = default;
};

namespace probe_state {
struct Idle {
    friend bool operator==(const Idle&, const Idle&) = default;
};
struct Probing {
    friend bool operator==(const Probing&, const Probing&) = default;
};
struct Meshtastic {
    ProbeIdentity identity;
    friend bool operator==(const Meshtastic&, const Meshtastic&) = default;
};
struct NoAnswer {
    friend bool operator==(const NoAnswer&, const NoAnswer&) = default;
};
struct Unavailable {
    std::string reason;
    bool permission = false;
    bool busy = false;
    friend bool operator==(const Unavailable&, const Unavailable&) = default;
};
// Claimed by this program's own connection or flash.
struct InUse {
    friend bool operator==(const InUse&, const InUse&) = default;
};
}  // namespace probe_state

using ProbeResult = std::variant<probe_state::Idle, probe_state::Probing, probe_state::Meshtastic,
                                 probe_state::NoAnswer, probe_state::Unavailable, probe_state::InUse>;

struct SerialDevice {
    std::string key;
    std::string port;
    std::optional<UsbInfo> usb;
    std::optional<BridgeGuess> guess;
    ProbeResult probe = probe_state::Idle{};
    std::optional<KnownBoard> known;

    friend bool operator==(const SerialDevice&, const SerialDevice&) = default;
};

// A UF2 update drive, mounted or found unmounted in the block-device list.
struct Uf2Drive {
    std::string key;
    std::optional<std::string> mount;
    std::optional<std::string> block_device;
    std::string label;
    std::string board_id;
    std::string model;
    BoardFamily family = BoardFamily::unknown;

    friend bool operator==(const Uf2Drive&, const Uf2Drive&) = default;
};

using DiscoveredDevice = std::variant<SerialDevice, Uf2Drive>;
using DeviceList = std::vector<DiscoveredDevice>;

const std::string& device_key(const DiscoveredDevice& device);

}  // namespace zorvi::discovery
