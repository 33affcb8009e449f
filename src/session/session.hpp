#pragma once

#include <asio.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <string>
#include <vector>

#include "link/link.hpp"
#include "link/queue.hpp"
#include "meshtastic/codec.hpp"
#include "radio/async_mutex.hpp"
#include "radio/packet_id.hpp"
#include "radio/radio.hpp"
#include "radio/session_event.hpp"
#include "radio/state.hpp"
#include "radio/target.hpp"
#include "radio/watch.hpp"
#include "session/broadcast.hpp"
#include "util/error.hpp"

namespace zorvi::session {

using Clock = std::chrono::steady_clock;

// Every time limit of a session, so tests can shrink them or run the bookkeeping on a fake clock.
// Waits use real timers with these durations; ages, elapsed times and the heartbeat's and
// handshake check's due times are read from `clock`.
struct SessionOptions {
    std::chrono::milliseconds resend_config_after{10'000};
    std::chrono::milliseconds give_up_after{20'000};
    std::chrono::milliseconds heartbeat_every{60'000};
    std::chrono::milliseconds check_every{1'000};
    std::chrono::milliseconds local_admin_timeout{8'000};
    std::chrono::milliseconds remote_admin_timeout{45'000};
    std::chrono::seconds admin_key_lifetime{240};
    std::chrono::seconds send_rate_window{30};
    // The monotonic clock; steady_clock when empty.
    std::function<Clock::time_point()> clock;
    // Where the session's tasks run; the process scheduler when empty.
    std::optional<asio::any_io_executor> executor;
};

// What a session is given to reach the rest of the program. Empty hooks are skipped.
struct StartHooks {
    // The event sink of one session, given the sending end of the mesh task's queue.
    std::function<radio::EventSink(link::Sender<meshtastic::FromRadio>)> make_sink;
    // Starts the mesh task on the receiving end of that queue.
    std::function<void(link::Receiver<meshtastic::FromRadio>, std::shared_ptr<radio::Session>)> spawn_mesh_task;
    // Starts the radio-log watcher on a subscription to the session's log lines.
    std::function<void(Broadcast<std::string>::Reader)> spawn_log_watcher;
};

// Why a session ended: none when it was stopped through its shutdown signal, else the reason.
using Outcome = std::optional<std::string>;

// The completion handle of a session task.
class SessionTask {
public:
    SessionTask() = default;
    // Waits for the task's end; any number of waiters, before or after it ended.
    asio::awaitable<Outcome> wait() const;
    bool done() const;
    // The outcome once done.
    std::optional<Outcome> outcome() const;
    // Whether the session's configuration became complete (phase ready) at some point.
    bool reached_ready() const { return ready_->load(); }

private:
    friend class Session;
    std::shared_ptr<std::atomic<bool>> ready_ = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<radio::Watch<std::optional<Outcome>>> end_ =
        std::make_shared<radio::Watch<std::optional<Outcome>>>();
};

// The canned messages and ringtone of a radio or a remote node.
struct Extras {
    std::optional<std::string> canned;
    std::optional<std::string> ringtone;
};

// One live conversation with a radio over one link.
class Session final : public radio::Session, public std::enable_shared_from_this<Session> {
    struct Private {};

public:
    struct Started {
        std::shared_ptr<Session> session;
        SessionTask task;
    };

    // Creates the session over `link`, starts its task (and, through the hooks, the mesh task and
    // the log watcher) and records it as the radio's current connection with `closing`.
    static Started start(const radio::Radio& radio, radio::Target target, link::Link link,
                         std::shared_ptr<std::atomic<bool>> closing, StartHooks hooks = {},
                         SessionOptions options = {});

    Session(Private, link::Outgoing frames, radio::EventSink events, bool no_nodes, SessionOptions options);

    // radio::Session
    link::Outgoing frames() const override { return frames_; }
    bool shut_down() override;
    Status queue_to_radio(link::Bytes to_radio) override;
    asio::awaitable<Result<meshtastic::MeshPacket>> request(link::Bytes payload, std::uint32_t port, std::uint32_t to,
                                                            std::uint32_t channel,
                                                            std::chrono::milliseconds timeout) override;
    asio::awaitable<Status> send_and_await_ack(meshtastic::MeshPacket packet, std::chrono::milliseconds timeout,
                                               bool wait) override;
    asio::awaitable<Result<std::optional<meshtastic::AdminMessage>>> admin_request(
        std::optional<std::uint32_t> destination, meshtastic::AdminMessage::PayloadVariant payload,
        bool want_response) override;
    asio::awaitable<void> adopt_settings(std::vector<meshtastic::AdminMessage::PayloadVariant> settings) override;
    asio::awaitable<std::uint32_t> hop_limit() override;
    asio::awaitable<std::optional<std::uint32_t>> my_node_num() override;
    asio::awaitable<radio::RadioState> snapshot() override;
    std::optional<std::string> tcp_host() const override;
    bool no_nodes() const override { return no_nodes_; }
    void expect_config(std::uint32_t nonce) override;

    // Refuses a send on a rate-limited port within the window of the last one let through.
    Status check_send_rate(const meshtastic::MeshPacket& packet);
    asio::awaitable<Extras> read_extras(std::optional<std::uint32_t> destination);

    Broadcast<std::string>::Reader subscribe_log_lines() const { return log_lines_.subscribe(); }
    std::unique_ptr<radio::FromRadioFeed> subscribe_from_radio() override;

    // The admin session key cached for a node, if any (for tests and diagnostics).
    std::optional<link::Bytes> admin_key(std::uint32_t node) const;
    // Console lines left out so far because more arrived than the session could handle.
    std::size_t console_lines_dropped() const;

private:
    struct PendingEntry {
        link::Sender<meshtastic::MeshPacket> replies;
    };
    struct AdminKey {
        link::Bytes passkey;
        Clock::time_point received;
    };

    // A frame as the pump decoded it: none for one that does not decode, which had `size` bytes.
    struct Decoded {
        std::optional<meshtastic::FromRadio> message;
        std::size_t size = 0;
    };
    using InboxItem = std::variant<Decoded, link::Line, link::Closed>;

    // What the link delivered and the session task has not handled yet.
    struct Inbox {
        std::mutex mutex;
        std::vector<InboxItem> items;
        // Console lines among the items, and lines dropped because too many waited.
        std::size_t lines = 0;
        std::size_t dropped_lines = 0;
        std::size_t dropped_total = 0;
        bool ended = false;
        // Stored whenever there is something new for the session task (an item, the stop).
        radio::Watch<std::uint64_t> wake;
    };

    static asio::awaitable<void> pump(link::Receiver<link::LinkEvent> incoming, std::shared_ptr<Inbox> inbox);
    static asio::awaitable<Outcome> run(std::shared_ptr<Session> self, link::Receiver<link::LinkEvent> incoming,
                                        std::shared_ptr<std::atomic<bool>> closed,
                                        link::Receiver<bool> stop);
    asio::awaitable<Outcome> run_loop(Inbox& inbox, link::Receiver<bool>& stop);
    // Handles `batch` in order, folding it into the state under one lock and reporting its events
    // after; the outcome when the batch ends the link.
    asio::awaitable<std::optional<Outcome>> on_batch(std::vector<InboxItem>& batch);
    // One frame, with the state lock held; its events are appended to `events`.
    void absorb_frame(Decoded& frame, std::vector<radio::SessionEvent>& events);
    void on_console_line(const std::string& line, std::vector<radio::SessionEvent>& events);
    void send_want_config();
    bool expected_nonce(std::uint32_t nonce) const;
    // The configuration has just become complete.
    void on_ready();
    std::uint32_t new_nonce() const;
    Clock::time_point now() const;
    void emit(const radio::SessionEvent& event) const;

    link::Receiver<meshtastic::MeshPacket> register_pending(std::uint32_t id);
    void unregister_pending(std::uint32_t id);
    // Registered for the answers to one packet id for as long as it lives.
    class PendingReplies;
    enum class WaitEnd { answered, timed_out, closed };
    // Sends `packet` with its answers registered, then hands each answer to `on_reply` until it
    // returns true, `timeout` passes or the connection ends; a failed send is its error.
    asio::awaitable<Result<WaitEnd>> send_and_wait(const meshtastic::MeshPacket& packet, Clock::duration timeout,
                                                   const std::function<bool(meshtastic::MeshPacket&)>& on_reply);
    void store_admin_key(std::uint32_t node, link::Bytes passkey);
    void drop_admin_key(std::uint32_t node);
    std::optional<link::Bytes> fresh_admin_key(std::uint32_t node) const;
    // Waits on `replies` until `deadline`; none on time-out, and the end of the queue as Ended.
    asio::awaitable<std::variant<meshtastic::MeshPacket, Ended, std::monostate>> next_reply(
        link::Receiver<meshtastic::MeshPacket>& replies, Clock::duration left);

    link::Outgoing frames_;
    radio::EventSink events_;
    Broadcast<std::string> log_lines_{1024};
    Broadcast<meshtastic::FromRadio> from_radio_{256};
    bool no_nodes_;
    SessionOptions options_;
    asio::any_io_executor executor_;
    asio::any_io_executor pump_executor_;
    std::shared_ptr<Inbox> inbox_ = std::make_shared<Inbox>();
    // Shared with the session's task handle.
    std::shared_ptr<std::atomic<bool>> reached_ready_ = std::make_shared<std::atomic<bool>>(false);
    std::string target_text_;

    mutable radio::AsyncMutex state_mutex_;
    radio::RadioState state_;

    mutable std::mutex pending_mutex_;
    std::map<std::uint32_t, PendingEntry> pending_;
    mutable std::mutex keys_mutex_;
    std::map<std::uint32_t, AdminKey> admin_keys_;
    mutable std::mutex stop_mutex_;
    std::optional<link::Sender<bool>> stop_;
    // Set by shut_down: whatever the task still handles is no longer reported, so nothing it does
    // after a disconnect (a late "ready", the rest of a handshake) reaches the page.
    std::atomic<bool> stopping_{false};
    mutable std::mutex host_mutex_;
    std::optional<std::string> tcp_host_;
    mutable std::mutex nonces_mutex_;
    // Nonces of configuration requests sent by others (the refresh after a settings change).
    std::vector<std::uint32_t> expected_nonces_;
    mutable std::mutex rate_mutex_;
    std::map<std::uint32_t, Clock::time_point> sent_at_;

    // Handshake bookkeeping, touched only by the session task.
    std::uint32_t nonce_ = 0;
    Clock::time_point handshake_began_{};
    Clock::time_point started_{};
    bool resent_ = false;
    bool any_received_ = false;
    std::vector<radio::SessionEvent> batch_events_;
};

using radio::new_packet_id;

}  // namespace zorvi::session
