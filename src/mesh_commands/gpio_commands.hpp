#pragma once

// Reading and setting one GPIO pin of another node.

#include <asio.hpp>

#include <chrono>
#include <cstdint>

#include "radio/radio.hpp"
#include "util/error.hpp"

namespace zorvi::mesh_commands {

inline constexpr std::chrono::seconds gpio_read_timeout{20};

// Whether the connected radio has the "gpio" channel the traffic needs; the reason when not.
asio::awaitable<Status> gpio_ready(const radio::Radio& radio);

// Sets pin 0..63 of `node` to 0 or 1; done once the request is queued.
asio::awaitable<Status> gpio_write(const radio::Radio& radio, std::uint32_t node, std::uint32_t pin,
                                   std::uint32_t value);

// The levels of the pins of `mask` on `node`; `mask` is sent as it is, 0 included.
asio::awaitable<Result<std::uint64_t>> gpio_read(const radio::Radio& radio, std::uint32_t node, std::uint64_t mask,
                                                 std::chrono::milliseconds timeout = gpio_read_timeout);

}  // namespace zorvi::mesh_commands
