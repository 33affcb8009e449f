/*
 * Passes received packets to handle_mesh_packet and checks its two results: the notes it publishes
 * and the rows it leaves in the history. The handler is called directly, without the mesh task, so
 * its effects can be read as soon as it returns, but a history must have been opened first.
 * Further tests compare one message's full record and node patch, and resolve the one-byte relay
 * field against the stored nodes.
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

constexpr std::uint32_t me = 1, peer = 5;

// The query must yield a row, since the first column is read straight after the step. COUNT(*)
// does so on an empty table too.
std::int64_t count(store::Store& store, const char* sql) {
    auto conn = store::ConnectionAccess::of(store);
    auto stmt = store::sql::Stmt::prepare(conn.db(), sql);
    EXPECT_TRUE(stmt);
    EXPECT_TRUE(*stmt->step());
    return *stmt->int64(0);
}

// Gives one conversation key for each stored message, so a duplicate stored twice would show up as
// a second entry.
std::vector<std::string> convs(store::Store& store) {
    auto conn = store::ConnectionAccess::of(store);
    auto stmt = store::sql::Stmt::prepare(conn.db(), "SELECT conv FROM messages ORDER BY id");
    std::vector<std::string> out;
    while (*stmt->step()) out.push_back(*stmt->text(0));
    return out;
}

// Hop start 3 less hop limit 1 makes two hops, the source of the hops and hopsAway of 2 expected
// further down.
meshtastic::MeshPacket text(std::uint32_t from, std::uint32_t to, std::uint32_t id, std::string_view body) {
    auto p = data_packet(from, to, 1, bytes(body), id);
    p.rx_snr = 5.5f;
    p.rx_rssi = -90;
    p.hop_start = 3;
    p.hop_limit = 1;
    return p;
}

// Coordinates are whole numbers in units of 1e-7 degrees, so 515000000 is 51.5 degrees north.
meshtastic::MeshPacket position(std::uint32_t from, std::int32_t lat, std::int32_t lon) {
    meshtastic::Position pos;
    pos.latitude_i = lat;
    pos.longitude_i = lon;
    pos.precision_bits = 13;
    return data_packet(from, 0xFFFFFFFF, 3, encode_position(pos), 300);
}

meshtastic::MeshPacket telemetry(std::uint32_t from) {
    meshtastic::Telemetry t;
    t.variant.set_device_metrics().battery_level = 80;
    return data_packet(from, 0xFFFFFFFF, 67, meshtastic::telemetry_encode(t), 400);
}

TEST(ReceivedPackets, WhatEachPacketLeavesBehind) {
    // Only the content is hidden here; sender and addressee are still readable. The row
    // nevertheless expects no note, no message and no node entry.
    auto encrypted = text(peer, me, 200, "");
    encrypted.payload_variant.set_encrypted({9, 9, 9});
    auto channel = text(peer, 0xFFFFFFFF, 101, "all");
    channel.channel = 2;

    struct Row {
        const char* name;
        std::vector<meshtastic::MeshPacket> packets;
        std::vector<std::string> notes;
        std::int64_t receipts;
        std::vector<std::string> messages;
        bool peer_node;
        std::int64_t positions;
        std::int64_t telemetry;
    };
    // The order of notes is part of the check: a peer's text updates the node before the message
    // is announced, while telemetry is announced before the node. A repeated packet refreshes the
    // node again but adds neither a message nor a receipt. Of the texts, only the direct message
    // to this radio leaves a receipt. A position of 0/0 is not stored, though its sender still
    // counts as heard. This radio's own packets make no entry for the peer.
    const Row rows[] = {
        {"direct message", {text(peer, me, 100, "hi")}, {"node", "message"}, 1, {"dm:5"}, true, 0, 0},
        {"channel message", {channel}, {"node", "message"}, 0, {"ch:2"}, true, 0, 0},
        {"own text to a node", {text(me, peer, 102, "mine")}, {"message"}, 0, {"dm:5"}, false, 0, 0},
        {"encrypted", {encrypted}, {}, 0, {}, false, 0, 0},
        {"duplicate", {text(peer, me, 100, "hi"), text(peer, me, 100, "hi")}, {"node", "message", "node"}, 1, {"dm:5"},
         true, 0, 0},
        {"position at 0/0", {position(peer, 0, 0)}, {"node"}, 0, {}, true, 0, 0},
        {"position", {position(peer, 515000000, -1000000)}, {"node"}, 0, {}, true, 1, 0},
        {"telemetry", {telemetry(peer)}, {"telemetry", "node"}, 0, {}, true, 0, 1},
        {"own position", {position(me, 515000000, -1000000)}, {"selfPosition"}, 0, {}, false, 0, 0},
        {"own telemetry", {telemetry(me)}, {"telemetry"}, 0, {}, false, 0, 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row gets its own harness and history, so counts start at zero and packet ids such
        // as 100 can be used again.
        MeshHarness h;
        auto store = h.mesh->open_history(me);
        ASSERT_TRUE(store);
        for (const auto& p : row.packets) ASSERT_TRUE(handle_mesh_packet(*h.mesh, me, p));
        EXPECT_EQ(h.note_types(), row.notes);
        EXPECT_EQ(count(*store, "SELECT COUNT(*) FROM receipts"), row.receipts);
        EXPECT_EQ(convs(*store), row.messages);
        auto node = store->node(peer);
        // The result has two layers: the outer one says that the lookup worked, the inner one
        // whether the node exists. An unknown node is therefore not a failed lookup.
        ASSERT_TRUE(node);
        EXPECT_EQ(node->has_value(), row.peer_node);
        EXPECT_EQ(count(*store, "SELECT COUNT(*) FROM positions"), row.positions);
        EXPECT_EQ(count(*store, "SELECT COUNT(*) FROM telemetry"), row.telemetry);
        if (row.peer_node) {
            const auto& info = (*node)->info;
            // The harness clock runs in milliseconds and lastHeard is kept in seconds, hence the
            // division.
            EXPECT_EQ(info["lastHeard"], t0 / 1000);
            EXPECT_EQ(info.contains("position"), row.positions == 1);
            EXPECT_EQ(info.contains("deviceMetrics"), row.telemetry == 1);
        }
    }
}

TEST(ReceivedPackets, MessageRecordAndPatchMembers) {
    MeshHarness h;
    auto store = h.mesh->open_history(me);
    // The length 5 is "ok " plus the first two bytes of a four-byte character. The cut-off
    // sequence is expected as a single replacement character in the stored text.
    auto p = text(peer, me, 100, std::string_view("ok \xF0\x9F", 5));
    // A receive time unlike the harness clock shows which of the two each record uses. The message
    // takes the packet's 1600000000 s, as 1600000000000 ms, while the node's lastHeard takes the
    // clock.
    p.rx_time = 1'600'000'000;
    p.via_mqtt = true;
    p.pki_encrypted = true;
    p.payload_variant.decoded()->reply_id = 42;
    p.payload_variant.decoded()->emoji = 1;
    ASSERT_TRUE(handle_mesh_packet(*h.mesh, me, p));
    auto notes = h.take_notes();
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_EQ(notes[0].data["info"], (json{{"hopsAway", 2}, {"lastHeard", t0 / 1000}, {"num", peer}, {"snr", 5.5},
                                          {"viaMqtt", true}}));
    EXPECT_EQ(notes[1].data.dump(),
              R"({"channel":0,"conv":"dm:5","emoji":true,"error":null,"fromNode":5,"hops":2,"id":1,"outgoing":false,)"
              R"("packetId":100,"pki":true,"replyId":42,"rssi":-90,"snr":5.5,"status":"received","text":"ok �",)"
              R"("time":1600000000000,"toNode":1,"viaMqtt":true})");
    auto receipts = store->receipts_since(peer, 0);
    ASSERT_EQ(receipts->size(), 1u);
    EXPECT_TRUE((*receipts)[0].pki);
    EXPECT_EQ((*receipts)[0].hops, 2u);
}

// A relay is given by the last byte of its node number, so several nodes can match. A single match
// is taken at whatever distance, even three hops. Among several, one is taken if it alone was
// heard directly, that is, with hopsAway 0. Two direct matches or none leave the relay unresolved.
TEST(ReceivedPackets, RelayBytesResolveToOneNode) {
    MeshHarness h;
    auto store = h.mesh->open_history(me);
    struct Row {
        const char* name;
        std::vector<std::pair<std::uint32_t, json>> nodes;
        std::optional<std::uint32_t> resolved;
    };
    const Row rows[] = {
        {"one node ending in the byte", {{0x1100002a, {{"hopsAway", 3}}}}, 0x1100002a},
        {"two, only the second heard directly", {{0x1100002a, {{"hopsAway", 1}}}, {0x2200002a, {{"hopsAway", 0}}}},
         0x2200002a},
        {"two, neither direct", {{0x1100002a, json::object()}, {0x2200002a, {{"hopsAway", 2}}}}, std::nullopt},
        {"two, both direct", {{0x1100002a, {{"hopsAway", 0}}}, {0x2200002a, {{"hopsAway", 0}}}}, std::nullopt},
        {"only this radio ends in it", {{0x0000012a, json::object()}}, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        {
            // The inner scope ends this direct access to the connection before upsert_node goes
            // through the store itself.
            auto conn = store::ConnectionAccess::of(*store);
            ASSERT_TRUE(conn.db().exec("DELETE FROM nodes"));
        }
        for (const auto& [num, info] : row.nodes) ASSERT_TRUE(store->upsert_node(num, info, false));
        // This radio's number, 0x12a, ends in 0x2a as well. The last row stores it as the sole
        // match and still expects no relay.
        EXPECT_EQ(resolve_relay_node(*store, 0x0000012a, 0x2a), row.resolved);
    }
    EXPECT_EQ(resolve_relay_node(*store, me, 0), std::nullopt);
    // SNR values come in quarters of a decibel, so 10 becomes 2.5. The value -128 stands for
    // unknown and becomes null, not -32.
    EXPECT_EQ(snr_array({-128, 0, 10}).dump(), "[null,0.0,2.5]");
    // The largest 32-bit value must stay unsigned and not turn into -1.
    EXPECT_EQ(u32_array({1, 4294967295u}).dump(), "[1,4294967295]");
}

}  // namespace
}  // namespace zorvi::mesh
