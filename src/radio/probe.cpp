/*
 * Asks the radio on a serial port who it is. It opens the port on the blocking pool, requests the
 * configuration, and folds each decoded reply into a RadioState until enough is known, the time is
 * up or the link ends. It may then send one admin request, and it says goodbye before stopping the
 * link. Only a failed open is an error: a silent port gives a state with nothing filled in.
 */
#include "radio/probe.hpp"

#include <algorithm>
#include <random>

#include "link/serial_link.hpp"
#include "radio/admin_packet.hpp"
#include "radio/radio.hpp"
#include "runtime/runtime.hpp"

namespace zorvi::radio {
namespace {

using Clock = std::chrono::steady_clock;

std::uint32_t system_random() {
    thread_local std::random_device device;
    return static_cast<std::uint32_t>(device());
}

link::Bytes want_config(std::uint32_t nonce) {
    meshtastic::ToRadio message;
    message.payload_variant.set_want_config_id(nonce);
    return meshtastic::to_radio_encode(message);
}

link::Bytes admin_request(std::uint32_t to, std::uint32_t id, const meshtastic::AdminMessage& admin) {
    meshtastic::ToRadio message;
    message.payload_variant.set_packet() = admin_packet(to, id, admin, true);
    return meshtastic::to_radio_encode(message);
}

// The short probe needs the radio's own number, its metadata and the node entry under that number;
// the full one waits for the configuration to be complete.
bool probe_done(const RadioState& state, bool full) {
    if (full) return state.config_complete;
    return state.my_info && state.metadata && state.nodes.contains(state.my_info->my_node_num);
}

}  // namespace

asio::awaitable<std::expected<RadioState, link::SerialOpenError>> probe_radio(
    std::string port, std::chrono::milliseconds timeout, std::optional<meshtastic::AdminMessage> admin, bool full,
    ProbeOptions options) {
    auto open = options.open;
    if (!open) open = [](const std::string& p) { return link::open_serial_link(p); };
    // Starting the link's threads can fail too; that reads as an opening failure of the port.
    auto opening = [open, port]() -> std::expected<link::Link, link::SerialOpenError> {
        try {
            return open(port);
        } catch (const std::exception& e) {
            return std::unexpected(link::SerialOpenError{link::SerialOpenError::Kind::Other, port, {}, e.what()});
        }
    };
    auto opened = co_await runtime::run_blocking(std::move(opening));
    if (!opened) co_return std::unexpected(opened.error());
    link::Link link = std::move(*opened);
    auto random = options.random;
    if (!random) random = system_random;

    std::uint32_t nonce = random();
    // Keeps the request's nonce from being zero.
    if (nonce == 0) nonce = 1;
    // A link whose writer has ended loses its requests; the loop below then sees it close.
    (void)link.outgoing.send(want_config(nonce));

    RadioState state;
    bool resent = false;
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        auto now = Clock::now();
        if (now >= deadline) break;
        if (probe_done(state, full)) break;
        // The wait never runs past the deadline: with 300 ms left and a resend interval of 1000
        // ms, it is 300 ms.
        auto wait = std::min<Clock::duration>(deadline - now, options.resend_after);
        auto got = co_await link.incoming.async_receive_for(wait);
        if (got.index() == 1) {
            // Index 1 means the wait ran out. The request is repeated once at most, with the same
            // nonce, and only while the radio has not named itself; later silences just loop until
            // the deadline.
            if (!state.my_info && !resent) {
                (void)link.outgoing.send(want_config(nonce));
                resent = true;
            }
            continue;
        }
        auto& item = std::get<0>(got);
        if (!item) break;  // every sender gone: the link has ended
        if (std::holds_alternative<link::Closed>(*item)) break;
        if (auto* frame = std::get_if<link::Frame>(&*item)) {
            auto message = meshtastic::from_radio_decode(frame->bytes);
            // Garbled frames and empty messages say nothing about the radio.
            if (message && message->payload_variant.has_value()) apply_from_radio(state, *message);
        }
        // Console text is not an answer.
    }

    // The request is addressed to the radio's own node number, so without my_info it is skipped.
    if (admin && state.my_info) {
        // The mask clears the top and lowest bits and adding one makes the id odd: 0 gives 1,
        // 0xFFFFFFFF gives 0x7FFFFFFF.
        std::uint32_t id = (random() & 0x7FFFFFFEu) + 1;
        (void)link.outgoing.send(admin_request(state.my_info->my_node_num, id, *admin));
        co_await runtime::sleep_for(options.admin_settle);
    }
    (void)link.outgoing.send_goodbye(disconnect_message());
    // Sending only queues the bytes, so this pause gives the goodbye time to leave before the stop
    // flag is raised.
    co_await runtime::sleep_for(options.disconnect_settle);
    link.stop->store(true);
    co_return state;
}

asio::awaitable<std::expected<RadioState, link::SerialOpenError>> probe_radio_on_port(
    std::string port, meshtastic::AdminMessage admin, ProbeOptions options) {
    // Eight seconds at most, ending early once the short probe's three facts are in.
    co_return co_await probe_radio(std::move(port), std::chrono::seconds(8), std::move(admin), false,
                                   std::move(options));
}

}  // namespace zorvi::radio
