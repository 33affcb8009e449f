/*
 * Runs the Bluetooth link against a fake BlueZ on a system bus, with a simulated radio behind it,
 * and judges it by the events it delivers, its error sentences and the calls the fake has counted.
 * A Rig joins radio, fake and adapter slot; Supervised puts a session supervisor on top and
 * records what its hooks are told. Coroutines run on the runtime's scheduler while the test thread
 * blocks or polls with a limit. A link ends at a pass of its reader, so the tests choose the
 * reader's fallback time to suit what they count or wait for.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <future>

#include "ble/adapter.hpp"
#include "ble/ble_link.hpp"
#include "fake_bluez.hpp"
#include "system_bus.hpp"
#include "meshtastic/codec.hpp"
#include "radio/open_link.hpp"
#include "runtime/runtime.hpp"
#include "session/supervisor.hpp"
#include "simulated_radio.hpp"
#include "support/eventually.hpp"
#include "support/needs.hpp"
#include "support/scoped_env.hpp"

namespace zorvi::ble::test {
namespace {

using namespace std::chrono_literals;
using sim::FakeBluez;
using sim::FakeBluezSetup;
using test_support::eventually;

// Blocks until the coroutine has finished on the runtime's scheduler, and rethrows what it threw.
// Meant for the test thread: a scheduler thread blocked here could be the one the coroutine needs.
template <class T>
T run(asio::awaitable<T> a) {
    return asio::co_spawn(runtime::scheduler(), std::move(a), asio::use_future).get();
}

// A simulated radio behind the fake BlueZ, and an adapter slot of the test's own.
struct Rig {
    // Declared before the fake, which is built on its simulator: members are destroyed in reverse
    // order, so the radio outlives the fake.
    sim::SimulatedRadio radio;
    std::unique_ptr<FakeBluez> fake;
    AdapterSlot slot;

    explicit Rig(FakeBluezSetup setup = {}, sim::RadioModel model = sim::RadioModel::standard()) : radio(std::move(model)) {
        // A device of its own, so that the tasks of an earlier test's link never reach this one.
        static std::atomic<unsigned> rigs{0};
        const unsigned n = rigs++;
        // The count fills the last two bytes: rig 300 gives 300 / 256 = 1 and 300 % 256 = 44, so
        // the address ends in 01:2C. Addresses repeat after 65536 rigs.
        setup.address = fmt::format("C0:FF:EE:00:{:02X}:{:02X}", (n / 256) % 256, n % 256);
        fake = std::make_unique<FakeBluez>(sim::system_bus->address(), radio.simulator(), std::move(setup));
        // A constructor can't use ASSERT, which returns from its function, so a test goes on after
        // a failure here.
        EXPECT_EQ(fake->problem(), "");
    }

    // The options point to this rig's slot, so they must not be used once the rig is gone. The
    // fallback is the longest the reader waits without a notification: 1h where reads are counted,
    // a fraction of a second where a stop has to be noticed soon.
    BleLinkOptions options(std::chrono::milliseconds fallback = 100ms) {
        return {.scan_pass = 10ms, .connect_limit = 500ms, .reader_fallback = fallback, .adapters = &slot};
    }
    Result<link::Link> open(std::chrono::milliseconds fallback = 100ms) {
        return run(open_ble_link(fake->device_id(), options(fallback)));
    }
};

// Success gives an empty string, so a check for a certain text also fails when the expected error
// didn't happen.
std::string adapter_error(AdapterSlot& slot) {
    auto got = run(slot.get());
    return got ? "" : got.error().message();
}

TEST(BluetoothAdapter, EachCauseHasItsSentenceAndTheNextCallSucceedsOnceItIsGone) {
    NEEDS_SYSTEM_BUS();
    // One slot goes through all the causes, which shows that a failure isn't remembered.
    AdapterSlot slot;
    {
        test_support::ScopedEnv env;
        env.set("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/zorvi-bus");
        const auto text = adapter_error(slot);
        EXPECT_TRUE(text.starts_with("Couldn't reach the computer's Bluetooth service. Is Bluetooth switched on? ("))
            << text;
        EXPECT_TRUE(text.ends_with("No such file or directory)")) << text;
    }
    sim::Simulator unused;
    {
        FakeBluez absent(sim::system_bus->address(), unused, {.running = false});
        const auto text = adapter_error(slot);
        // The bus's own text, not wrapped.
        EXPECT_TRUE(text.find("org.bluez") != std::string::npos) << text;
        EXPECT_FALSE(text.starts_with("Couldn't reach")) << text;
    }
    {
        FakeBluez none(sim::system_bus->address(), unused, {.adapters = {}});
        EXPECT_EQ(adapter_error(slot), "No Bluetooth adapter found on this computer");
    }
    // Three calls have failed by now and two opens are counted, so a call can fail without
    // counting as an open.
    EXPECT_EQ(slot.opens(), 2u);

    // The cause is gone: two adapters, and the one listed first is kept.
    Rig rig({.adapters = {"hci1", "hci0"}});
    auto adapter = run(rig.slot.get());
    ASSERT_TRUE(adapter) << adapter.error().message();
    EXPECT_EQ((*adapter)->path(), "/org/bluez/hci1");
    // This is the slot that failed three times above; the rig's own slot, used before, was a fresh
    // one.
    auto same = run(slot.get());
    ASSERT_TRUE(same) << same.error().message();
    EXPECT_EQ((*same)->path(), "/org/bluez/hci1");
    // Compares pointers: a later call hands out the very adapter object the earlier one returned.
    EXPECT_EQ(run(slot.get())->get(), same->get());
    // The link finds the radio under that adapter.
    EXPECT_TRUE(rig.fake->device_id().starts_with("hci1/")) << rig.fake->device_id();
    EXPECT_TRUE(rig.open());
}

TEST(BluetoothAdapter, TwoFirstCallsAtOnceOpenTheCentralOnce) {
    NEEDS_SYSTEM_BUS();
    Rig rig;
    // Both calls are spawned before either is waited for, so the second can arrive while the first
    // is still opening. With run() the first would be finished before the second began.
    auto a = asio::co_spawn(runtime::scheduler(), rig.slot.get(), asio::use_future);
    auto b = asio::co_spawn(runtime::scheduler(), rig.slot.get(), asio::use_future);
    auto first = a.get();
    auto second = b.get();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->get(), second->get());
    EXPECT_EQ(rig.slot.opens(), 1u);
    EXPECT_EQ(rig.fake->calls().listings, 1u);
}

TEST(BleLink, Opening) {
    NEEDS_SYSTEM_BUS();
    using Appears = FakeBluezSetup::Appears;
    using Connect = FakeBluezSetup::Connect;
    const std::string pin_hint =
        "Bluetooth connection failed: le-connection-abort-by-local. If the radio shows a PIN, pair it in your "
        "system's Bluetooth settings first (the default PIN is 640279).";
    struct Row {
        const char* name;
        FakeBluezSetup setup;
        std::string error;  // empty: the link opens
        // Listings: the adapter's, the first look-up, the passes, the discovery.
        unsigned listings;
        unsigned scans;
        unsigned connects;
        unsigned disconnects;
        bool connected_after;
    };
    // Listings add up from the steps reached. Found after 3 passes: 1 for the adapter, 1 look-up,
    // 3 passes and 1 discovery make 6. Never in range: 1 + 1 + 16 passes make 18, with no
    // discovery. A refused connect stops at 2. A failed opening takes down just the connection it
    // asked for: without FromNum there is one Disconnect, but none when the device was connected
    // before, and it stays connected.
    const Row rows[] = {
        {"known device, no scan", {}, "", 3, 0, 1, 0, true},
        {"found after 3 passes", {.appears = Appears::after_listings, .listings = 3}, "", 6, 1, 1, 0, true},
        {"never in range", {.appears = Appears::never}, "That radio isn't in Bluetooth range any more", 18, 1, 0, 0,
         false},
        {"already connected", {.connected = true}, "", 3, 0, 0, 0, true},
        {"connect refused", {.connect = Connect::fail}, pin_hint, 2, 0, 1, 0, false},
        {"connect hangs", {.connect = Connect::hang}, "Timed out connecting over Bluetooth", 2, 0, 1, 1, false},
        {"no FromNum", {.from_num = false}, "This Bluetooth device doesn't offer the Meshtastic service", 3, 0, 1, 1,
         false},
        {"no FromNum, connected before", {.connected = true, .from_num = false},
         "This Bluetooth device doesn't offer the Meshtastic service", 3, 0, 0, 0, true},
        {"subscription refused",
         {.start_notify_error = sim::BusError{"org.bluez.Error.NotPermitted", "Notify not permitted"}},
         "Couldn't subscribe to the radio (Permission denied). It may need pairing: the default PIN is 640279.", 3, 0,
         1, 1, false},
        {"subscription refused, connected before",
         {.connected = true, .start_notify_error = sim::BusError{"org.bluez.Error.NotAuthorized", "Not paired"}},
         "Couldn't subscribe to the radio (Permission denied). It may need pairing: the default PIN is 640279.", 3, 0,
         0, 0, true},
        {"no LogRadio", {.log_radio = FakeBluezSetup::LogRadio::missing}, "", 3, 0, 1, 0, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Rig rig(row.setup);
        auto link = rig.open();
        if (row.error.empty()) {
            EXPECT_TRUE(link) << link.error().message();
        } else {
            ASSERT_FALSE(link);
            EXPECT_EQ(link.error().message(), row.error);
        }
        // Taken before the link is stopped below, which adds a Disconnect of its own to the count.
        const auto calls = rig.fake->calls();
        EXPECT_EQ(calls.listings, row.listings);
        EXPECT_EQ(calls.start_discovery, row.scans);
        // A scan that was started must also be stopped, even when the radio never turned up.
        EXPECT_EQ(calls.stop_discovery, row.scans);
        EXPECT_EQ(calls.connect, row.connects);
        EXPECT_EQ(calls.disconnect, row.disconnects);
        EXPECT_EQ(rig.fake->connected(), row.connected_after);
        if (link) {
            // Dropped, the link disconnects at its reader's next pass: before the next row's fake,
            // which serves the same device path, comes up.
            link->stop->store(true);
            EXPECT_TRUE(rig.fake->wait_for([&](const auto& c) { return c.disconnect == row.disconnects + 1; }, 10s));
        }
    }
}

meshtastic::ToRadio want_config(std::uint32_t nonce) {
    meshtastic::ToRadio t;
    t.payload_variant.set_want_config_id(nonce);
    return t;
}

// The next Frame or Line, skipping nothing; none within the limit.
std::optional<link::LinkEvent> next_event(link::Link& link, std::chrono::milliseconds limit = 10s) {
    // The lambda captures by reference, and its coroutine reaches those captures through the
    // lambda object. Both last long enough because run() blocks within this same expression;
    // spawning the coroutine and returning would leave them dangling.
    return run([&]() -> asio::awaitable<std::optional<link::LinkEvent>> {
        auto got = co_await link.incoming.async_receive_for(limit);
        // Index 0 holds an event, which may also be a Closed; any other outcome of the wait
        // becomes nullopt.
        if (got.index() == 0) co_return std::get<0>(got);
        co_return std::nullopt;
    }());
}

TEST(BleLink, EveryNotificationGivesOneReaderPass) {
    NEEDS_SYSTEM_BUS();
    Rig rig;
    // A fallback no test reaches: every read here comes from a notification.
    auto link = rig.open(1h);
    ASSERT_TRUE(link) << link.error().message();
    // Opening reads nothing by itself, so the counts below start from zero.
    EXPECT_EQ(rig.fake->calls().reads, 0u);
    for (int i = 0; i < 5; ++i) rig.fake->notify_from_num();
    // Waiting for these five passes keeps the message out of them. Injected earlier, it could be
    // picked up by one of them, and the totals would differ.
    ASSERT_TRUE(rig.fake->wait_for([](const auto& c) { return c.reads >= 5; }, 10s));
    // The radio hears a message: one more notification, a read that finds it and one that ends the drain.
    rig.radio.inject_text(0x10000001, sim::broadcast_num, 0, "over the air");
    auto event = next_event(*link);
    ASSERT_TRUE(event);
    auto* frame = std::get_if<link::Frame>(&*event);
    ASSERT_TRUE(frame);
    auto message = sim::parse_from_radio(frame->bytes);
    ASSERT_TRUE(message && message->has_packet());
    EXPECT_EQ(message->packet().decoded().payload(), "over the air");
    ASSERT_TRUE(rig.fake->wait_for([](const auto& c) { return c.reads >= 7; }, 10s));
    // Five passes found nothing, at one read each. The message's pass took two, one with the frame
    // and one empty: 5 + 2 = 7 reads, of which 5 + 1 = 6 were empty.
    EXPECT_EQ(rig.fake->calls().reads, 7u);
    EXPECT_EQ(rig.fake->calls().empty_reads, 6u);
}

TEST(BleLink, LogRadioRecordsBecomeLines) {
    NEEDS_SYSTEM_BUS();
    auto record = [](const std::string& source, const std::string& text) {
        ::meshtastic::LogRecord r;
        r.set_source(source);
        r.set_message(text);
        r.set_level(::meshtastic::LogRecord::INFO);
        const auto s = r.SerializeAsString();
        return sim::Bytes(s.begin(), s.end());
    };
    {
        Rig rig;
        auto link = rig.open(1h);
        ASSERT_TRUE(link) << link.error().message();
        // Sent first, so that a line made from it would come out ahead of the two expected ones.
        rig.fake->notify_log(sim::undecodable_payload());  // dropped
        rig.fake->notify_log(record("RadioIf", "  starting TX  "));
        rig.fake->notify_log(record("", "no source"));
        auto first = next_event(*link);
        ASSERT_TRUE(first);
        // The text keeps its leading and trailing blanks, and an empty source still leaves the
        // separator, as the next line shows.
        EXPECT_EQ(*first, link::LinkEvent(link::Line{"RadioIf |   starting TX  "}));
        auto second = next_event(*link);
        ASSERT_TRUE(second);
        EXPECT_EQ(*second, link::LinkEvent(link::Line{" | no source"}));
    }
    {
        SCOPED_TRACE("LogRadio without notify");
        Rig rig({.log_radio = FakeBluezSetup::LogRadio::no_notify});
        auto link = rig.open(1h);
        ASSERT_TRUE(link) << link.error().message();
        EXPECT_EQ(rig.fake->calls().start_notify, 1u);  // FromNum alone
        rig.fake->notify_log(record("RadioIf", "unheard"));
        // Sent after the log record, so a line from that record would be first in the queue.
        // Getting a Frame first proves the record went unheard without having to wait for a
        // silence.
        rig.radio.inject_text(0x10000001, sim::broadcast_num, 0, "marker");
        auto event = next_event(*link);
        ASSERT_TRUE(event);
        EXPECT_TRUE(std::holds_alternative<link::Frame>(*event));
    }
}

TEST(BleLink, StopDisconnectsAtTheNextPass) {
    NEEDS_SYSTEM_BUS();
    Rig rig;
    // No notification comes in this test, so the fallback is what brings about the pass that sees
    // the stop flag.
    auto link = rig.open(200ms);
    ASSERT_TRUE(link) << link.error().message();
    link->stop->store(true);
    ASSERT_TRUE(rig.fake->wait_for([](const auto& c) { return c.disconnect == 1; }, 10s));
    EXPECT_FALSE(rig.fake->connected());
    auto event = next_event(*link);
    ASSERT_TRUE(event);
    // A requested stop closes without a reason; a link lost to an error carries its sentence in
    // Closed.
    EXPECT_EQ(*event, link::LinkEvent(link::Closed{}));
}

// A whole session over the fake: the handshake, a direct message and its acknowledgement, a
// message from the mesh.
// What the hooks were told; shared with them, since a supervisor may outlive the test's scope.
struct Told {
    // Guards both vectors, which the hooks fill from the session's side while the test thread
    // reads them.
    std::mutex mutex;
    std::vector<radio::SessionEvent> events;
    std::vector<std::pair<radio::Phase, std::optional<std::string>>> statuses;
};

struct Supervised {
    // First member, so it is destroyed last, after the radio and the record of events are let go.
    Rig rig;
    std::shared_ptr<radio::Radio> radio = std::make_shared<radio::Radio>(radio::RadioOptions{1ms});
    std::shared_ptr<Told> told = std::make_shared<Told>();

    explicit Supervised(std::chrono::milliseconds fallback, sim::RadioModel model = sim::RadioModel::standard())
        : rig({}, std::move(model)), fallback_(fallback) {}

    session::ConnectHooks hooks() {
        session::ConnectHooks h;
        radio::OpenLinkOptions options;
        options.ble = rig.options(fallback_);
        // The copied options still point to the rig's slot, so the supervisor must have stopped
        // opening links before the rig goes. The destructor waits for that.
        h.open = [options](radio::Target target) { return radio::open_link(std::move(target), options); };
        // Captures the shared pointer and not this, so a late call still finds its record after
        // the test's object is gone.
        h.status = [told = told](radio::Phase p, const radio::Target&, const std::optional<std::string>& d) {
            std::lock_guard lock(told->mutex);
            told->statuses.emplace_back(p, d);
        };
        h.start.make_sink = [told = told](link::Sender<meshtastic::FromRadio>) {
            return [told](const radio::SessionEvent& e) {
                std::lock_guard lock(told->mutex);
                told->events.push_back(e);
            };
        };
        h.retry_every = 20ms;
        h.give_up_after = 20s;
        return h;
    }

    Status connect() {
        return run(session::connect_radio(radio, radio::BleTarget{rig.fake->device_id(), "Meshtastic_2c3d"}, hooks()));
    }

    std::size_t statuses() const {
        std::lock_guard lock(told->mutex);
        return told->statuses.size();
    }

    // Counts from the start and not the current state: 1 after the first handshake, 2 once a lost
    // link has been restored.
    std::size_t ready_count() const {
        std::lock_guard lock(told->mutex);
        std::size_t n = 0;
        for (const auto& e : told->events)
            if (auto* s = std::get_if<radio::session_event::Status>(&e); s && s->phase == radio::Phase::ready) ++n;
        return n;
    }

    // Searches all events so far, so a message that arrived before the call is found too. The
    // match runs with the mutex held and must not call a method here that locks it again.
    bool heard(const std::function<bool(const meshtastic::FromRadio&)>& match) const {
        std::lock_guard lock(told->mutex);
        for (const auto& e : told->events)
            if (auto* f = std::get_if<radio::session_event::FromRadio>(&e); f && match(f->message)) return true;
        return false;
    }

    // The link's tasks end, through the reader's Disconnect at its next pass, while the fake still
    // answers.
    ~Supervised() {
        run(session::disconnect_radio(radio));
        // The supervisor counts as finished once the radio has no target any more.
        eventually([&] { return !radio->target(); }, 5s);
        // With a fallback of 1h the reader's next pass could lie far beyond the 10s limit, so the
        // wait is left out.
        if (fallback_ < 1min) rig.fake->wait_for([](const auto& c) { return c.disconnect > 0; }, 10s);
    }

private:
    std::chrono::milliseconds fallback_;
};

TEST(BleLink, HandshakeAndChatGoThroughGatt) {
    NEEDS_SYSTEM_BUS();
    auto model = sim::RadioModel::standard();
    model.nodes = sim::make_nodes(100);
    // With this fallback a timed pass can't help: the handshake and both messages must get through
    // on notifications and the reads they set off, or the limits below run out.
    Supervised t(1h, model);
    ASSERT_TRUE(t.connect());
    ASSERT_TRUE(eventually([&] { return t.ready_count() == 1; }, 30s));
    auto snapshot = run(t.radio->snapshot());
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->nodes.size(), 101u);

    auto session = t.radio->session().value();
    meshtastic::MeshPacket p;
    p.to = 0x10000001;
    // The acknowledgement names this id in its request_id, which is how it is told from other
    // packets below.
    p.id = 0x1234;
    p.want_ack = true;
    p.payload_variant.set_decoded({.portnum = 1, .payload = {'h', 'i'}});
    meshtastic::ToRadio to;
    to.payload_variant.set_packet(p);
    ASSERT_TRUE(session->queue_to_radio(meshtastic::to_radio_encode(to)));
    // The acknowledgement from the destination.
    EXPECT_TRUE(eventually([&] {
        return t.heard([](const meshtastic::FromRadio& m) {
            // Both steps may give null, for a FromRadio that holds no packet and for a packet
            // without decoded data.
            const auto* packet = m.payload_variant.packet();
            const auto* data = packet ? packet->payload_variant.decoded() : nullptr;
            return data && data->request_id == 0x1234;
        });
    }, 10s));
    // Only FromNum wakes the reader for a message from the mesh.
    t.rig.radio.inject_text(0x10000002, t.rig.radio.model().node_num(), 0, "hello back");
    EXPECT_TRUE(eventually([&] {
        return t.heard([](const meshtastic::FromRadio& m) {
            const auto* packet = m.payload_variant.packet();
            const auto* data = packet ? packet->payload_variant.decoded() : nullptr;
            return data && data->payload == link::Bytes{'h', 'e', 'l', 'l', 'o', ' ', 'b', 'a', 'c', 'k'};
        });
    }, 10s));
}

TEST(BleLink, ReadAndWriteErrorsEndTheLinkAndTheSupervisorRestoresIt) {
    NEEDS_SYSTEM_BUS();
    struct Row {
        const char* name;
        bool writes;
        sim::BusError error;
        std::string reason;
    };
    const Row rows[] = {
        {"write", true, {"org.bluez.Error.NotConnected", "Not Connected"}, "Bluetooth write failed: Not connected"},
        {"read", false, {"org.bluez.Error.Failed", "Operation failed with ATT error: 0x0e"},
         "Bluetooth connection lost: Operation failed with ATT error: 0x0e"},
    };
    // An error shows when the link next uses the bus: a failing write needs a frame to send, a
    // failing read needs a notification to start a pass. The ASSERT inside leaves this lambda
    // alone, not the test.
    auto provoke = [](Rig& rig, const Row& row, const link::Outgoing& out) {
        if (row.writes) {
            rig.fake->fail_writes(row.error);
            ASSERT_TRUE(out.send(meshtastic::to_radio_encode(want_config(7))));
        } else {
            rig.fake->fail_reads(row.error);
            rig.fake->notify_from_num();
        }
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        {
            // First the bare link, where the reason can be read from its Closed event; then the
            // same error under a supervisor, which has to connect again.
            Rig rig;
            auto link = rig.open(1h);
            ASSERT_TRUE(link) << link.error().message();
            provoke(rig, row, link->outgoing);
            auto event = next_event(*link);
            ASSERT_TRUE(event);
            EXPECT_EQ(*event, link::LinkEvent(link::Closed{row.reason}));
        }
        Supervised t(200ms);
        ASSERT_TRUE(t.connect());
        ASSERT_TRUE(eventually([&] { return t.ready_count() == 1; }, 30s));
        provoke(t.rig, row, t.radio->session().value()->frames());
        // Waits for the loss to show before the errors are lifted, so that the recovery is one the
        // supervisor really had to make.
        ASSERT_TRUE(eventually([&] { return t.statuses() >= 2; }, 20s));
        {
            std::lock_guard lock(t.told->mutex);
            EXPECT_EQ(t.told->statuses[1].first, radio::Phase::connecting);
        }
        // The fake's errors are lifted with nullopt; until then a reopened link can run into them
        // again.
        t.rig.fake->fail_writes(std::nullopt);
        t.rig.fake->fail_reads(std::nullopt);
        ASSERT_TRUE(eventually([&] { return t.ready_count() == 2; }, 30s));
        // A minimum and not an exact count, since an attempt made while the error was still set
        // may have begun a handshake too.
        EXPECT_GE(t.rig.radio.handshakes().size(), 2u);
    }
}

}  // namespace
}  // namespace zorvi::ble::test
