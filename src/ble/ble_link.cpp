/*
 * Opens a Bluetooth connection to a radio and runs it as three coroutines on the shared scheduler.
 * The writer sends queued payloads, the notification task turns notifications into log lines or
 * wake-ups, and the reader fetches frames whenever it is woken or its wait runs out. They work
 * together through queues and a stop flag: the writer and the notification task each hold a sender
 * of the wake queue, and all of them report into the link's incoming queue. Opening goes through
 * finding, connecting, discovering and subscribing in that order, since each step needs the one
 * before it.
 */
#include "ble/ble_link.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include <fmt/format.h>

#include <optional>

#include "meshtastic/from_radio.codec.hpp"
#include "runtime/runtime.hpp"

namespace zorvi::ble {
namespace {

using namespace asio::experimental::awaitable_operators;
using link::Closed;
using link::LinkEvent;
using link::Receiver;
using link::Sender;
// Hands a timer's error code back as a value, so that a cancelled wait doesn't throw.
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// One wake-up of the reader.
struct Wake {};

constexpr const char* pin_hint_connect =
    "Bluetooth connection failed: {}. If the radio shows a PIN, pair it in your system's Bluetooth settings first "
    "(the default PIN is 640279).";
constexpr const char* pin_hint_subscribe = "Couldn't subscribe to the radio ({}). It may need pairing: the default PIN is 640279.";

std::optional<Peripheral> with_id(const std::vector<Peripheral>& known, const std::string& id) {
    for (const auto& p : known)
        if (p.id() == id) return p;
    return std::nullopt;
}

// Looks among the known peripherals first, so a radio the adapter already lists costs no scan.
// Otherwise each pass waits and then lists again: with 16 passes of 500 ms the search gives up
// after about 8 seconds, plus the time of the listings.
asio::awaitable<Result<Peripheral>> find(const Adapter& adapter, const std::string& id,
                                         std::chrono::milliseconds pass) {
    auto known = co_await adapter.peripherals();
    if (!known) co_return fail(known.error());
    if (auto p = with_id(*known, id)) co_return *p;
    if (auto started = co_await adapter.start_scan(); !started) co_return fail(started.error());
    for (int i = 0; i < scan_passes; ++i) {
        co_await runtime::sleep_for(pass);
        known = co_await adapter.peripherals();
        if (!known) co_return fail(known.error());
        if (auto p = with_id(*known, id)) {
            (void)co_await adapter.stop_scan();
            co_return *p;
        }
    }
    (void)co_await adapter.stop_scan();
    co_return fail("That radio isn't in Bluetooth range any more");
}

// Ends quietly when the outgoing queue closes, and with a Closed event when a write fails. Either
// way its wake sender goes with it, which is one half of what lets the reader end.
asio::awaitable<void> ble_writer_task(Peripheral peripheral, Characteristic to_radio, Receiver<link::Bytes> outgoing,
                                      Sender<LinkEvent> incoming, Sender<Wake> wake) {
    while (auto payload = co_await outgoing.async_receive()) {
        auto written = co_await peripheral.write(to_radio, std::move(*payload));
        if (!written) {
            incoming.send(Closed{fmt::format("Bluetooth write failed: {}", written.error().message())});
            co_return;
        }
        // A write may have made the radio queue an answer, so the reader looks at once instead of
        // waiting for a notification or its fallback.
        wake.send(Wake{});
    }
}

// Index 0 of the wait's result is a wake-up or, when empty, a closed queue; the other index means
// that `fallback` ran out, which leads to a read as well, so a lost notification only delays
// frames.
asio::awaitable<void> ble_reader_task(Peripheral peripheral, Characteristic from_radio, Receiver<Wake> wake,
                                      std::shared_ptr<std::atomic<bool>> stop, Sender<LinkEvent> incoming,
                                      std::chrono::milliseconds fallback) {
    for (;;) {
        auto woke = co_await wake.async_receive_for(fallback);
        if (woke.index() == 0 && !std::get<0>(woke)) co_return;  // both producers are gone
        // Looked at once per wake-up or timeout: with the default fallback a stop is noticed
        // within 2 seconds when the reader is idle, but not while the loop below is still
        // draining.
        if (stop->load()) {
            (void)co_await peripheral.disconnect();
            incoming.send(Closed{});
            co_return;
        }
        // One wake-up may stand for several frames, so reading goes on until the radio answers
        // with an empty value.
        for (;;) {
            auto value = co_await peripheral.read(from_radio);
            if (!value) {
                incoming.send(Closed{fmt::format("Bluetooth connection lost: {}", value.error().message())});
                co_return;
            }
            if (value->empty()) break;
            incoming.send(link::Frame{std::move(*value)});
        }
    }
}

// Runs until the peripheral's stream ends. A log record that can't be decoded is skipped without
// ending the task.
asio::awaitable<void> ble_link_task(Receiver<Notification> stream, Sender<Wake> wake, Sender<LinkEvent> incoming) {
    while (auto item = co_await stream.async_receive()) {
        if (item->uuid == log_radio_uuid) {
            auto record = meshtastic::log_record_decode(item->value);
            if (!record) continue;
            incoming.send(link::Line{record->source + " | " + record->message});
        } else if (item->uuid == from_num_uuid) {
            // The notified value isn't used: it only says that there is something to read.
            wake.send(Wake{});
        }
    }
}

// Compares exactly, which works because discover_services lower-cases the UUIDs and the constants
// are lower case. The result points into `all` and is valid only as long as that vector.
const Characteristic* by_uuid(const std::vector<Characteristic>& all, const char* uuid) {
    for (const auto& c : all)
        if (c.uuid == uuid) return &c;
    return nullptr;
}

// Steps after the connection is up: discovery, subscriptions, the tasks.
asio::awaitable<Result<link::Link>> start_link(const Peripheral& peripheral, const BleLinkOptions& options) {
    auto characteristics = co_await peripheral.discover_services();
    if (!characteristics) co_return fail(characteristics.error());
    const auto* to_radio = by_uuid(*characteristics, to_radio_uuid);
    const auto* from_radio = by_uuid(*characteristics, from_radio_uuid);
    const auto* from_num = by_uuid(*characteristics, from_num_uuid);
    if (!to_radio || !from_radio || !from_num)
        co_return fail("This Bluetooth device doesn't offer the Meshtastic service");
    const auto* log_radio = by_uuid(*characteristics, log_radio_uuid);

    if (auto subscribed = co_await peripheral.subscribe(*from_num); !subscribed)
        co_return fail(fmt::format(pin_hint_subscribe, subscribed.error().message()));
    // Log lines are an extra: a radio without this characteristic, or one that refuses the
    // subscription, still gets a link.
    if (log_radio && log_radio->notify) (void)co_await peripheral.subscribe(*log_radio);

    auto [link, ends] = link::make_link();
    auto [wake_tx, wake_rx] = link::make_queue<Wake>();
    auto& ex = runtime::scheduler();
    // The tasks take the peripheral and characteristics by value, since the vector that `to_radio`
    // points into is gone once this coroutine returns.
    asio::co_spawn(ex, ble_writer_task(peripheral, *to_radio, std::move(ends.outgoing), ends.incoming, wake_tx),
                   runtime::log_failure(log_target, "Bluetooth link writer"));
    asio::co_spawn(ex,
                   ble_reader_task(peripheral, *from_radio, std::move(wake_rx), ends.stop, ends.incoming,
                                   options.reader_fallback),
                   runtime::log_failure(log_target, "Bluetooth link reader"));
    auto stream = peripheral.notifications();
    // Returning drops the link and the open's ends: the writer then ends, and the reader with it.
    if (!stream) co_return fail(stream.error());
    // The last senders are moved, not copied: a copy left here would keep the queues open longer
    // than the tasks that feed them.
    asio::co_spawn(ex, ble_link_task(std::move(*stream), std::move(wake_tx), std::move(ends.incoming)),
                   runtime::log_failure(log_target, "Bluetooth notifications"));
    co_return std::move(link);
}

// Not a conditional inside the co_await: GCC 12 destroys that temporary twice.
asio::awaitable<Result<std::shared_ptr<const Adapter>>> adapter_for(const BleLinkOptions& options) {
    if (options.adapters) co_return co_await options.adapters->get();
    co_return co_await bluetooth_adapter();
}

}  // namespace

asio::awaitable<Result<link::Link>> open_ble_link(std::string id, BleLinkOptions options) {
    auto adapter = co_await adapter_for(options);
    if (!adapter) co_return fail(adapter.error());
    auto found = co_await find(**adapter, id, options.scan_pass);
    if (!found) co_return fail(found.error());
    const Peripheral peripheral = std::move(*found);

    auto connected = co_await peripheral.is_connected();
    // A failed query counts as not connected, so Connect is tried and gives the error worth
    // showing.
    const bool was_connected = connected && *connected;
    if (!was_connected) {
        asio::steady_timer limit(co_await asio::this_coro::executor, options.connect_limit);
        // Whichever finishes first cancels the other. A failed Connect also finishes as a value,
        // so index 0 covers both success and failure and is examined below.
        auto outcome = co_await (peripheral.connect() || limit.async_wait(use_tuple));
        if (outcome.index() == 1) {
            // A connection that comes up after all would hold the radio for nobody.
            (void)co_await peripheral.disconnect();
            co_return fail("Timed out connecting over Bluetooth");
        }
        if (auto& done = std::get<0>(outcome); !done)
            co_return fail(fmt::format(pin_hint_connect, done.error().message()));
    }

    auto opened = co_await start_link(peripheral, options);
    if (!opened && !was_connected) (void)co_await peripheral.disconnect();
    co_return opened;
}

}  // namespace zorvi::ble
