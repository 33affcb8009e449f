/*
 * Runs the options that drive remote GPIO pins, the IP tunnel, and packet listening with automatic
 * replies. Each public step returns success at once when its options are absent, then checks its
 * conditions, honours a dry run, and only after that uses the session. Watching pins and listening
 * subscribe to the radio's feed and loop over its items; they have no successful exit and end with
 * an error when the feed closes or a send fails. Watch, tunnel and listen therefore refuse to run
 * unless the line came from a terminal.
 */
#include "script/exec/long_running.hpp"

#include <fmt/format.h>

#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

#include "mesh/packet_text.hpp"
#include "mesh/send.hpp"
#include "radio/radio.hpp"
#include "tools/gpio/gpio.hpp"
#include "tools/tunnel/tunnel.hpp"

namespace zorvi::script {

namespace {

using meshtastic::HardwareMessage;

constexpr const char* radio_closed = "The connection to the radio closed";

// Pads to eight lower-case hexadecimal digits: 0x1a2b becomes "!00001a2b".
std::string node_text(std::uint32_t node) { return fmt::format("!{:08x}", node); }

// An unsigned 32-bit decimal with one optional "+".
std::optional<std::uint32_t> parse_pin_word(const std::string& word) {
    auto n = mesh::parse_u32(word);
    if (!n) return std::nullopt;
    return *n;
}

// The pins and levels of every --gpio-wrb pair, checked in order.
Result<std::pair<std::uint64_t, std::uint64_t>> write_pairs(const ParsedArgs& args) {
    // Two passes: the shape of all pairs is checked first, then their ranges. A malformed third
    // pair is thus reported before a pin number that is too high in the first.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
    for (const auto& occurrence : args.all("gpio_wrb")) {
        if (occurrence.size() != 2) return fail("--gpio-wrb takes a pin number and 0 or 1");
        auto pin = parse_pin_word(occurrence[0]);
        auto level = parse_pin_word(occurrence[1]);
        if (!pin || !level) return fail("--gpio-wrb takes a pin number and 0 or 1");
        pairs.emplace_back(*pin, *level);
    }
    std::uint64_t mask = 0, value = 0;
    for (auto [pin, level] : pairs) {
        if (pin > 63) return fail(fmt::format("GPIO {} doesn't exist (0 to 63)", pin));
        if (level > 1) return fail(fmt::format("A pin is set to 0 or 1, not {}", level));
        // The range check above has to come first, since shifting a 64-bit value by 64 or more is
        // undefined. The mask names the pins to set and the value holds their levels: the pairs "4
        // 1" and "7 0" give mask 0x90 and value 0x10.
        mask |= std::uint64_t{1} << pin;
        value |= std::uint64_t{level} << pin;
    }
    return std::pair{mask, value};
}

asio::awaitable<Status> watch_pins(const ExecContext& context, std::uint32_t node, std::uint64_t mask) {
    auto& session = *context.session;
    auto channel = co_await tools::gpio::find_gpio_channel(session);
    if (!channel) co_return fail(channel.error());
    // Subscribed first, so an answer that comes at once is not missed.
    auto feed = session.subscribe_from_radio();
    auto packet = tools::gpio::gpio_packet(node, *channel, co_await session.hop_limit(),
                                           HardwareMessage{.type = HardwareMessage::Type::WATCH_GPIOS,
                                                           .gpio_mask = mask, .gpio_value = 0});
    if (auto sent = co_await session.send_and_await_ack(std::move(packet), std::chrono::milliseconds(0), false); !sent)
        co_return fail(sent.error());
    for (;;) {
        auto item = co_await feed->receive();
        // A closed feed ends the watch. Other items that are not radio messages, such as a note of
        // missed ones, are passed over without a warning, unlike in run_listen_step.
        if (std::holds_alternative<radio::FeedClosed>(item)) co_return fail(radio_closed);
        const auto* message = std::get_if<meshtastic::FromRadio>(&item);
        if (!message) continue;
        const auto* received = message->payload_variant.packet();
        // Only a radio holding the gpio channel's key can report pins.
        if (!received || received->from != node || received->channel != *channel) continue;
        const auto* data = received->payload_variant.decoded();
        if (!data || data->portnum != meshtastic::PortNum::REMOTE_HARDWARE_APP) continue;
        auto hw = meshtastic::hardware_message_decode(data->payload);
        // A payload that cannot be decoded, or another kind of hardware message on the same port,
        // is skipped and does not end the watch.
        if (!hw || hw->type != HardwareMessage::Type::GPIOS_CHANGED) continue;
        // Pins that were not asked for are removed before printing. With mask 0x10, a reported
        // 0x30 prints as 16.
        auto v = hw->gpio_value & mask;
        did_line(context.output, fmt::format("Received RemoteHardware type=GPIOS_CHANGED, gpio_value={} value={}", v, v));
    }
}

}  // namespace

// The order is write, read, watch, so a read on the same line comes after the write has succeeded.
// The watch has to be last, because it does not return while the feed is open.
asio::awaitable<Status> run_gpio_steps(const ExecContext& context, const ParsedArgs& args, const Frame& frame) {
    const bool write = args.contains("gpio_wrb"), read = args.contains("gpio_rd"), watch = args.contains("gpio_watch");
    if (!write && !read && !watch) co_return Status{};
    // 0xFFFFFFFF addresses everyone; pins belong to one node, so it is refused before any of the
    // three parts runs.
    if (frame.raw_destination == 0xFFFFFFFF) co_return fail("Warning: Must use a destination node ID.");
    const auto node = frame.raw_destination;
    auto& session = *context.session;

    if (write) {
        auto pins = write_pairs(args);
        if (!pins) co_return fail(pins.error());
        did_line(context.output,
                 fmt::format("Writing GPIO mask 0x{:x} with value 0x{:x} to {}", pins->first, pins->second, node_text(node)));
        // A dry run skips the sending but does not return, so the read and watch parts still
        // announce themselves.
        if (!context.dry_run) {
            co_await wait_for_send_slot(context);
            if (auto done = co_await tools::gpio::gpio_write_pins(session, node, pins->first, pins->second); !done)
                co_return fail(done.error());
        }
    }
    if (read) {
        auto mask = tools::gpio::parse_pin_mask(args.value("gpio_rd").value_or(""));
        if (!mask) co_return fail(mask.error());
        did_line(context.output, fmt::format("Reading GPIO mask 0x{:x} from {}", *mask, node_text(node)));
        if (!context.dry_run) {
            co_await wait_for_send_slot(context);
            auto v = co_await tools::gpio::gpio_read_pins(session, node, *mask, std::chrono::seconds(10));
            if (!v) co_return fail(v.error());
            did_line(context.output,
                     fmt::format("Received RemoteHardware type=READ_GPIOS_REPLY, gpio_value={} value={}", *v, *v));
        }
    }
    if (watch) {
        // Tested only when the watch is reached, so a write or read on the same line has already
        // been carried out when a script is refused.
        if (!context.from_terminal)
            co_return fail("--gpio-watch keeps running, so it works from the zorvi command. In scripts, read pins with "
                           "--gpio-rd.");
        auto mask = tools::gpio::parse_pin_mask(args.value("gpio_watch").value_or(""));
        if (!mask) co_return fail(mask.error());
        did_line(context.output,
                 fmt::format("Watching GPIO mask 0x{:x} from {}. Press ctrl-c to exit", *mask, node_text(node)));
        // Has to return before watch_pins, which sends a request and then loops.
        if (context.dry_run) co_return Status{};
        co_return co_await watch_pins(context, node, *mask);
    }
    co_return Status{};
}

asio::awaitable<Status> run_tunnel_step(const ExecContext& context, const ParsedArgs& args, const Frame& frame) {
    namespace tunnel = tools::tunnel;
    if (!args.contains("tunnel")) co_return Status{};
    if (!context.from_terminal)
        co_return fail("--tunnel keeps running, so it works from the zorvi command (as an administrator).");
    const auto prefix = args.value("tunnel_net").value_or("10.115");
    // The dry run takes the node number from the frame and opens no device; the real run below
    // asks the session, whose number may not be there yet.
    if (context.dry_run) {
        did_line(context.output,
                 fmt::format("Would start the IP tunnel as {}", tunnel::tunnel_address(prefix, frame.own_node)));
        co_return Status{};
    }
    warn_line(context.output, "The tunnel uses a lot of airtime. Keep it to experiments, not a busy mesh.");
    auto& session = *context.session;
    auto own = co_await session.my_node_num();
    if (!own) co_return fail("The radio hasn't finished connecting");
    const auto address = tunnel::tunnel_address(prefix, *own);
    auto device = tunnel::open_tunnel_device();
    if (!device) co_return fail(device.error());
    // The opened descriptor is still this function's to release here, so a failed configuration
    // closes it before returning.
    if (auto configured = tunnel::configure_tunnel_interface(address); !configured) {
        ::close(*device);
        co_return fail(configured.error());
    }
    did_line(context.output, fmt::format("Tunnel up: this radio is {} on the mesh device (Ctrl+C to stop)", address));
    tunnel::TunnelOptions options;
    options.prefix = prefix;
    options.own_node = *own;
    options.clock = context.clock;
    // The line sink is moved into the tunnel, so it captures its own copy of the output and no
    // reference to the context.
    auto sink = context.output;
    tunnel::LineSink lines = [sink](bool warn, std::string text) {
        if (warn) warn_line(sink, text);
        else did_line(sink, text);
    };
    auto ended = co_await tunnel::run_tunnel(session, *device, std::move(options), std::move(lines));
    co_return ended;
}

// Formats the reply once with an empty message to learn how many bytes the fixed part takes. With
// the SNR text "6.5" and hop limit 3 that is 42 bytes, which leaves text_limit - 42 for the echoed
// text.
std::string reply_text(std::string_view text, float snr, std::uint32_t hop_limit) {
    const auto snr_text = mesh::format_number(snr);
    const auto frame_size = fmt::format("got msg '' with rxSnr: {} and hopLimit: {}", snr_text, hop_limit).size();
    // Without the comparison the unsigned subtraction would wrap and nothing would be cut.
    std::size_t room = frame_size < mesh::text_limit ? mesh::text_limit - frame_size : 0;
    if (text.size() > room) {
        // text[cut] is the first byte to be dropped; if it is a continuation byte, its character
        // began earlier and has to go entirely. With room for 5 bytes, "abcdé" (6 bytes) starts at
        // 5, finds 0xA9, moves to 4, finds the lead byte 0xC3 and keeps "abcd".
        std::size_t cut = room;
        // Back up over continuation bytes so no character is split.
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
        text = text.substr(0, cut);
    }
    return fmt::format("got msg '{}' with rxSnr: {} and hopLimit: {}", text, snr_text, hop_limit);
}

asio::awaitable<Status> run_listen_step(const ExecContext& context, const ParsedArgs& args, const Frame& frame) {
    const bool listen = args.contains("listen"), reply = args.contains("reply");
    if (!listen && !reply) co_return Status{};
    if (!context.from_terminal)
        co_return fail("--listen and --reply keep running, so they work from the zorvi command. In scripts, use "
                       "\"when message \u2026\"; in the app, Logs \u203a Packets.");
    const std::uint32_t reply_channel = frame.channel_index.value_or(0);
    if (context.dry_run) {
        if (listen) did_line(context.output, "Would show every packet the radio receives");
        if (reply) did_line(context.output, fmt::format("Would reply to every message on channel {}", reply_channel));
        co_return Status{};
    }
    auto& session = *context.session;
    const std::uint32_t own = (co_await session.my_node_num()).value_or(0);
    // Subscribed before the start lines are printed, so packets arriving after the announcement
    // are in the feed.
    auto feed = session.subscribe_from_radio();
    if (listen) did_line(context.output, "Listening for packets (Ctrl+C to stop)");
    if (reply)
        did_line(context.output,
                 fmt::format("Replying to messages on channel {}, at most one every 5 seconds (Ctrl+C to stop)",
                             reply_channel));
    // The context's clock, when set, replaces the steady clock, so the waiting time below can be
    // driven from outside.
    auto now = [&context] { return context.clock ? context.clock() : std::chrono::steady_clock::now(); };
    std::optional<std::chrono::steady_clock::time_point> last_reply;
    for (;;) {
        auto item = co_await feed->receive();
        if (auto* missed = std::get_if<radio::FeedMissed>(&item)) {
            warn_line(context.output, fmt::format("Missed {} messages (too many at once)", missed->count));
            continue;
        }
        if (std::holds_alternative<radio::FeedClosed>(item)) co_return fail(radio_closed);
        // std::get throws on a different alternative, so missed and closed items have to be dealt
        // with above.
        const auto* packet = std::get<meshtastic::FromRadio>(item).payload_variant.packet();
        if (!packet) continue;
        // Listening shows each packet before the filters below, which concern replying alone.
        if (listen) did_line(context.output, mesh::format_packet_line(*packet));
        if (!reply) continue;
        const auto* data = packet->payload_variant.decoded();
        // Packets from this radio are skipped so that it does not answer its own replies.
        if (!data || data->portnum != meshtastic::PortNum::TEXT_MESSAGE_APP || packet->from == own) continue;
        const auto text = mesh::utf8_lossy(data->payload);
        if (packet->channel != reply_channel) {
            did_line(context.output, fmt::format("Ignored message on channel {} (waiting for channel {})",
                                                 packet->channel, reply_channel));
            continue;
        }
        did_line(context.output, fmt::format("message: {}", text));
        // A message within the five seconds is dropped, not queued, and does not extend the wait.
        // After a reply at 0 s, one at 4.9 s is refused and one at 5 s is answered.
        if (last_reply && now() - *last_reply < std::chrono::seconds(5)) {
            warn_line(context.output, "Not replying: less than 5 seconds since the last reply");
            continue;
        }
        auto answer = reply_text(text, packet->rx_snr, packet->hop_limit);
        did_line(context.output, fmt::format("Received channel {}. Sending reply: {}", reply_channel, answer));
        if (!context.mesh) co_return fail("No radio connected");
        // The answer is broadcast on the channel, not sent to the writer alone, and no
        // acknowledgement time is passed.
        auto sent = co_await mesh::send_text(*context.mesh, session, 0xFFFFFFFF, reply_channel, answer, 0, false,
                                             meshtastic::PortNum::TEXT_MESSAGE_APP, std::nullopt);
        if (!sent) co_return fail(sent.error());
        // Taken once the send has finished, so the five seconds count from there.
        last_reply = now();
    }
}

}  // namespace zorvi::script
