#pragma once

// Remote GPIO over a node's Remote Hardware module, shared by the front end's commands and the
// command line's GPIO options. The traffic keeps to the channel named "gpio", whose key only the
// user's own radios hold.

#include <asio.hpp>

#include <chrono>
#include <cstdint>
#include <string_view>

#include "radio/radio.hpp"
#include "util/error.hpp"

namespace zorvi::tools::gpio {

extern const char* const no_gpio_channel;

// The index of the first channel that is not disabled, has settings and is named exactly "gpio".
asio::awaitable<Result<std::uint32_t>> find_gpio_channel(radio::Session& session);

// Asks `node` to set the pins of `mask` to the levels in `values`; done once the packet is queued
// (the node confirms nothing).
asio::awaitable<Status> gpio_write_pins(radio::Session& session, std::uint32_t node, std::uint64_t mask,
                                        std::uint64_t values);

// Asks `node` for the levels of the pins of `mask` and waits up to `timeout` for its reading;
// the levels outside `mask` are cleared.
asio::awaitable<Result<std::uint64_t>> gpio_read_pins(radio::Session& session, std::uint32_t node, std::uint64_t mask,
                                                      std::chrono::milliseconds timeout);

// A pin mask typed in hexadecimal: white space around it, any number of leading "0x" and one "+"
// are allowed.
Result<std::uint64_t> parse_pin_mask(std::string_view text);

// The request packet for `node` on the "gpio" channel, with a fresh odd id.
meshtastic::MeshPacket gpio_packet(std::uint32_t node, std::uint32_t channel, std::uint32_t hops,
                                   const meshtastic::HardwareMessage& message);

}  // namespace zorvi::tools::gpio
