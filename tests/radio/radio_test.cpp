/*
 * Exercises the holder of the current radio connection, then the opening of links to real
 * endpoints. A Radio is given a connection made of a target, a session and a closing flag. Closing
 * it queues a disconnect and shuts the session down, but the connection stays until it is cleared
 * by its target. The current session is published separately, to followers that wake on a change.
 * Fake sessions count shutdowns and write to a queue the test can read, while link tests talk to a
 * simulator over TCP and a pseudo-terminal.
 */
#include "radio/radio.hpp"
#include "support/fake_session.hpp"
#include "support/scoped_env.hpp"

#include <gtest/gtest.h>

#include <future>

#include "link/link.hpp"
#include "link/stream_decoder.hpp"
#include "meshtastic/codec.hpp"
#include "radio/open_link.hpp"
#include "runtime/runtime.hpp"
#include "simulator.hpp"
#include "support/eventually.hpp"

using zorvi::test_support::hang_limit;

using namespace zorvi;
using namespace zorvi::radio;
using namespace std::chrono_literals;

namespace {

using FakeSession = zorvi::test_support::FakeSession;

// Starts the coroutine on the shared scheduler and blocks the test thread until it finishes. An
// exception from the coroutine is thrown again here, so a plain run(...) also checks that nothing
// was thrown.
template <class T>
T run(asio::awaitable<T> a) {
    return asio::co_spawn(runtime::scheduler(), std::move(a), asio::use_future).get();
}

TEST(Radio, WithoutAConnection) {
    Radio radio(RadioOptions{5ms});
    auto s = radio.session();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "No radio connected");
    EXPECT_EQ(radio.target(), std::nullopt);
    EXPECT_EQ(radio.serial_port(), std::nullopt);
    run(radio.close());  // not an error: only the settle wait
}

TEST(Radio, CloseMarksTheConnectionQueuesADisconnectAndShutsTheSessionDownOnce) {
    Radio radio(RadioOptions{5ms});
    auto [out_tx, out_rx] = link::make_queue<link::Bytes>();
    auto session = std::make_shared<FakeSession>(link::Outgoing(out_tx));
    // Drops the test's own sending handle, leaving the one given to the session.
    out_tx.reset();
    auto closing = std::make_shared<std::atomic<bool>>(false);
    Target target = SerialTarget{"/dev/ttyACM0"};
    radio.set_connection(Connection{target, session, closing});
    EXPECT_EQ(radio.serial_port(), "/dev/ttyACM0");
    EXPECT_EQ(radio.session().value(), session);

    // Closed twice in a row to show which effects repeat and which happen once.
    run(radio.close());
    run(radio.close());
    EXPECT_TRUE(closing->load());
    EXPECT_EQ(session->shutdowns(), 1);
    // try_receive doesn't wait, which is enough because both closes have finished by now.
    auto queued = out_rx.try_receive();
    ASSERT_TRUE(queued);
    auto read = sim::parse_to_radio(*queued);  // libprotobuf's reading, not our codec's
    ASSERT_TRUE(read);
    EXPECT_EQ(read->payload_variant_case(), ::meshtastic::ToRadio::kDisconnect);
    EXPECT_TRUE(read->disconnect());
    // Each close asks the radio again; only the shutdown happens once.
    EXPECT_EQ(out_rx.try_receive(), queued);
    EXPECT_EQ(out_rx.try_receive(), std::nullopt);
    // The connection stays until whoever watches the session clears it.
    EXPECT_EQ(radio.target(), target);
    // Clearing needs the matching target: ttyACM1 is refused and leaves the ttyACM0 connection in
    // place, so a late clear for another port can't remove it.
    EXPECT_FALSE(radio.clear_connection(Target{SerialTarget{"/dev/ttyACM1"}}));
    EXPECT_TRUE(radio.clear_connection(target));
    EXPECT_EQ(radio.target(), std::nullopt);
}

TEST(Radio, CloseAfterTheLinkEndedLosesTheDisconnectQuietly) {
    Radio radio(RadioOptions{5ms});
    auto [out_tx, out_rx] = link::make_queue<link::Bytes>();
    // With the receiving end gone the disconnect can't be delivered. Closing must ignore that and
    // still shut the session down.
    out_rx.reset();
    auto session = std::make_shared<FakeSession>(link::Outgoing(out_tx));
    radio.set_connection(Connection{TcpTarget{"h", 4403}, session, std::make_shared<std::atomic<bool>>(false)});
    EXPECT_EQ(radio.serial_port(), std::nullopt);
    run(radio.close());
    EXPECT_EQ(session->shutdowns(), 1);
}

TEST(Radio, NoNodesOptionIsSharedByCopies) {
    Radio radio;
    Radio copy = radio;
    copy.set_no_nodes(true);
    EXPECT_TRUE(radio.no_nodes());
}

TEST(Radio, FollowersSeeTheCurrentSessionAndWakeOnChange) {
    Radio radio;
    auto follower = radio.follow_session();
    EXPECT_EQ(follower.current(), nullptr);
    auto session = std::make_shared<FakeSession>(link::Outgoing{});
    auto seen = asio::co_spawn(runtime::scheduler(), follower.next(), asio::use_future);
    // Still pending after 20 ms: next() waits for a change and doesn't return the null session it
    // started with.
    EXPECT_EQ(seen.wait_for(20ms), std::future_status::timeout);
    radio.set_current_session(session);
    // Waiting with a limit before get() makes a lost wake-up fail the test instead of hanging it.
    ASSERT_EQ(seen.wait_for(hang_limit), std::future_status::ready);
    EXPECT_EQ(seen.get(), session);
    // A receiver taken later reads the value without waiting.
    EXPECT_EQ(radio.follow_session().current(), session);
    // Null means no session, and followers must see it as a change like any other.
    radio.set_current_session(nullptr);
    EXPECT_TRUE(follower.changed());
    EXPECT_EQ(follower.current(), nullptr);
}

TEST(OpenLink, EachKindOpensOrFailsWithOneSentence) {
    auto missing = run(open_link(SerialTarget{"/dev/ttyZORVI-missing"}));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "/dev/ttyZORVI-missing is no longer connected");

    {
        // The Bluetooth side has its own tests against a stand-in BlueZ; here only the branch.
        test_support::ScopedEnv env;
        env.set("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/zorvi-test-bus");
        auto ble = run(open_link(BleTarget{"hci0/dev_1", "Mesh"}));
        ASSERT_FALSE(ble);
        // Only the start of the sentence is compared; the detail in the brackets is left open.
        EXPECT_TRUE(ble.error().message().starts_with(
            "Couldn't reach the computer's Bluetooth service. Is Bluetooth switched on? ("))
            << ble.error().message();
    }

    for (bool tcp : {true, false}) {
        SCOPED_TRACE(tcp ? "tcp" : "serial");
        sim::Simulator radio;
        Target t = tcp ? Target{TcpTarget{"127.0.0.1", radio.listen_tcp()}} : Target{SerialTarget{radio.open_pty()}};
        auto opened = run(open_link(t));
        ASSERT_TRUE(opened) << opened.error().message();
        if (tcp) {
            // A TCP connect can finish before the other side has accepted it, so the test waits
            // until the simulator has its client.
            ASSERT_TRUE(radio.wait_for_tcp_clients(1, hang_limit));
        }
        // A message from our codec reaches the radio as the message libprotobuf reads.
        zorvi::meshtastic::ToRadio want;
        // The top bit is set, so a nonce treated as signed or cut short on the way would not
        // compare equal.
        want.payload_variant.set_want_config_id(0x80001234u);
        ASSERT_TRUE(opened->outgoing.send(zorvi::meshtastic::to_radio_encode(want)));
        ASSERT_TRUE(radio.wait_for_received(1, hang_limit));
        auto read = sim::parse_to_radio(radio.received()[0].payload);
        ASSERT_TRUE(read);
        EXPECT_EQ(read->want_config_id(), 0x80001234u);

        radio.send_console("hello\n");
        auto e = opened->incoming.receive_until(std::chrono::steady_clock::now() + hang_limit);
        // The line arrives without its line break.
        EXPECT_EQ(e, link::LinkEvent(link::Line{"hello"}));
        // Ends the link and waits for its reader, so no task outlives the test.
        auto incoming = std::move(opened->incoming);
        *opened = link::Link{};
        // The receiving end was moved out first, so it outlives the link replaced above and can be
        // drained until Closed arrives. The loop also stops when nothing comes within the hang
        // limit.
        while (auto item = incoming.receive_until(std::chrono::steady_clock::now() + hang_limit))
            if (std::holds_alternative<link::Closed>(*item)) break;
    }
}

}  // namespace
