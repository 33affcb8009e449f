/*
 * Checks, sets and reads GPIO pins of another node over the current radio session. Pins travel as
 * 64-bit masks, one bit per pin, and the exchange itself is left to the gpio tool.
 */
#include "mesh_commands/gpio_commands.hpp"

#include <fmt/format.h>

#include "tools/gpio/gpio.hpp"

namespace zorvi::mesh_commands {

asio::awaitable<Status> gpio_ready(const radio::Radio& radio) {
    auto session = radio.session();
    if (!session) co_return fail(session.error());
    auto channel = co_await tools::gpio::find_gpio_channel(**session);
    if (!channel) co_return fail(channel.error());
    co_return Status{};
}

asio::awaitable<Status> gpio_write(const radio::Radio& radio, std::uint32_t node, std::uint32_t pin,
                                   std::uint32_t value) {
    auto session = radio.session();
    if (!session) co_return fail(session.error());
    // This has to come before the shift below, since shifting a 64-bit value by 64 or more is
    // undefined.
    if (pin > 63) co_return fail(fmt::format("GPIO {} doesn't exist (0 to 63)", pin));
    if (value > 1) co_return fail(fmt::format("A pin is set to 0 or 1, not {}", value));
    // Pin 5 gives mask 32. Setting it sends levels 32, clearing it sends levels 0 under the same
    // mask, so the mask alone names the pin.
    const std::uint64_t bit = std::uint64_t{1} << pin;
    co_return co_await tools::gpio::gpio_write_pins(**session, node, bit, value ? bit : 0);
}

asio::awaitable<Result<std::uint64_t>> gpio_read(const radio::Radio& radio, std::uint32_t node, std::uint64_t mask,
                                                 std::chrono::milliseconds timeout) {
    auto session = radio.session();
    if (!session) co_return fail(session.error());
    co_return co_await tools::gpio::gpio_read_pins(**session, node, mask, timeout);
}

}  // namespace zorvi::mesh_commands
