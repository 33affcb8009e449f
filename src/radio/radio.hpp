#pragma once

#include <asio.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "link/link.hpp"
#include "radio/async_mutex.hpp"
#include "meshtastic/codec.hpp"
#include "radio/from_radio_feed.hpp"
#include "radio/node_settings.hpp"
#include "radio/state.hpp"
#include "radio/target.hpp"
#include "radio/watch.hpp"
#include "util/error.hpp"

namespace zorvi::radio {

// A live conversation with a radio over a link, as the rest of the program uses it. The mesh
// session implements it; tests put stand-ins in its place.
class Session {
public:
    virtual ~Session() = default;
    // The sending end of the link's outgoing queue.
    virtual link::Outgoing frames() const = 0;
    // Takes the session's one-shot shutdown signal out and fires it, ending the session task with
    // no reason. False when it had been taken already.
    virtual bool shut_down() = 0;

    // The send step of every sender: reports a carried packet as sent, then queues the encoded
    // ToRadio; fails when the link's queue is closed.
    virtual Status queue_to_radio(link::Bytes to_radio) = 0;
    // Sends a request (want_response) and waits for the packet that answers it on its port.
    virtual asio::awaitable<Result<meshtastic::MeshPacket>> request(link::Bytes payload, std::uint32_t port,
                                                                    std::uint32_t to, std::uint32_t channel,
                                                                    std::chrono::milliseconds timeout) = 0;
    // Sends a packet built by the caller; with `wait`, also waits for its acknowledgement.
    virtual asio::awaitable<Status> send_and_await_ack(meshtastic::MeshPacket packet,
                                                       std::chrono::milliseconds timeout, bool wait) = 0;

    // Sends an AdminMessage to the connected radio (no destination) or a remote node, with the
    // node's admin session key where one is needed; the answer when `want_response`.
    virtual asio::awaitable<Result<std::optional<meshtastic::AdminMessage>>> admin_request(
        std::optional<std::uint32_t> destination, meshtastic::AdminMessage::PayloadVariant payload,
        bool want_response) {
        (void)destination, (void)payload, (void)want_response;
        co_return fail("The radio hasn't finished connecting yet");
    }

    // Takes settings messages the connected radio has committed into the reported state.
    virtual asio::awaitable<void> adopt_settings(std::vector<meshtastic::AdminMessage::PayloadVariant> settings) {
        (void)settings;
        co_return;
    }

    // Answers from the radio's reported state.
    virtual asio::awaitable<std::uint32_t> hop_limit() = 0;
    virtual asio::awaitable<std::optional<std::uint32_t>> my_node_num() = 0;
    virtual asio::awaitable<RadioState> snapshot() = 0;
    // The host of a TCP connection; none for other kinds.
    virtual std::optional<std::string> tcp_host() const = 0;

    // A copy of every FromRadio received from now on (capacity 256); the feed reports closed once
    // the link ends. Sessions without traffic report closed at once.
    virtual std::unique_ptr<FromRadioFeed> subscribe_from_radio();

    // Whether the session's configuration requests leave the node list out.
    virtual bool no_nodes() const { return false; }
    // A configuration request of the caller's own, with this nonce, is on its way: its completion
    // counts as the session's own.
    virtual void expect_config(std::uint32_t nonce) { (void)nonce; }
};

// One established connection.
struct Connection {
    Target target;
    std::shared_ptr<Session> session;
    // Set by Radio::close; the supervisor then gives up instead of restoring the link.
    std::shared_ptr<std::atomic<bool>> closing;
};

struct RadioOptions {
    // How long close waits for the radio to take the disconnect before the caller goes on.
    std::chrono::milliseconds close_settle{150};
};

// The process's one radio handle. Copies share the same state.
class Radio {
public:
    using SessionPtr = std::shared_ptr<Session>;
    using SessionWatch = Watch<SessionPtr>;

    explicit Radio(RadioOptions options = {});

    // The current session, shared: it stays usable after the connection is cleared.
    Result<SessionPtr> session() const;
    std::optional<Target> target() const;
    // The port of a serial connection; none for other kinds and without a connection.
    std::optional<std::string> serial_port() const;
    // A copy of the current session's state; none without a connection.
    asio::awaitable<std::optional<RadioState>> snapshot() const;
    // Has the connected radio carry out an admin message, asking for no answer: done once it is
    // queued, and whatever the radio sends back is ordinary received traffic. "No radio
    // connected" without a connection.
    asio::awaitable<Status> admin(meshtastic::AdminMessage::PayloadVariant payload) const;

    // Ends the current connection and keeps it from being restored: marks it closing, queues a
    // disconnect for the radio, fires the session's shutdown, then waits `close_settle`. The
    // connection itself is cleared later by whoever watches the session end.
    asio::awaitable<void> close() const;

    // Read once at each session start; never touches the running session.
    void set_no_nodes(bool on) const;
    bool no_nodes() const;

    // Records the connection of a newly started session, replacing and releasing any earlier one.
    void set_connection(Connection connection) const;
    // Clears the connection only while it is still one to `target`; true when it did.
    bool clear_connection(const Target& target) const;
    // Clears the connection only while it is still the one made by the connect command that
    // created `closing` (restorations keep the flag), so an older link's end can never clear a
    // newer connection, also one to the same target; true when it did.
    bool clear_connection(const std::shared_ptr<std::atomic<bool>>& closing) const;
    // True while the current connection is the one made with `closing`.
    bool holds_connection(const std::shared_ptr<std::atomic<bool>>& closing) const;

    // Held by a connect or disconnect from its close to its end, so overlapping requests take
    // turns instead of leaving a session nobody tracks.
    asio::awaitable<AsyncMutex::Guard> connect_turn() const;

    // The current-session channel: the session of the current connection once it is configured,
    // none otherwise.
    SessionWatch::Receiver follow_session() const;
    void set_current_session(SessionPtr session) const;

    // The settings last read from each remote node, by node number, until the next connect.
    asio::awaitable<void> keep_remote_settings(std::uint32_t node, NodeSettings settings) const;
    // A copy of the node's entry; none when it was not read since the last connect.
    asio::awaitable<std::optional<NodeSettings>> remote_settings(std::uint32_t node) const;
    asio::awaitable<void> forget_remote_settings() const;

private:
    struct State {
        RadioOptions options;
        mutable std::mutex mutex;
        std::optional<Connection> connection;
        SessionWatch current_session;
        std::atomic<bool> no_nodes{false};
        AsyncMutex connect_mutex;
        AsyncMutex remote_mutex;
        std::map<std::uint32_t, NodeSettings> remote_settings;
    };
    std::shared_ptr<State> state_;
};

// The encoded ToRadio { disconnect: true } that close queues for the radio.
link::Bytes disconnect_message();

}  // namespace zorvi::radio
