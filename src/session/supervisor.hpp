#pragma once

#include <asio.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "link/link.hpp"
#include "radio/radio.hpp"
#include "radio/session_event.hpp"
#include "radio/target.hpp"
#include "session/session.hpp"
#include "util/error.hpp"

namespace zorvi::session {

// What the connect sequence and its supervisor need of the rest of the program, and their time
// limits. Empty hooks are skipped; `open` defaults to radio::open_link.
struct ConnectHooks {
    std::function<asio::awaitable<Result<link::Link>>(radio::Target)> open;
    // Reports a connection status ("connecting", "disconnected") with its detail.
    std::function<void(radio::Phase, const radio::Target&, const std::optional<std::string>& detail)> status;
    // Closes the open history once a connection is over.
    std::function<void()> close_history;
    // Gives a serial port back to the device list.
    std::function<void(const std::string& port)> release_port;
    // Every session, also the restored ones, starts with these.
    StartHooks start;
    SessionOptions session;
    // Restoring a lost connection: one attempt every `retry_every`, given up `give_up_after` after
    // the loss was noticed. Only a session that became ready ends that period.
    std::chrono::milliseconds retry_every{2000};
    std::chrono::milliseconds give_up_after{60'000};
};

// Ends the current connection (so it is not restored), opens a link to `target` and starts a
// session and its supervisor there. Overlapping connects and disconnects take turns, so each one
// acts on the connection the previous one left. Fails with the link's error.
asio::awaitable<Status> connect_radio(std::shared_ptr<radio::Radio> radio, radio::Target target, ConnectHooks hooks);

// Ends the current connection for good, after any connect in progress.
asio::awaitable<void> disconnect_radio(std::shared_ptr<radio::Radio> radio);

// Watches one connect command's connection: when its session ends with a reason and was not
// closed, opens the link again for a while and starts a new session; otherwise, or when that
// gives up, tidies up with on_link_closed, the last session's reason as the detail. A first
// session that never becomes ready is treated like a lost one.
asio::awaitable<void> restore_connection(std::shared_ptr<radio::Radio> radio, radio::Target target, SessionTask task,
                                         std::shared_ptr<std::atomic<bool>> closing, ConnectHooks hooks);

// Tidies up after a connection that is over: clears the radio's connection, its ready session,
// the open history and the serial port, and reports "disconnected" with `detail`. The connection is
// known by the `closing` flag of the connect command that made it: when it is no longer the radio's
// (a newer connection holds the radio, also one to the same target, or a connect that failed after
// closing it has cleared it) nothing of the radio is touched and nothing is reported; only a serial
// port the radio does not use is given back.
asio::awaitable<void> on_link_closed(std::optional<std::string> detail, std::shared_ptr<radio::Radio> radio,
                                     radio::Target target, std::shared_ptr<std::atomic<bool>> closing,
                                     const ConnectHooks& hooks);

}  // namespace zorvi::session
