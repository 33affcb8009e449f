#pragma once

#include <asio.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "link/link.hpp"
#include "link/serial_port.hpp"
#include "meshtastic/codec.hpp"
#include "radio/state.hpp"

namespace zorvi::radio {

struct ProbeOptions {
    // Silence this long before the first answer gets the configuration request sent once more.
    std::chrono::milliseconds resend_after{1500};
    // Time for the radio to take an admin message, and the goodbye, before the port closes.
    std::chrono::milliseconds admin_settle{500};
    std::chrono::milliseconds disconnect_settle{100};
    // Opens the port; open_serial_link when unset. Runs on the pool for blocking work.
    std::function<std::expected<link::Link, link::SerialOpenError>(const std::string&)> open;
    // Unpredictable 32-bit numbers for the request nonce and the packet id.
    std::function<std::uint32_t()> random;
};

// Asks the serial port at `port`, without a session, who is there: requests the configuration and
// folds the answers into a fresh state until the radio's identity is known (with `full`: until the
// configuration is complete) or `timeout` has passed. With `admin`, hands that message to the
// radio's own node once its MyNodeInfo has come. Says goodbye with a disconnect and closes the
// port. A silent or foreign port gives what was gathered (possibly nothing); only a port that
// cannot be opened is an error.
asio::awaitable<std::expected<RadioState, link::SerialOpenError>> probe_radio(
    std::string port, std::chrono::milliseconds timeout, std::optional<meshtastic::AdminMessage> admin, bool full,
    ProbeOptions options = {});

// One admin message to a radio no session holds: 8 s for its identity, then the message.
asio::awaitable<std::expected<RadioState, link::SerialOpenError>> probe_radio_on_port(
    std::string port, meshtastic::AdminMessage admin, ProbeOptions options = {});

}  // namespace zorvi::radio
