/*
 * Feeds radio messages into the mesh task's queue and checks what comes out: notifications, stored
 * rows and packet counts. Handling is asynchronous, so a test runs the harness's context until the
 * effect it waits for has appeared, or settles it, before it reads results. The times written come
 * from the harness's manual clock, which a test sets before it feeds the message concerned.
 * Whether a history is open decides what can be stored, so the tests cover the task with a
 * history, without one and with locked storage.
 */
#include <gtest/gtest.h>

#include "mesh/received.hpp"
#include "mesh_harness.hpp"
#include "store/store.hpp"
#include "support/store_access.hpp"

namespace zorvi::mesh {
namespace {

using namespace testing;
using nlohmann::json;

constexpr std::uint32_t me = 0x1234, peer = 5;

// Reads the table directly through the store's connection and returns one {start, last, open} row
// per listening period, oldest first.
std::vector<std::array<std::int64_t, 3>> listening(store::Store& store) {
    auto conn = store::ConnectionAccess::of(store);
    auto stmt = store::sql::Stmt::prepare(conn.db(), "SELECT start, last, open FROM listening ORDER BY id");
    std::vector<std::array<std::int64_t, 3>> out;
    while (*stmt->step()) out.push_back({*stmt->int64(0), *stmt->int64(1), *stmt->int64(2)});
    return out;
}

meshtastic::FromRadio node_info(std::uint32_t num, std::string name) {
    meshtastic::FromRadio m;
    auto& n = m.payload_variant.set_node_info();
    n.num = num;
    n.user = meshtastic::User{};
    n.user->long_name = std::move(name);
    // In seconds, while notifications carry milliseconds: this value comes out as 1'600'000'000.
    n.last_heard = 1'600'000;
    return m;
}

TEST(MeshTask, HistoryListeningPeriodsAndNodeDatabase) {
    MeshHarness h;
    auto session = std::make_shared<ScriptedSession>(me);
    h.start_task(session);
    h.feed(meshtastic::FromRadio{});  // no payload: ignored entirely
    h.feed(my_info_message(me));
    h.feed(node_info(peer, "Peer"));
    // Opening the history goes through the blocking pool, so this waits for the effect of the last
    // message fed; the `history` note has been sent by then.
    ASSERT_TRUE(h.settle_until([&] { return h.notes_of("node").size() == 1; }));
    auto store = h.mesh->history();
    ASSERT_TRUE(store);
    EXPECT_EQ(store->node(), me);
    // Also empties the list, so the later `note_types` sees just what came after this point.
    auto notes = h.take_notes();
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_EQ(notes[0].type, "history");
    EXPECT_EQ(notes[0].data, (json{{"node", me}}));
    EXPECT_EQ(notes[1].type, "node");
    EXPECT_EQ(notes[1].data["info"]["user"]["longName"], "Peer");
    EXPECT_EQ(notes[1].data["lastHeard"], 1'600'000'000) << "from the entry, not the clock";
    EXPECT_EQ(listening(*store), (std::vector<std::array<std::int64_t, 3>>{{t0, t0, 1}}));

    // The heartbeat writes at most once per 30 s of the clock; the node entry above made the
    // first write, at t0.
    const std::pair<std::int64_t, std::int64_t> beats[] = {
        {t0 + 30'000, t0}, {t0 + 30'001, t0 + 30'001}, {t0 + 60'001, t0 + 30'001}, {t0 + 60'002, t0 + 60'002}};
    // The pairs are {clock, expected `last`}, and the limit is strict: 30'000 ms after the
    // previous write nothing is written, one millisecond later it is. The write at 30'001 moves
    // the next limit to 60'001, so 60'002 is the next to count.
    for (const auto& [at, last] : beats) {
        h.now = at;
        // A report for packet 0 matches no delivery, so all it does here is give the heartbeat an
        // occasion.
        h.feed(queue_status(0, 0));
        h.settle();
        EXPECT_EQ(listening(*store)[0][1], last) << at - t0;
    }

    // The radio rebooted and sent its identity again: a new period.
    h.now = t0 + 70'000;
    h.feed(my_info_message(me));
    ASSERT_TRUE(h.settle_until([&] { return listening(*store).size() == 2; }));
    // The old period ends at its last heartbeat, t0 + 60'002, and not at the reboot, so the time
    // in between doesn't count as listened.
    EXPECT_EQ(listening(*store),
              (std::vector<std::array<std::int64_t, 3>>{{t0, t0 + 60'002, 0}, {t0 + 70'000, t0 + 70'000, 1}}));
    EXPECT_EQ(h.note_types(), std::vector<std::string>{"history"});

    // Once the session is gone and the queue closed, what is queued is handled and the task ends
    // without holding the session.
    h.feed(node_info(6, "Late"));
    // The task is still running when the test drops its pointer, so an expired `weak` shows that
    // the task keeps no ownership of the session.
    std::weak_ptr<radio::Session> weak = session;
    session.reset();
    EXPECT_TRUE(weak.expired());
    h.close_feed();
    ASSERT_TRUE(test_support::run_until(h.io, [&] { return h.task_done; }));
    EXPECT_TRUE(store->node(6).value().has_value());
}

TEST(MeshTask, QueueReportsBecomeDeliveryEvents) {
    MeshHarness h;
    // Opened by hand because no identity message is fed, and the delivery row has to exist before
    // the reports arrive.
    auto store = h.mesh->open_history(me);
    store::StoredDelivery d;
    d.packet_id = 77;
    d.from_node = me;
    d.to_node = peer;
    d.time = t0;
    d.events = {store::event_at(t0, "handed")};
    ASSERT_TRUE(store->insert_delivery(d));
    auto session = std::make_shared<ScriptedSession>(me);
    h.start_task(session);
    // The reports differ by order, not by kind: the first accepted one for a packet becomes
    // `queued`, the second `transmitted`, and further ones `retry`. A nonzero result becomes
    // `refused`, with the result as its code.
    h.feed(queue_status(77, 0, 15));
    h.feed(queue_status(77, 0, 14));
    h.feed(queue_status(77, 0, 13));
    h.feed(queue_status(77, 0, 12));
    h.feed(queue_status(77, 3, 0));
    h.feed(queue_status(78, 0));  // no row: nothing
    h.settle();
    auto row = *store->delivery(77);
    std::vector<std::string> kinds;
    for (const auto& e : row->events) kinds.push_back(e.kind);
    EXPECT_EQ(kinds, (std::vector<std::string>{"handed", "queued", "transmitted", "retry", "retry", "refused"}));
    // Event 0 is the test's own `handed`, so event 3 comes from the third report, the one with 13
    // free places.
    EXPECT_EQ(row->events[3].free, 13u);
    EXPECT_EQ(row->events[5].code, "3");
    EXPECT_EQ(row->events[5].max, 16u);
    // One for each report on packet 77; the report on 78 announces nothing.
    EXPECT_EQ(h.notes_of("delivery").size(), 5u);
    auto last = h.notes_of("delivery").back().data;
    EXPECT_EQ(last["verdict"]["title"], "Your radio wouldn't take it");
}

TEST(MeshTask, HeardPacketsAreCountedAndAnnounced) {
    MeshHarness h;
    // The session's state already carries the node number, so the task can tell its own packets
    // apart although no identity is fed and no history opens.
    auto session = std::make_shared<ScriptedSession>(me);
    h.start_task(session);
    auto range = data_packet(peer, me, 66, bytes(" \tseq  42 \n"), 1);
    range.rx_snr = 6.25f;
    // A signal strength of 0 is announced as null, not as a reading. Hops are start minus limit,
    // here 3 - 3 = 0.
    range.rx_rssi = 0;
    range.hop_start = 3;
    range.hop_limit = 3;
    auto encrypted = data_packet(peer, me, 1, {}, 2);
    // Replaces the decoded payload, so neither a port nor a sequence number can be read from this
    // packet.
    encrypted.payload_variant.set_encrypted({1});
    // A start below the limit would give 2 - 3 = -1 hops, so the count is announced as null.
    encrypted.hop_start = 2;
    encrypted.hop_limit = 3;
    encrypted.via_mqtt = true;
    encrypted.rx_rssi = -70;
    h.feed(packet_message(range));
    h.feed(packet_message(encrypted));
    h.feed(packet_message(data_packet(me, peer, 1, bytes("own"), 3)));
    h.feed(packet_message(data_packet(0, peer, 1, bytes("nobody"), 4)));
    // A negative number, a sign without digits, and 2^32, one more than 32 bits hold. These
    // packets are still heard, just without a sequence number.
    for (const char* bad : {"seq -1", "seq +", "seq 4294967296"}) h.feed(packet_message(data_packet(peer, me, 66, bytes(bad))));
    h.settle();
    auto heard = h.notes_of("heard");
    ASSERT_EQ(heard.size(), 5u);
    EXPECT_EQ(heard[0].data.dump(),
              R"({"from":5,"hops":0,"port":66,"rssi":null,"seq":42,"snr":6.25,"viaMqtt":false})");
    EXPECT_EQ(heard[1].data.dump(),
              R"({"from":5,"hops":null,"port":null,"rssi":-70,"seq":null,"snr":null,"viaMqtt":true})");
    for (int i = 2; i < 5; ++i) EXPECT_TRUE(heard[i].data["seq"].is_null());
    auto stats = h.mesh->packet_stats().snapshot();
    EXPECT_EQ(stats.total, 5u);
    EXPECT_EQ(stats.encrypted, 1u);
    EXPECT_EQ(stats.via_mqtt, 1u);
    // The valid range packet and the three with a bad number; the encrypted one has no known port
    // to count under.
    EXPECT_EQ(stats.by_port["RANGE_TEST_APP"], 4u);
    // Own and unnumbered packets are still handled: without a history they are published only.
    EXPECT_EQ(h.notes_of("message").size(), 2u);
}

TEST(MeshTask, WhileStorageIsLocked) {
    MeshHarness h;
    ASSERT_TRUE((*h.mesh->storage())->set_passphrase("correct horse", std::nullopt));
    // `h` owns this directory and is declared first, so it is destroyed after `locked` and the
    // files stay in place while that harness uses them.
    auto root = h.dir.path() / "history";
    MeshHarness locked(root);  // the same root, reopened: passphrase storage starts locked
    ASSERT_FALSE((*locked.mesh->storage())->status().unlocked);

    auto session = std::make_shared<ScriptedSession>(me);
    locked.start_task(session);
    locked.feed(my_info_message(me));
    locked.feed(node_info(peer, "Peer"));
    locked.feed(queue_status(77, 0));
    locked.feed(packet_message(data_packet(peer, me, 1, bytes("hello"), 9)));
    meshtastic::Position pos;
    pos.latitude_i = 1;
    pos.longitude_i = 2;
    locked.feed(packet_message(data_packet(me, 0xFFFFFFFF, 3, encode_position(pos), 10)));
    // The position is the last message fed, so once its notification is there the earlier ones
    // have been handled too.
    ASSERT_TRUE(locked.settle_until([&] { return locked.notes_of("selfPosition").size() == 1; }));
    EXPECT_FALSE(locked.mesh->history());
    auto message = locked.notes_of("message");
    ASSERT_EQ(message.size(), 1u);
    EXPECT_EQ(message[0].data["id"], 0) << "published, not stored";
    // The identity, the node entry and the queue report leave no notification, because there is no
    // open history to work with. The position is the node's own packet and so isn't announced as
    // heard.
    EXPECT_EQ(locked.note_types(), (std::vector<std::string>{"heard", "message", "selfPosition"}));
    EXPECT_FALSE(std::filesystem::exists(store::Store::file_for(root, me)));
}

}  // namespace
}  // namespace zorvi::mesh
