/*
 * Holds the conversation with one radio over a link, from handshake to the end of the connection.
 * A pump on its own strand decodes link items into a mutex-guarded inbox; the session task empties
 * that inbox in batches, folds the frames into the shared radio state, routes replies to waiting
 * requests and emits events. The same task sends heartbeats, repeats an unanswered handshake and
 * notices a stop. Requests run on their callers' tasks: each registers its packet id, queues the
 * packet and waits on a reply queue that the session task fills. The state sits behind a coroutine
 * lock that may be awaited, while the plain mutexes guard short steps and are not held across a
 * co_await.
 */
#include "session/session.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <random>

#include "logging/log.hpp"
#include "meshtastic/addresses.hpp"
#include "radio/admin_packet.hpp"
#include "radio/routing.hpp"
#include "runtime/runtime.hpp"

namespace zorvi::session {
namespace {

using namespace asio::experimental::awaitable_operators;
using meshtastic::FromRadio;
using meshtastic::MeshPacket;

// Takes the place of the random nonce in sessions opened with no_nodes, so every handshake of such
// a session carries this same value.
constexpr std::uint32_t no_nodes_nonce = 69420;

// Console lines that may wait for the session task; the page shows no more than this many either.
constexpr std::size_t max_waiting_lines = 5000;

// The outcome when the handshake was repeated and still no decodable message had come by
// give_up_after.
constexpr const char* silent_radio =
    "The radio didn't answer. It may be in its bootloader, running other firmware, or busy. Try Flash firmware, "
    "or replug it.";

// One generator per thread, because mt19937 takes no concurrent calls. A coroutine can resume on
// another thread, so don't keep the reference across a co_await.
std::mt19937& rng() {
    thread_local std::mt19937 generator{std::random_device{}()};
    return generator;
}

// The first source of each pass of the session task: fair, and cheap enough to draw per frame.
unsigned rotation_start() {
    // Xorshift maps zero to zero, so a zero seed would return source 0 for ever; setting the
    // lowest bit keeps the seed non-zero.
    thread_local std::uint32_t x = static_cast<std::uint32_t>(rng()()) | 1u;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    // Four is the number of cases in the switch of run_loop(); a fifth source there needs a change
    // here as well.
    return x % 4;
}

// The kind name of a rate-limited port, or none for ports without a limit.
const char* rate_limited_kind(std::int32_t port) {
    // The names end up in the refusal text of check_send_rate(), as in "The radio sends one
    // position every 30 seconds at most". A port listed here becomes rate-limited; there is no
    // other list.
    switch (port) {
        case meshtastic::PortNum::POSITION_APP: return "position";
        case meshtastic::PortNum::NODEINFO_APP: return "node info";
        case meshtastic::PortNum::WAYPOINT_APP: return "waypoint";
        case meshtastic::PortNum::ALERT_APP: return "alert";
        case meshtastic::PortNum::TELEMETRY_APP: return "telemetry";
        case meshtastic::PortNum::TRACEROUTE_APP: return "trace route";
        default: return nullptr;
    }
}

link::Bytes encode_packet(const MeshPacket& packet) {
    meshtastic::ToRadio message;
    message.payload_variant.set_packet(packet);
    return meshtastic::to_radio_encode(message);
}

// The error code of a Routing payload, when it decodes and carries one.
std::optional<std::uint32_t> routing_error_of(const meshtastic::Data& data) {
    // A Routing payload that carries something other than an error code gives none, so waiters
    // skip it. A code that reports no failure is still returned, and that is how an
    // acknowledgement is recognised.
    auto routing = meshtastic::routing_decode(data.payload);
    if (!routing) return std::nullopt;
    const auto* code = routing->variant.error_reason();
    if (!code) return std::nullopt;
    return static_cast<std::uint32_t>(*code);
}

// Cuts off the fraction, so 2500 ms reads as 2. Used for message texts, not for the timeouts
// themselves.
long whole_seconds(std::chrono::milliseconds d) { return static_cast<long>(d.count() / 1000); }

// An exception_ptr can only be looked into by throwing it again. The last branch covers thrown
// values that are not std::exception and so have no text.
std::string describe(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
        return "The session task failed";
    }
}

// Wakes the session task at its next due time. Racing every sleep against a timer instead would
// cancel that timer, and so pass through another thread, each time the link wakes the task.
struct Alarm {
    // Starts at the far end of time, so the first wait of ring_alarm() stays pending until arm()
    // sets a real due time.
    explicit Alarm(const asio::any_io_executor& executor) : timer(executor, Clock::time_point::max()) {}
    asio::steady_timer timer;
    bool finished = false;

    // Called on the task's strand, as is everything else here. Re-arming for the same time would
    // cancel the pending wait for nothing.
    void arm(Clock::time_point due) {
        if (due != timer.expiry()) timer.expires_at(due);
    }
};

// Changing the expiry cancels the pending wait, and the loop then waits for the new time. The
// error code arrives as a value, so a cancelled wait doesn't throw. Sharing ownership of the alarm
// lets this coroutine finish after run_loop() has returned.
asio::awaitable<void> ring_alarm(std::shared_ptr<Alarm> alarm, radio::Watch<std::uint64_t> wake) {
    for (;;) {
        (void)co_await alarm->timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        if (alarm->finished) co_return;
        // A wait cut short by arming for a later time just waits again.
        if (alarm->timer.expiry() <= Clock::now()) {
            // An expired timer would complete the next wait at once and spin this loop. Moving it
            // to the far end also makes the next arm() see a different time, so the timer is set
            // again.
            alarm->timer.expires_at(Clock::time_point::max());
            wake.store(0);
        }
    }
}

}  // namespace

// Subscribes before looking at the current value, so an outcome stored between the two steps is
// not missed. Returns at once when the task has already ended.
asio::awaitable<Outcome> SessionTask::wait() const {
    auto rx = end_->subscribe();
    if (auto v = rx.current()) co_return *v;
    for (;;) {
        if (auto v = co_await rx.next()) co_return *v;
    }
}

// The running total for the whole session; the inbox's other counter, dropped_lines, goes back to
// zero each time the task logs its warning.
std::size_t Session::console_lines_dropped() const {
    std::lock_guard lock(inbox_->mutex);
    return inbox_->dropped_total;
}

bool SessionTask::done() const { return end_->current().has_value(); }

// Two levels: no value while the task runs; a value that is itself empty after an orderly
// shut_down(); a value with text when the session ended for another reason.
std::optional<Outcome> SessionTask::outcome() const { return end_->current(); }

Session::Session(Private, link::Outgoing frames, radio::EventSink events, bool no_nodes, SessionOptions options)
    : frames_(std::move(frames)), events_(std::move(events)), no_nodes_(no_nodes), options_(std::move(options)) {
    // The pump has a strand of its own, so a burst of frames is decoded while the session task
    // folds the frames before it.
    const auto base = options_.executor ? *options_.executor
                                        : asio::any_io_executor(runtime::scheduler().get_executor());
    // The alarm coroutine runs on this strand too, which is why Alarm has no lock.
    executor_ = asio::make_strand(base);
    pump_executor_ = asio::make_strand(base);
}

// Wires the hooks, publishes the connection and only then spawns the task. Hooks that are not set
// are skipped; without make_sink the sink is empty and emit() does nothing.
Session::Started Session::start(const radio::Radio& radio, radio::Target target, link::Link link,
                                std::shared_ptr<std::atomic<bool>> closing, StartHooks hooks,
                                SessionOptions options) {
    auto [mesh_tx, mesh_rx] = link::make_queue<FromRadio>();
    radio::EventSink sink = hooks.make_sink ? hooks.make_sink(std::move(mesh_tx)) : radio::EventSink{};
    // Lets go of the local sender, also when no hook took it, so this function doesn't hold the
    // mesh queue open while the tasks below start.
    mesh_tx.reset();

    // Taken apart so that dropping `link` does not raise its stop flag.
    auto outgoing = std::move(link.outgoing);
    auto incoming = std::move(link.incoming);
    auto closed = std::move(link.stop);
    // run() sets this flag without a check when the session ends, so a link that brings none gets
    // one here.
    if (!closed) closed = std::make_shared<std::atomic<bool>>(false);

    auto session = std::make_shared<Session>(Private{}, std::move(outgoing), std::move(sink), radio.no_nodes(),
                                             std::move(options));
    auto [stop_tx, stop_rx] = link::make_queue<bool>();
    session->stop_ = std::move(stop_tx);
    if (auto* tcp = std::get_if<radio::TcpTarget>(&target)) session->tcp_host_ = tcp->host;
    session->target_text_ = radio::target_text(target);
    SessionTask task;
    // The flag is shared with the returned handle. It must be in place before the task is spawned,
    // because on_ready() writes through it.
    session->reached_ready_ = task.ready_;

    // Subscribers and the connection record come first, so nothing the task reports is missed.
    if (hooks.spawn_log_watcher) hooks.spawn_log_watcher(session->subscribe_log_lines());
    if (hooks.spawn_mesh_task) hooks.spawn_mesh_task(std::move(mesh_rx), session);
    mesh_rx.reset();
    radio.set_connection({std::move(target), session, std::move(closing)});

    // run() receives its own reference to the session, so the session lives until its task has
    // ended even if all other holders let go. The completion handler keeps only the shared
    // outcome; storing it there is what releases SessionTask::wait().
    asio::co_spawn(session->executor_, run(session, std::move(incoming), std::move(closed), std::move(stop_rx)),
                   [end = task.end_](std::exception_ptr e, Outcome outcome) {
                       if (e) outcome = describe(e);
                       end->store(std::move(outcome));
                   });
    return {std::move(session), std::move(task)};
}

// Heartbeats, handshake times, send limits and admin key ages use this clock, which options may
// replace. Reply timeouts in send_and_wait() stay on real time.
Clock::time_point Session::now() const { return options_.clock ? options_.clock() : Clock::now(); }

// Falls silent as soon as shut_down() has set stopping_, though the task may still be working
// through a batch. Besides the session task, callers of queue_to_radio() get here on their own
// tasks, so the sink can be called from several at once.
void Session::emit(const radio::SessionEvent& event) const {
    if (events_ && !stopping_.load()) events_(event);
}

// The exchange under the lock picks one winner among concurrent calls: the first gets the sender
// and returns true, later ones find it gone and return false. It does not wait for the task to
// end; SessionTask::wait() does.
bool Session::shut_down() {
    std::optional<link::Sender<bool>> stop;
    {
        std::lock_guard lock(stop_mutex_);
        stop = std::exchange(stop_, std::nullopt);
    }
    if (!stop) return false;
    stopping_.store(true);
    stop->send(true);
    // The session task sleeps on the inbox's wake-up alone, so without this the stop message would
    // lie unread until the next timer or frame.
    inbox_->wake.store(0);
    return true;
}

std::optional<std::string> Session::tcp_host() const {
    std::lock_guard lock(host_mutex_);
    return tcp_host_;
}

// The Sent event goes out before the frame is queued, so it can be followed by a failure when the
// link has just ended. Bytes that don't decode are sent without an event. Heartbeats and handshake
// requests carry no packet and go to frames_ directly.
Status Session::queue_to_radio(link::Bytes to_radio) {
    if (auto decoded = meshtastic::to_radio_decode(to_radio)) {
        if (const auto* packet = decoded->payload_variant.packet()) emit(radio::session_event::Sent{*packet});
    }
    return frames_.send(std::move(to_radio));
}

// The top bit is set on each random nonce, so a draw of 5 becomes 0x80000005. Such a value can't
// equal no_nodes_nonce, which is far below 0x80000000.
std::uint32_t Session::new_nonce() const {
    if (no_nodes_) return no_nodes_nonce;
    return static_cast<std::uint32_t>(rng()()) | 0x80000000u;
}

// Makes absorb_frame() accept the completion of a config request that did not come from
// send_want_config(). Call it before that request goes out, or the completion may arrive first and
// be kept out of the state.
void Session::expect_config(std::uint32_t nonce) {
    std::lock_guard lock(nonces_mutex_);
    // Only the latest few: a request the radio never answered must not keep a slot for ever.
    constexpr std::size_t kept = 8;
    // The oldest is at the front: with eight held, a ninth pushes out the first.
    if (expected_nonces_.size() == kept) expected_nonces_.erase(expected_nonces_.begin());
    expected_nonces_.push_back(nonce);
}

// A match is not removed, so a nonce stays expected until newer ones push it out.
bool Session::expected_nonce(std::uint32_t nonce) const {
    std::lock_guard lock(nonces_mutex_);
    return std::find(expected_nonces_.begin(), expected_nonces_.end(), nonce) != expected_nonces_.end();
}

// Uses the current nonce_, which a repeat after resend_config_after leaves unchanged: whichever of
// the two requests the radio answers, its completion is accepted.
void Session::send_want_config() {
    meshtastic::ToRadio message;
    message.payload_variant.set_want_config_id(nonce_);
    // A closed queue drops it; the end of the link reaches the task through its incoming queue.
    (void)frames_.send(meshtastic::to_radio_encode(message));
}

// Decodes the link's items into the inbox and wakes the session task. It is never raced against
// anything, so no item can be taken and lost; it ends with the link's queue.
asio::awaitable<void> Session::pump(link::Receiver<link::LinkEvent> incoming, std::shared_ptr<Inbox> inbox) {
    // Handed over in pieces, so the session task starts on the first frames of a burst while
    // the rest are decoded.
    constexpr std::size_t piece = 64;
    std::vector<link::LinkEvent> taken;
    std::vector<InboxItem> decoded;
    std::size_t decoded_lines = 0;
    // Moves what is decoded so far into the inbox and wakes the session task. With nothing decoded
    // it returns without a wake-up, unless the link has ended, which the task must hear of in any
    // case.
    auto hand_over = [&](bool ended) {
        if (decoded.empty() && !ended) return;
        {
            std::lock_guard lock(inbox->mutex);
            // Usually the task has taken everything before: the piece then changes hands whole.
            if (inbox->items.empty() && decoded_lines <= max_waiting_lines) {
                inbox->items.swap(decoded);
                inbox->lines = decoded_lines;
            } else {
                // A console flood the task cannot keep up with: the lines past the limit go, the
                // frames never do.
                for (auto& item : decoded) {
                    // With 4990 lines waiting, a piece holding 20 more gets its first 10 in and
                    // loses the other 10; frames between them keep their order.
                    if (std::holds_alternative<link::Line>(item)) {
                        if (inbox->lines >= max_waiting_lines) {
                            ++inbox->dropped_lines;
                            ++inbox->dropped_total;
                            continue;
                        }
                        ++inbox->lines;
                    }
                    inbox->items.push_back(std::move(item));
                }
            }
            // Set under the same lock as the last items, so the task can't see the end mark before
            // the items that came ahead of it.
            if (ended) inbox->ended = true;
        }
        // After a swap this holds the inbox's old empty buffer, after the loop a row of moved-from
        // items; either way the next piece must start from nothing.
        decoded.clear();
        decoded.reserve(piece);
        decoded_lines = 0;
        // Done after the lock is released, so the woken task doesn't run straight into a held
        // mutex. The number means nothing; the store itself is the signal.
        inbox->wake.store(0);
    };
    for (;;) {
        auto event = co_await incoming.async_receive();
        bool ended = !event;
        if (event) {
            // What else has arrived goes along, so a burst wakes the session task a few times only.
            taken.push_back(std::move(*event));
            incoming.try_receive_all(taken);
        }
        for (auto& item : taken) {
            if (auto* frame = std::get_if<link::Frame>(&item)) {
                // The entry is added before decoding, so a frame that fails to decode still
                // reaches the session task, with its size for the log. The reference holds only
                // until the next emplace_back.
                auto& d = std::get<Decoded>(decoded.emplace_back(Decoded{std::nullopt, frame->bytes.size()}));
                if (auto message = meshtastic::from_radio_decode(frame->bytes)) d.message.emplace(std::move(*message));
            } else if (auto* line = std::get_if<link::Line>(&item)) {
                decoded.emplace_back(std::move(*line));
                ++decoded_lines;
            } else {
                decoded.emplace_back(std::move(std::get<link::Closed>(item)));
            }
            // A burst of 150 items is handed over as 64 and 64 here, and the last 22 after the
            // loop.
            if (decoded.size() == piece) hand_over(false);
        }
        taken.clear();
        ended = ended || incoming.closed();
        hand_over(ended);
        if (ended) co_return;
    }
}

// Wraps run_loop() with the clean-up that must follow however the link ended: raise the link's
// flag, end the broadcast, then close the reply queues of requests still waiting.
asio::awaitable<Outcome> Session::run(std::shared_ptr<Session> self, link::Receiver<link::LinkEvent> incoming,
                                      std::shared_ptr<std::atomic<bool>> closed, link::Receiver<bool> stop) {
    auto inbox = self->inbox_;
    // The pump holds the inbox but not the session, so it may go on waiting for the link after
    // this task has returned without keeping the session alive.
    asio::co_spawn(self->pump_executor_, pump(std::move(incoming), inbox), asio::detached);
    Outcome outcome;
    try {
        outcome = co_await self->run_loop(*inbox, stop);
    } catch (const std::exception& e) {
        outcome = e.what();
    }
    closed->store(true);
    // Long-running readers learn of the lost link instead of waiting for traffic that never comes.
    self->from_radio_.end();
    // The entries are swapped out under the lock and destroyed after it. Destroying them closes
    // the reply queues, and the waiters this wakes take the same mutex in unregister_pending().
    std::map<std::uint32_t, PendingEntry> waiting;
    {
        std::lock_guard lock(self->pending_mutex_);
        waiting.swap(self->pending_);
    }
    waiting.clear();  // every waiting request now finds its reply queue closed
    co_return outcome;
}

// Serves four sources until one ends the session: the stop queue, the heartbeat, the handshake
// check and the inbox. An empty outcome means shut_down(); text gives the reason for any other
// end.
asio::awaitable<Outcome> Session::run_loop(Inbox& inbox, link::Receiver<bool>& stop) {
    // Subscribed before the first poll, so a wake-up that falls between polling a source and going
    // to sleep still ends that sleep.
    auto woken = inbox.wake.subscribe();
    nonce_ = new_nonce();
    send_want_config();
    emit(radio::session_event::Status{radio::Phase::configuring});
    handshake_began_ = now();
    // Stays fixed for the whole session, while handshake_began_ starts over when the radio
    // reboots.
    started_ = handshake_began_;
    resent_ = false;
    any_received_ = false;

    const auto executor = co_await asio::this_coro::executor;
    auto alarm = std::make_shared<Alarm>(executor);
    asio::co_spawn(executor, ring_alarm(alarm, inbox.wake), asio::detached);
    struct StopAlarm {
        Alarm& alarm;
        ~StopAlarm() {
            // The cancelled wait alone would only make ring_alarm() wait again; the flag is what
            // lets it leave.
            alarm.finished = true;
            alarm.timer.cancel();
        }
    } stop_alarm{*alarm};
    // Swapped with the inbox's items each pass, so both keep their capacity.
    std::vector<InboxItem> batch;
    // Due times are on the session's clock, so a test's fake clock drives the heartbeat too.
    auto next_heartbeat = now() + options_.heartbeat_every;
    auto next_check = now();

    for (;;) {
        // One pass over the four sources, starting at a random one so none starves the others.
        const unsigned first = rotation_start();
        bool handled = false;
        for (unsigned i = 0; i < 4 && !handled; ++i) {
            switch ((first + i) % 4) {
                case 0:
                    // A closed queue counts as a stop too, so the session also ends when the
                    // sender is gone without a message.
                    if (stop.try_receive() || stop.closed()) co_return std::nullopt;
                    break;
                case 1:
                    if (now() >= next_heartbeat) {
                        // Counting from the due time keeps the beat from drifting. With a beat
                        // every 60 s due at 100 and served at 101, the next is due at 160. Served
                        // at 290, 160 has already passed, so the next is due at 350.
                        next_heartbeat += options_.heartbeat_every;
                        // After a stall: this one heartbeat, and the next a whole interval later.
                        if (next_heartbeat <= now()) next_heartbeat = now() + options_.heartbeat_every;
                        meshtastic::ToRadio heartbeat;
                        heartbeat.payload_variant.set_heartbeat();
                        (void)frames_.send(meshtastic::to_radio_encode(heartbeat));
                        handled = true;
                    }
                    break;
                case 2:
                    if (now() >= next_check) {
                        // Counted from now, not from the due time, so checks missed during a stall
                        // are not made up for.
                        next_check = now() + options_.check_every;
                        handled = true;
                        bool complete;
                        {
                            // The lock covers just this read; the inner block frees it before
                            // anything is sent.
                            auto guard = co_await state_mutex_.lock();
                            complete = state_.config_complete;
                        }
                        if (complete) break;
                        auto elapsed = now() - handshake_began_;
                        if (elapsed <= options_.resend_config_after) break;
                        // The first late check repeats the request once. Later ones give up only
                        // if nothing decodable has ever come: with limits of, say, 5 s and 10 s, a
                        // silent radio gets a second request after 5 s and loses the session after
                        // 10 s, while one that sends anything is left to finish in its own time.
                        if (!resent_) {
                            resent_ = true;
                            send_want_config();
                        } else if (!any_received_ && elapsed > options_.give_up_after) {
                            co_return Outcome(silent_radio);
                        }
                    }
                    break;
                case 3: {
                    bool ended;
                    std::size_t dropped = 0;
                    {
                        // Held for the swap alone. The batch is processed without it, so the pump
                        // can go on filling the inbox meanwhile.
                        std::lock_guard lock(inbox.mutex);
                        batch.swap(inbox.items);
                        inbox.lines = 0;
                        dropped = std::exchange(inbox.dropped_lines, 0);
                        ended = inbox.ended;
                    }
                    if (dropped)
                        log::warn(log::app, "the radio's console ran ahead of Zorvi: {} lines were left out", dropped);
                    if (!batch.empty()) {
                        handled = true;
                        auto end = co_await on_batch(batch);
                        batch.clear();
                        if (end) co_return std::move(*end);
                    } else if (ended) {
                        // Reached only when the inbox is empty and ended, so items handed over
                        // along with the end mark are processed first. A Closed item among them
                        // ends the session with its own reason before this text is needed.
                        co_return Outcome("Connection closed");
                    }
                    break;
                }
            }
        }
        if (handled) continue;

        // Nothing to do: sleep until a source has something or a timer is due. The wake-up is only
        // a hint; every source is polled again above.
        // The timer runs on real time: a due time on another clock is turned into the wait left.
        const auto due = std::min(next_heartbeat, next_check);
        // With a replaced clock at 100 and a due time of 130, the timer is set to 30 s from the
        // real present.
        alarm->arm(options_.clock ? Clock::now() + (due - now()) : due);
        co_await woken.next();
    }
}

void Session::on_console_line(const std::string& line, std::vector<radio::SessionEvent>& events) {
    // Subscribers get the line at once, while the state lock is held; the matching event waits
    // until on_batch() has released it.
    log_lines_.send(line);
    events.push_back(radio::session_event::Log{line});
}

// Folds one batch and returns the reason if it holds a Closed item. Items behind that one are not
// processed, but the events gathered before it still go out.
asio::awaitable<std::optional<Outcome>> Session::on_batch(std::vector<InboxItem>& batch) {
    std::optional<Outcome> end;
    // Kept between batches: fresh memory for a thousand events costs as much as the events.
    auto events = std::move(batch_events_);
    // Only a starting size: a log record frame adds both a Log and a FromRadio event, so the list
    // can still grow.
    events.reserve(batch.size() + 1);
    {
        // Once per batch: a handshake arrives as a burst of a thousand frames or more.
        auto guard = co_await state_mutex_.lock();
        for (auto& item : batch) {
            if (auto* frame = std::get_if<Decoded>(&item)) {
                absorb_frame(*frame, events);
            } else if (auto* line = std::get_if<link::Line>(&item)) {
                on_console_line(line->text, events);
            } else {
                end = Outcome(std::get<link::Closed>(item).reason.value_or("Connection closed"));
                break;
            }
        }
    }
    // After the lock is released, so a sink may hand work to tasks that read the state.
    for (const auto& event : events) emit(event);
    events.clear();
    batch_events_ = std::move(events);
    co_return end;
}

namespace {
// Translates broadcast items for readers outside the session. A reader that fell behind gets the
// number of messages it missed and can read on; once run() has ended the broadcast, it gets
// FeedClosed.
class BroadcastFeed final : public radio::FromRadioFeed {
public:
    explicit BroadcastFeed(Broadcast<FromRadio>::Reader reader) : reader_(std::move(reader)) {}
    asio::awaitable<radio::FeedItem> receive() override {
        auto item = co_await reader_.receive();
        if (auto* m = std::get_if<FromRadio>(&item)) co_return radio::FeedItem(std::move(*m));
        if (auto* missed = std::get_if<Missed>(&item)) co_return radio::FeedItem(radio::FeedMissed{missed->count});
        co_return radio::FeedItem(radio::FeedClosed{});
    }

private:
    Broadcast<FromRadio>::Reader reader_;
};
}  // namespace

std::unique_ptr<radio::FromRadioFeed> Session::subscribe_from_radio() {
    return std::make_unique<BroadcastFeed>(from_radio_.subscribe());
}

// Must be called with state_mutex_ held, as on_batch() does. A message goes to the broadcast
// first, then to a waiting request, into the state, and last into the event list, which takes the
// message itself.
void Session::absorb_frame(Decoded& frame, std::vector<radio::SessionEvent>& events) {
    if (!frame.message) {
        events.push_back(
            radio::session_event::Log{fmt::format("[zorvi] undecodable message ({} bytes)", frame.size)});
        return;
    }
    FromRadio& message = *frame.message;
    // Frames that don't decode return before this, so a port that sends only unreadable bytes
    // still counts as silent in run_loop().
    any_received_ = true;
    from_radio_.send(message);
    const auto& payload = message.payload_variant;
    if (!payload.has_value()) return;

    if (const auto* packet = payload.packet()) {
        const auto* data = packet->payload_variant.decoded();
        // A request_id of 0 marks a packet that answers nothing. A reply is copied to its waiter
        // and still goes on to the state and the events.
        if (data && data->request_id != 0) {
            // Taken while state_mutex_ is held. Code holding pending_mutex_ must therefore not
            // wait for the state, or the two could block each other.
            std::lock_guard lock(pending_mutex_);
            if (auto it = pending_.find(data->request_id); it != pending_.end()) it->second.replies.send(*packet);
        }
    } else if (const auto* record = payload.log_record()) {
        on_console_line(fmt::format("{} | {}", record->source, record->message), events);
    } else if (payload.rebooted()) {
        // The radio has lost the handshake, so a fresh one starts, with its own time and its own
        // single repeat.
        nonce_ = new_nonce();
        handshake_began_ = now();
        resent_ = false;
        send_want_config();
    }

    const bool was_complete = state_.config_complete;
    const auto* complete_id = payload.config_complete_id();
    // A completion with an unknown nonce belongs to someone else's request and must not mark this
    // session's state complete. Its event is still emitted below.
    if (!complete_id || *complete_id == nonce_ || expected_nonce(*complete_id)) radio::apply_from_radio(state_, message);
    const bool is_complete = state_.config_complete;
    // Moves the message away: payload, packet and complete_id refer into it and must not be used
    // from here on.
    events.push_back(radio::session_event::FromRadio{std::move(message)});
    // Only the change from incomplete to complete counts, so a further completion while the state
    // is already complete doesn't announce ready again.
    if (!was_complete && is_complete) {
        on_ready();
        events.push_back(radio::session_event::Status{radio::Phase::ready});
    }
}

// Runs under the state lock, which the node count needs. The logged time runs from the start of
// the task, so it includes any reboot on the way.
void Session::on_ready() {
    reached_ready_->store(true);
    const auto taken = std::chrono::duration<double>(now() - started_).count();
    const auto nodes = state_.nodes.size();
    log::info(log::app, "connected to {}: ready with {} {} in {:.1f} s", target_text_, nodes,
              nodes == 1 ? "node" : "nodes", taken);
}

// Opens the reply queue that absorb_frame() feeds for this packet id. An earlier entry under the
// same id is replaced, and its waiter finds its queue closed.
link::Receiver<MeshPacket> Session::register_pending(std::uint32_t id) {
    auto [tx, rx] = link::make_queue<MeshPacket>();
    // Declared outside the locked block, so the replaced entry closes its queue after the mutex is
    // free.
    std::optional<PendingEntry> older;
    {
        std::lock_guard lock(pending_mutex_);
        auto& slot = pending_[id];
        older = std::move(slot);
        slot = PendingEntry{std::move(tx)};
    }
    return std::move(rx);
}

void Session::unregister_pending(std::uint32_t id) {
    // Declared before the lock guard and so destroyed after it: the queue closes with the mutex
    // already released.
    std::optional<PendingEntry> entry;
    std::lock_guard lock(pending_mutex_);
    if (auto it = pending_.find(id); it != pending_.end()) {
        entry = std::move(it->second);
        pending_.erase(it);
    }
}

// Ties a registration to a scope, so the entry goes away on every path out of send_and_wait(),
// also when the coroutine is destroyed while waiting. A copy would unregister the same id twice,
// hence none is allowed.
class Session::PendingReplies {
public:
    PendingReplies(Session& session, std::uint32_t id)
        : session_(session), id_(id), replies_(session.register_pending(id)) {}
    ~PendingReplies() { session_.unregister_pending(id_); }
    PendingReplies(const PendingReplies&) = delete;
    PendingReplies& operator=(const PendingReplies&) = delete;
    link::Receiver<MeshPacket>& replies() { return replies_; }

private:
    Session& session_;
    std::uint32_t id_;
    link::Receiver<MeshPacket> replies_;
};

// Sends the packet and offers each reply to on_reply until it returns true, the time runs out or
// the session ends. The packet and the callback are held by reference, so the caller must keep
// both alive until this has finished.
asio::awaitable<Result<Session::WaitEnd>> Session::send_and_wait(const MeshPacket& packet, Clock::duration timeout,
                                                                 const std::function<bool(MeshPacket&)>& on_reply) {
    // Registered before the packet is queued, or a quick answer could arrive with no one to take
    // it.
    PendingReplies pending(*this, packet.id);
    if (auto sent = queue_to_radio(encode_packet(packet)); !sent) co_return fail(sent.error());
    // One fixed deadline for all replies: with a timeout of 30 s, a packet turned down after 12 s
    // leaves 18 s, not another 30.
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        auto next = co_await next_reply(pending.replies(), deadline - Clock::now());
        if (std::holds_alternative<std::monostate>(next)) co_return WaitEnd::timed_out;
        if (std::holds_alternative<Ended>(next)) co_return WaitEnd::closed;
        if (on_reply(std::get<MeshPacket>(next))) co_return WaitEnd::answered;
    }
}

// Three results: a packet, Ended when the reply queue was closed, and monostate when the time ran
// out. Zero or negative time left counts as run out.
asio::awaitable<std::variant<MeshPacket, Ended, std::monostate>> Session::next_reply(
    link::Receiver<MeshPacket>& replies, Clock::duration left) {
    if (left <= Clock::duration::zero()) co_return std::monostate{};
    auto r = co_await replies.async_receive_for(left);
    if (r.index() == 1) co_return std::monostate{};
    auto& packet = std::get<0>(r);
    if (!packet) co_return Ended{};
    co_return std::move(*packet);
}

// Passes packets without decoded data and ports without a limit. The limit is per port, whatever
// the destination, and a refused attempt doesn't restart the window.
Status Session::check_send_rate(const MeshPacket& packet) {
    const auto* data = packet.payload_variant.decoded();
    if (!data) return {};
    const char* kind = rate_limited_kind(data->portnum);
    if (!kind) return {};
    const auto window = std::chrono::duration_cast<Clock::duration>(options_.send_rate_window);
    std::lock_guard lock(rate_mutex_);
    // Read under the lock, so of two concurrent senders the second sees the first one's time and
    // is refused.
    const auto at = now();
    const auto port = static_cast<std::uint32_t>(data->portnum);
    if (auto it = sent_at_.find(port); it != sent_at_.end()) {
        const auto elapsed = at - it->second;
        if (elapsed < window) {
            // The whole seconds gone count down from the window: 30 right after a send, 1 in its last second.
            const auto gone = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
            // With a window of 30 s and 12.4 s elapsed, 12 whole seconds are gone and the text
            // says 18.
            const auto left = options_.send_rate_window.count() - gone;
            return fail(fmt::format("The radio sends one {} every {} seconds at most. Try again in {} s.", kind,
                                    options_.send_rate_window.count(), left));
        }
    }
    // Recorded when the send is allowed, before the packet is queued, so a send that then fails
    // uses up the window too.
    sent_at_[port] = at;
    return {};
}

// Asks a node on the given port and returns its answer packet. The wait ends at a matching answer,
// a routing failure, the timeout or the end of the session.
asio::awaitable<Result<MeshPacket>> Session::request(link::Bytes payload, std::uint32_t port, std::uint32_t to,
                                                     std::uint32_t channel, std::chrono::milliseconds timeout) {
    const auto hop = co_await hop_limit();
    MeshPacket packet;
    packet.to = to;
    packet.channel = channel;
    packet.id = new_packet_id();
    packet.hop_limit = hop;
    packet.hop_start = hop;
    auto& data = packet.payload_variant.set_decoded();
    data.portnum = static_cast<std::int32_t>(port);
    data.payload = std::move(payload);
    data.want_response = true;

    // A question to the radio itself never goes on air, so it neither waits for nor uses up the
    // per-port limit.
    const auto own = co_await my_node_num();
    // While the own node number is still unknown, the target is treated as another node and the
    // limit applies.
    if (!own || *own != to) {
        if (auto allowed = check_send_rate(packet); !allowed) co_return fail(allowed.error());
    }
    // Starts as the timeout message; the callback below replaces it when something better arrives.
    Result<MeshPacket> outcome = fail(fmt::format("No answer from {} within {}s (out of range, asleep, or busy?)",
                                                  radio::node_id_text(to), whole_seconds(timeout)));
    auto end = co_await send_and_wait(packet, timeout, [&](MeshPacket& answer) {
        const auto* d = answer.payload_variant.decoded();
        if (!d) return false;
        // After a broadcast, the first node to answer on this port settles the request.
        if (d->portnum == static_cast<std::int32_t>(port)) {
            // Only the node that was asked may answer; anyone else claiming the request is ignored.
            if (to != meshtastic::broadcast_address && answer.from != to) return false;
            outcome = std::move(answer);
            return true;
        }
        if (d->portnum == meshtastic::PortNum::ROUTING_APP) {
            // An acknowledgement without a failure code only says the question got through, so the
            // wait goes on for the answer itself.
            auto code = routing_error_of(*d);
            if (code && radio::is_routing_failure(*code)) {
                outcome = fail(radio::routing_error_text(*code));
                return true;
            }
        }
        return false;
    });
    if (!end) co_return fail(end.error());
    if (*end == WaitEnd::closed) outcome = fail("The connection closed while waiting for an answer");
    co_return outcome;
}

// Without wait, success means only that the packet was queued. With it, the first Routing payload
// carrying a code decides: a failure code becomes its error text, any other counts as delivered.
// The send limit applies in both cases.
asio::awaitable<Status> Session::send_and_await_ack(MeshPacket packet, std::chrono::milliseconds timeout, bool wait) {
    if (auto allowed = check_send_rate(packet); !allowed) co_return fail(allowed.error());
    if (!wait) co_return queue_to_radio(encode_packet(packet));

    Status outcome = fail(radio::no_acknowledgement_text(timeout));
    auto end = co_await send_and_wait(packet, timeout, [&](MeshPacket& answer) {
        const auto* d = answer.payload_variant.decoded();
        if (!d || d->portnum != meshtastic::PortNum::ROUTING_APP) return false;
        auto code = routing_error_of(*d);
        if (!code) return false;
        outcome = radio::is_routing_failure(*code) ? Status(fail(radio::routing_error_text(*code))) : Status{};
        return true;
    });
    if (!end) co_return fail(end.error());
    if (*end == WaitEnd::closed) outcome = fail("The connection closed while waiting for an acknowledgement");
    co_return outcome;
}

void Session::store_admin_key(std::uint32_t node, link::Bytes passkey) {
    std::lock_guard lock(keys_mutex_);
    // Replaces an older key and restarts its age.
    admin_keys_[node] = AdminKey{std::move(passkey), now()};
}

void Session::drop_admin_key(std::uint32_t node) {
    std::lock_guard lock(keys_mutex_);
    admin_keys_.erase(node);
}

// A key expires exactly at its lifetime: with 300 s, one received at 1000 is returned at 1299 and
// no longer at 1300. Expired keys stay stored, and admin_key() still returns them.
std::optional<link::Bytes> Session::fresh_admin_key(std::uint32_t node) const {
    std::lock_guard lock(keys_mutex_);
    auto it = admin_keys_.find(node);
    if (it == admin_keys_.end()) return std::nullopt;
    const auto at = now();
    // A key received "in the future" cannot be aged, so it is used.
    if (at >= it->second.received && at - it->second.received >= options_.admin_key_lifetime) return std::nullopt;
    return it->second.passkey;
}

std::optional<link::Bytes> Session::admin_key(std::uint32_t node) const {
    std::lock_guard lock(keys_mutex_);
    auto it = admin_keys_.find(node);
    if (it == admin_keys_.end()) return std::nullopt;
    return it->second.passkey;
}

// Sends an admin message to the own radio or, given a destination, to another node, fetching a
// session key first where one is needed. Success with an empty value means the command was queued
// (own radio) or acknowledged (other node) and no reply was asked for.
asio::awaitable<Result<std::optional<meshtastic::AdminMessage>>> Session::admin_request(
    std::optional<std::uint32_t> destination, meshtastic::AdminMessage::PayloadVariant payload, bool want_response) {
    using Answer = Result<std::optional<meshtastic::AdminMessage>>;
    const auto own = co_await my_node_num();
    if (!own) co_return fail("The radio hasn't finished connecting yet");
    const std::uint32_t target = destination.value_or(*own);
    const bool remote = target != *own;

    meshtastic::AdminMessage message;
    message.payload_variant = std::move(payload);
    // Config requests go out without a key because the key itself is fetched with one.
    if (remote && !message.payload_variant.get_config_request()) {
        auto key = fresh_admin_key(target);
        if (!key) {
            meshtastic::AdminMessage::PayloadVariant ask;
            ask.set_get_config_request(meshtastic::AdminMessage_ConfigType::SESSIONKEY_CONFIG);
            // This inner call carries a config request, so it skips the key branch and the
            // recursion stops after one level.
            auto answer = co_await admin_request(target, std::move(ask), true);
            if (!answer) co_return fail(answer.error());
            if (!*answer || (*answer)->session_passkey.empty())
                co_return fail(fmt::format("{} didn't hand out an admin session key", radio::node_id_text(target)));
            key = (*answer)->session_passkey;
            store_admin_key(target, *key);
        }
        message.session_passkey = std::move(*key);
    }

    const auto hop = co_await hop_limit();
    MeshPacket packet = radio::admin_packet(target, new_packet_id(), message, want_response);
    if (remote) {
        packet.hop_limit = hop;
        packet.hop_start = hop;
        packet.want_ack = true;
        packet.pki_encrypted = true;
    }

    // Commands to another node are always waited for, since the acknowledgement is the only sign
    // that they arrived. For the own radio, queueing is enough unless a reply is wanted.
    const bool awaited = want_response || remote;
    if (!awaited) {
        if (auto sent = queue_to_radio(encode_packet(packet)); !sent) co_return fail(sent.error());
        co_return Answer(std::nullopt);
    }

    const auto timeout = remote ? options_.remote_admin_timeout : options_.local_admin_timeout;
    bool delivered = !remote;
    Answer outcome = remote ? Answer(fail(fmt::format(
                                  "No answer from {} within {}s. It may be out of range, asleep, or not have your "
                                  "radio's key in its admin keys.",
                                  radio::node_id_text(target), whole_seconds(timeout))))
                            : Answer(fail("The radio didn't answer"));
    // Two kinds of packet matter: an admin reply from the target, and a Routing payload with a
    // code. Which of them ends the wait depends on want_response.
    auto end = co_await send_and_wait(packet, timeout, [&](MeshPacket& answer) {
        const auto* d = answer.payload_variant.decoded();
        if (!d) return false;
        if (d->portnum == meshtastic::PortNum::ADMIN_APP) {
            // An admin answer counts only from the node that was asked, and its key is kept under
            // that node, whatever else a packet may claim.
            if (answer.from != target) return false;
            auto reply = meshtastic::admin_message_decode(d->payload);
            // A reply that can't be decoded ends the wait with the decoding error instead of
            // running into the timeout.
            if (!reply) {
                outcome = fail(reply.error().text());
                return true;
            }
            // Any reply that carries a key renews the stored one, so an exchange in progress
            // rarely has to ask for it separately.
            if (!reply->session_passkey.empty()) store_admin_key(target, reply->session_passkey);
            if (want_response) {
                outcome = Answer(std::move(*reply));
                return true;
            }
            if (delivered) {
                outcome = Answer(std::nullopt);
                return true;
            }
            return false;
        }
        if (d->portnum == meshtastic::PortNum::ROUTING_APP) {
            auto code = routing_error_of(*d);
            if (!code) return false;
            if (radio::is_routing_failure(*code)) {
                // The node no longer takes the key it handed out; the next request fetches a new one.
                if (*code == meshtastic::Routing_Error::ADMIN_BAD_SESSION_KEY && remote) drop_admin_key(target);
                outcome = fail(radio::routing_error_text(*code));
                return true;
            }
            // When a reply is wanted, the acknowledgement alone doesn't finish the request: the
            // wait goes on under the same deadline.
            delivered = true;
            if (!want_response) {
                outcome = Answer(std::nullopt);
                return true;
            }
        }
        return false;
    });
    if (!end) co_return fail(end.error());
    if (*end == WaitEnd::closed) outcome = fail("The connection closed while waiting for a reply");
    co_return outcome;
}

// All settings go in under one lock, so a snapshot shows either none or all of them.
asio::awaitable<void> Session::adopt_settings(std::vector<meshtastic::AdminMessage::PayloadVariant> settings) {
    auto guard = co_await state_mutex_.lock();
    for (const auto& setting : settings) radio::apply_committed_setting(state_, setting);
}

// Falls back to 3 when no LoRa section has arrived yet or its limit is 0. It takes the state lock
// itself, as do my_node_num() and snapshot(), so a caller already holding that lock would wait for
// itself.
asio::awaitable<std::uint32_t> Session::hop_limit() {
    auto guard = co_await state_mutex_.lock();
    for (const auto& section : state_.config) {
        if (const auto* lora = section.payload_variant.lora()) co_return lora->hop_limit != 0 ? lora->hop_limit : 3;
    }
    co_return 3;
}

// Has no value until the radio has reported its own info; admin_request() then refuses to send.
asio::awaitable<std::optional<std::uint32_t>> Session::my_node_num() {
    auto guard = co_await state_mutex_.lock();
    std::optional<std::uint32_t> num;
    if (state_.my_info) num = state_.my_info->my_node_num;
    co_return num;
}

// Returns a copy, so the caller can read it at leisure without holding up the session task.
asio::awaitable<radio::RadioState> Session::snapshot() {
    auto guard = co_await state_mutex_.lock();
    co_return state_;
}

// Asks for the canned messages and the ringtone, one after the other, skipping those whose module
// is marked as excluded. A request that fails leaves its field unset and is not reported, and the
// next one is still tried. Without metadata nothing counts as excluded and both are asked for.
asio::awaitable<Extras> Session::read_extras(std::optional<std::uint32_t> destination) {
    std::uint32_t excluded = 0;
    {
        // Released before the requests below, because admin_request() takes the same lock through
        // my_node_num() and would never get it.
        auto guard = co_await state_mutex_.lock();
        if (state_.metadata) excluded = state_.metadata->excluded_modules;
    }
    Extras extras;
    if (!(excluded & meshtastic::ExcludedModules::CANNEDMSG_CONFIG)) {
        meshtastic::AdminMessage::PayloadVariant ask;
        ask.set_get_canned_message_module_messages_request(true);
        auto answer = co_await admin_request(destination, std::move(ask), true);
        if (answer && *answer) {
            if (const auto* text = (*answer)->payload_variant.get_canned_message_module_messages_response())
                extras.canned = *text;
        }
    }
    if (!(excluded & meshtastic::ExcludedModules::EXTNOTIF_CONFIG)) {
        meshtastic::AdminMessage::PayloadVariant ask;
        ask.set_get_ringtone_request(true);
        auto answer = co_await admin_request(destination, std::move(ask), true);
        if (answer && *answer) {
            if (const auto* text = (*answer)->payload_variant.get_ringtone_response()) extras.ringtone = *text;
        }
    }
    co_return extras;
}

}  // namespace zorvi::session
