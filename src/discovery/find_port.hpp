#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "discovery/serial_scan.hpp"
#include "runtime/wait_clock.hpp"

namespace zorvi::discovery {

// Which ports find_port_again may pick.
enum class PortFilter {
    any,
    esp32_family,            // USB ports guessed as ESP32 boards, USB-serial bridges included
    not_bootloader,          // no guess, or a guess that is not a bootloader
    likely_radio_not_bootloader,
};

bool passes(const ScannedPort& port, PortFilter filter);

// Among `ports` that pass `filter`: the one with the USB serial number of `usb` (when it has one),
// else the one at its USB location, else the one named `port`.
std::optional<ScannedPort> pick_port(const std::vector<ScannedPort>& ports, const std::optional<UsbInfo>& usb,
                                     const std::string& port, PortFilter filter);

using PortScan = std::function<std::vector<ScannedPort>()>;

// Looks for a port again after its device reset or re-enumerated: lists the ports (with `scan`, on
// the blocking pool) every 400 ms until pick_port finds one or `timeout` has passed.
asio::awaitable<std::optional<ScannedPort>> find_port_again(std::optional<UsbInfo> usb, std::string port,
                                                            std::chrono::milliseconds timeout, PortFilter filter,
                                                            PortScan scan,
                                                            runtime::WaitClock clock = runtime::WaitClock::real());

// Looks for a port that passes `filter` and whose key is not among `known`, listing the ports as
// find_port_again does: the radio of an update drive, which has no port of its own to match.
asio::awaitable<std::optional<ScannedPort>> find_new_port(std::set<std::string> known,
                                                          std::chrono::milliseconds timeout, PortFilter filter,
                                                          PortScan scan,
                                                          runtime::WaitClock clock = runtime::WaitClock::real());

}  // namespace zorvi::discovery
