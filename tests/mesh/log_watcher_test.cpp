/*
 * Checks how lines of the radio's own log become relayHeard events on the deliveries they speak
 * of. The first two tests pass single lines to handle_radio_log_line and look at the stored rows
 * and the notes sent to the page. The last one runs the coroutine watch_radio_log on the harness's
 * event loop and follows it through lost lines to its two ways of ending. Store and notes are
 * shared within a test, so reset_rows clears both before a case.
 */
#include <gtest/gtest.h>

#include "mesh/log_watcher.hpp"
#include "mesh_harness.hpp"
#include "store/store.hpp"
#include "support/delivery_rows.hpp"
#include "support/store_access.hpp"

namespace zorvi::mesh {
namespace {

using namespace testing;

constexpr std::uint32_t me = 0x0a1b2c3d;
constexpr std::uint32_t relay_node = 0x1000001a;  // the only stored node ending in 0x1a
constexpr std::uint32_t sent_id = 0x1a2b3c4d;

// What a line should leave behind. The relay is the number printed in the line; via is the full
// node number it was matched to, empty when no node fits.
struct Heard {
    std::uint32_t packet_id;
    std::uint32_t relay;
    std::optional<std::uint32_t> via;
    std::optional<float> snr;
    std::optional<std::int32_t> rssi;
};

// Fills in the usual relay 0x1a and the stored node it stands for, so a case only names the signal
// values and, if it differs, the packet.
Heard heard(std::optional<float> snr, std::optional<std::int32_t> rssi, std::uint32_t id = sent_id) {
    return {id, 0x1a, relay_node, snr, rssi};
}

class RadioLogLines : public ::testing::Test {
protected:
    void SetUp() override {
        store = h.mesh->open_history(me);
        ASSERT_TRUE(store);
        ASSERT_TRUE(store->upsert_node(relay_node, {{"num", relay_node}}, true));
        // A second node, ending in 0x2b, makes the case with two relay keys meaningful: had the
        // later key been used, a different node would be named.
        ASSERT_TRUE(store->upsert_node(0x2000002b, {{"num", 0x2000002b}}, true));
    }
    // Fresh rows for the packet the lines speak of and for packet 0, with no events yet.
    void reset_rows() {
        // A recorded delivery is never replaced, so the old rows go first.
        {
            // The inner block ends the life of conn before insert_delivery uses the store again.
            auto conn = store::ConnectionAccess::of(*store);
            ASSERT_TRUE(conn.db().exec("DELETE FROM deliveries"));
        }
        for (std::uint32_t id : {sent_id, 0u})
            ASSERT_TRUE(store->insert_delivery(test_support::delivery_row(id, 0x10000001, t0, {store::event_at(t0, "handed")}, me)));
        // Throws away the notes gathered so far, so a case counts only its own.
        h.take_notes();
    }
    // Filters out the "handed" event that each fresh row starts with. The row for the id must
    // exist, as it is read without a check.
    std::vector<store::Event> relays_heard(std::uint32_t id) {
        std::vector<store::Event> out;
        const auto row = store->delivery(id);
        for (const auto& e : (*row)->events)
            if (e.kind == "relayHeard") out.push_back(e);
        return out;
    }

    MeshHarness h;
    std::shared_ptr<store::Store> store;
};

TEST_F(RadioLogLines, OnlyARebroadcastOfOursWithAnIdAndARelayIsRecorded) {
    const std::string prefix = "DEBUG | 12:00:01 4711 [Router] Heard a neighbour ";
    struct Case {
        const char* name;
        std::string line;
        std::optional<Heard> expected;
    };
    // The phrase is matched with its exact case, and keys count only after it. A line needs a
    // readable id and a relay other than 0, or nothing is recorded. Signal values are optional:
    // 2147483648 is one more than a signed 32-bit number can hold, so that rssi is dropped while
    // the event stays. An id with nine hex digits doesn't fit into 32 bits and drops the whole
    // line.
    const Case cases[] = {
        {"the radio's own line", prefix + "rebroadcasting for us (id=0x1a2b3c4d rxSNR=6.5 rxRSSI=-90 hopStart=3 relay=0x1a)",
         heard(6.5f, -90)},
        {"as a log record", "Router | Heard a neighbour rebroadcasting for us (id=0x1a2b3c4d relay=0x1a rxSNR=2 rxRSSI=-100)",
         heard(2.0f, -100)},
        {"a capital R is another phrase", prefix + "Rebroadcasting for us (id=0x1a2b3c4d relay=0x1a)", std::nullopt},
        {"keys before the phrase are not seen", "id=0x1a2b3c4d relay=0x1a rebroadcasting for us (hopStart=3)",
         std::nullopt},
        {"a signal before the phrase is not seen", "rxSNR=9 rxRSSI=-1 rebroadcasting for us (id=0x1a2b3c4d relay=0x1a)",
         heard(std::nullopt, std::nullopt)},
        {"a mixed-case id ends at the bracket", "rebroadcasting for us (relay=0x1a id=0x1A2b3C4d)",
         heard(std::nullopt, std::nullopt)},
        {"no rxSNR", "rebroadcasting for us (id=0x1a2b3c4d rxRSSI=-90 relay=0x1a)", heard(std::nullopt, -90)},
        {"no rxRSSI", "rebroadcasting for us (id=0x1a2b3c4d rxSNR=6.5 relay=0x1a)", heard(6.5f, std::nullopt)},
        {"a negative snr with a fraction, a signed rssi", "rebroadcasting for us (id=0x1a2b3c4d rxSNR=-7.25 rxRSSI=+12 relay=0x1a)",
         heard(-7.25f, 12)},
        {"unreadable signal values are left out", "rebroadcasting for us (id=0x1a2b3c4d rxSNR=loud rxRSSI=2147483648 relay=0x1a)",
         heard(std::nullopt, std::nullopt)},
        {"the first occurrence of a key counts", "rebroadcasting for us (id=0x1a2b3c4d relay=0x1a relay=0x2b id=0x5)",
         heard(std::nullopt, std::nullopt)},
        {"a plus before the hex digits", "rebroadcasting for us (id=0x+1a2b3c4d relay=0x+1a)",
         heard(std::nullopt, std::nullopt)},
        {"relay 0", "rebroadcasting for us (id=0x1a2b3c4d relay=0x0)", std::nullopt},
        {"no relay", "rebroadcasting for us (id=0x1a2b3c4d rxSNR=6.5)", std::nullopt},
        {"an empty relay", "rebroadcasting for us (id=0x1a2b3c4d relay=0x)", std::nullopt},
        {"an empty id", "rebroadcasting for us (id=0x relay=0x1a)", std::nullopt},
        {"a negative id", "rebroadcasting for us (id=0x-1 relay=0x1a)", std::nullopt},
        {"an id wider than 32 bits", "rebroadcasting for us (id=0x1a2b3c4d0 relay=0x1a)", std::nullopt},
        {"id 0 is a packet id like any other", "rebroadcasting for us (id=0x0 relay=0x1a)",
         heard(std::nullopt, std::nullopt, 0)},
        {"a relay above 0xFF names no node", "rebroadcasting for us (id=0x1a2b3c4d relay=0x11a)",
         Heard{sent_id, 0x11a, std::nullopt, std::nullopt, std::nullopt}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset_rows();
        // Moves the clock for each case, so the time of the event shows that it came from this
        // case's line.
        h.now += 1000;
        // The result is true for ignored lines as well, so it doesn't tell whether something was
        // recorded.
        ASSERT_TRUE(handle_radio_log_line(*h.mesh, c.line));
        const auto on_sent = relays_heard(sent_id);
        const auto on_zero = relays_heard(0);
        // Both rows are checked, because an id misread as 0 would otherwise put the event on the
        // other row unnoticed.
        if (!c.expected) {
            EXPECT_TRUE(on_sent.empty() && on_zero.empty());
            EXPECT_TRUE(h.take_notes().empty());
            continue;
        }
        const auto& got = c.expected->packet_id == 0 ? on_zero : on_sent;
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(on_sent.size() + on_zero.size(), 1u);
        store::Event want = store::event_at(h.now, "relayHeard");
        want.relay = c.expected->relay;
        want.via = c.expected->via;
        want.snr = c.expected->snr;
        want.rssi = c.expected->rssi;
        // Compares whole events, so a field that the line doesn't fill must keep its default.
        EXPECT_EQ(got[0], want);
        EXPECT_EQ(h.notes_of("delivery").size(), 1u) << "the delivery panel hears of it";
        h.take_notes();
    }
}

TEST_F(RadioLogLines, WithStorageLockedALineChangesNothing) {
    reset_rows();
    // Taking the history out leaves the mesh without one, while the fixture's own pointer keeps
    // the store alive for the checks below.
    auto taken = h.mesh->storage_side()->take_history();
    ASSERT_EQ(taken, store);
    ASSERT_TRUE(handle_radio_log_line(*h.mesh, "rebroadcasting for us (id=0x1a2b3c4d rxSNR=6.5 relay=0x1a)"));
    EXPECT_TRUE(relays_heard(sent_id).empty());
    EXPECT_TRUE(h.take_notes().empty());
}

TEST_F(RadioLogLines, TheWatcherGoesOnAfterLostLinesAndEndsWithTheBroadcastOrTheMesh) {
    reset_rows();
    auto lines = std::make_unique<session::Broadcast<std::string>>(2);
    bool ended = false;
    // An exception in the watcher is thrown on out of the event loop, so it can't pass for a
    // normal end.
    asio::co_spawn(h.io, watch_radio_log(lines->subscribe(), h.mesh), [&](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
        ended = true;
    });
    // Lets the watcher start and reach its wait for a first line.
    h.settle();
    // More than the ring holds before the watcher runs: it is told of the loss and reads on.
    for (int i = 0; i < 3; ++i) lines->send("noise");
    // This is the fourth line for a ring of two, so earlier noise is lost while the newest line is
    // still there to be read.
    lines->send("rebroadcasting for us (id=0x1a2b3c4d relay=0x1a)");
    ASSERT_TRUE(h.settle_until([&] { return relays_heard(sent_id).size() == 1; }));
    lines.reset();
    EXPECT_TRUE(h.settle_until([&] { return ended; })) << "the session's broadcast ended";

    // A mesh side that is gone ends the watcher at its next line.
    session::Broadcast<std::string> more(4);
    bool gone = false;
    // Only short_lived owns this Mesh, so the weak pointer is already expired when the block ends
    // and before the watcher starts.
    std::weak_ptr<Mesh> dead;
    {
        auto short_lived = std::make_shared<Mesh>(h.dir.path() / "other", NotificationSink{});
        dead = short_lived;
    }
    // The subscription is made while the arguments are evaluated, so the line sent next reaches
    // the watcher even though it hasn't run yet.
    asio::co_spawn(h.io, watch_radio_log(more.subscribe(), dead), [&](std::exception_ptr) { gone = true; });
    more.send("anything");
    EXPECT_TRUE(h.settle_until([&] { return gone; }));
}

}  // namespace
}  // namespace zorvi::mesh
