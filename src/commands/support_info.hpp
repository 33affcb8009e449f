#pragma once

#include <asio.hpp>

#include <cstddef>
#include <string>

#include "radio/radio.hpp"

namespace zorvi::commands {

// The operating system and processor the program was built for ("linux", "x86_64").
std::string build_os();
std::string build_arch();

// The support summary: program and system, the connected radio's board, firmware, build, LoRa
// region, preset and hop limit, how it is connected, how many nodes it heard, and `usb_devices`.
// Versions, hardware and counts only: no names, keys, channel settings or positions. Each line
// ends with a line feed; a missing piece leaves its line out.
asio::awaitable<std::string> support_info(const radio::Radio& radio, std::size_t usb_devices);

}  // namespace zorvi::commands
