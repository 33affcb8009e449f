/*
 * Reads and sets pins on a distant node by exchanging hardware messages over the mesh. Both
 * operations first look up the channel named "gpio" and stop with an error when it is missing, so
 * no request goes out on another channel. A write builds its own packet and hands it to the
 * session; a read lets the session send the request and match the answer, then checks and masks
 * the reading.
 */
#include "tools/gpio/gpio.hpp"

#include <fmt/format.h>

#include "meshtastic/codec.hpp"
#include "radio/packet_id.hpp"

namespace zorvi::tools::gpio {

using meshtastic::HardwareMessage;

const char* const no_gpio_channel =
    "No channel named \"gpio\". Add one with the same key on both radios (Radio settings \xE2\x80\xBA Channels, or "
    "--ch-add gpio), so only your radios can use this";

asio::awaitable<Result<std::uint32_t>> find_gpio_channel(radio::Session& session) {
    const auto state = co_await session.snapshot();
    for (const auto& channel : state.channels) {
        // A disabled slot may still carry a name, and settings can be absent, so both are ruled
        // out before the name is read.
        if (channel.role == meshtastic::Channel_Role::DISABLED || !channel.settings) continue;
        if (channel.settings->name == "gpio") co_return static_cast<std::uint32_t>(channel.index);
    }
    co_return fail(no_gpio_channel);
}

meshtastic::MeshPacket gpio_packet(std::uint32_t node, std::uint32_t channel, std::uint32_t hops,
                                   const HardwareMessage& message) {
    meshtastic::MeshPacket packet;
    packet.to = node;
    packet.channel = channel;
    packet.id = radio::new_packet_id();
    packet.hop_limit = hops;
    // Hop start records the limit at sending. Each relay lowers only the hop limit, so a receiver
    // can take the difference as the hops travelled.
    packet.hop_start = hops;
    packet.want_ack = true;
    auto& data = packet.payload_variant.set_decoded();
    data.portnum = meshtastic::PortNum::REMOTE_HARDWARE_APP;
    data.payload = meshtastic::hardware_message_encode(message);
    return packet;
}

// Example: " 0x10 " is trimmed to "10", whose digits give 1 and then 16, which is bit 4 and so
// GPIO 4. A refusal quotes the text as typed, not the trimmed rest.
Result<std::uint64_t> parse_pin_mask(std::string_view text) {
    auto refuse = [text] { return fail(fmt::format("{} isn't a pin mask in hexadecimal (like 0x10 for GPIO 4)", text)); };
    std::string_view rest = text;
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (!rest.empty() && space(rest.front())) rest.remove_prefix(1);
    while (!rest.empty() && space(rest.back())) rest.remove_suffix(1);
    while (rest.starts_with("0x")) rest.remove_prefix(2);
    if (rest.starts_with('+')) rest.remove_prefix(1);
    // Catches input that was only white space, "0x" or "+", which would otherwise pass as a mask
    // of zero.
    if (rest.empty()) return refuse();
    std::uint64_t value = 0;
    for (char c : rest) {
        unsigned digit;
        if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
        else return refuse();
        // Tested before the shift, which would push the top four bits out. Sixteen significant
        // digits fit and a seventeenth is refused; leading zeros do not count.
        if (value > (UINT64_MAX >> 4)) return refuse();
        value = (value << 4) | digit;
    }
    return value;
}

asio::awaitable<Status> gpio_write_pins(radio::Session& session, std::uint32_t node, std::uint64_t mask,
                                        std::uint64_t values) {
    auto channel = co_await find_gpio_channel(session);
    if (!channel) co_return fail(channel.error());
    const auto hops = co_await session.hop_limit();
    auto packet = gpio_packet(
        node, *channel, hops,
        HardwareMessage{.type = HardwareMessage::Type::WRITE_GPIOS, .gpio_mask = mask, .gpio_value = values});
    co_return co_await session.send_and_await_ack(std::move(packet), std::chrono::milliseconds(0), false);
}

asio::awaitable<Result<std::uint64_t>> gpio_read_pins(radio::Session& session, std::uint32_t node, std::uint64_t mask,
                                                      std::chrono::milliseconds timeout) {
    auto channel = co_await find_gpio_channel(session);
    if (!channel) co_return fail(channel.error());
    auto request = meshtastic::hardware_message_encode(
        HardwareMessage{.type = HardwareMessage::Type::READ_GPIOS, .gpio_mask = mask, .gpio_value = 0});
    auto answer = co_await session.request(std::move(request), meshtastic::PortNum::REMOTE_HARDWARE_APP, node,
                                           *channel, timeout);
    if (!answer) co_return fail(answer.error());
    const auto* data = answer->payload_variant.decoded();
    if (!data) co_return fail("Unreadable answer");
    auto reading = meshtastic::hardware_message_decode(data->payload);
    if (!reading) co_return fail(reading.error().text());
    // Other hardware messages share this port, so a decodable answer is not yet a reading.
    if (reading->type != HardwareMessage::Type::READ_GPIOS_REPLY)
        co_return fail("The node answered, but not with pin values (is Remote Hardware on, and the pins allowed?)");
    // With mask 0x10 and a reported 0x31 the result is 0x10: pin 4 is high, and the levels of pins
    // not asked for are dropped.
    co_return reading->gpio_value & mask;
}

}  // namespace zorvi::tools::gpio
