/*
 * Runs gather_node_facts against a store from the mesh harness and a fake session, and checks the
 * NodeFacts that come out. The tests write the history with plain SQL or insert_delivery, set the
 * live state on the session, and then gather with a fixed clock. They cover how live and stored
 * records are merged, which keys and messages are counted, which deliveries are picked, and what a
 * failing query does.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "checks/node_checks.hpp"
#include "mesh/mesh_harness.hpp"
#include "support/store_access.hpp"

namespace zorvi::checks {
namespace {

using mesh::testing::MeshHarness;
using nlohmann::json;

constexpr std::uint32_t own = 0x0a1b2c3d;
// In decimal this is 268435457, the "num" in the stored JSON of the first test. Both must change
// together.
constexpr std::uint32_t them = 0x10000001;
constexpr std::int64_t now = 1'800'000'000'000;
constexpr std::int64_t day = 86'400'000;

// The order of the members matters: `store` is opened through `h`, so `h` has to be built first.
// Opening may fail, which is why each test asserts g.store before it calls a helper that reads
// through it.
struct Gathering {
    MeshHarness h;
    std::shared_ptr<store::Store> store = h.mesh->open_history(own);
    test_support::FakeSession session;

    void sql(const std::string& text) {
        auto conn = store::ConnectionAccess::of(*store);
        // In a helper an ASSERT only leaves the helper. The test is marked as failed but carries
        // on with its next line.
        ASSERT_TRUE(conn.db().exec(text.c_str())) << text;
    }
    Result<NodeFacts> gather(std::uint32_t num) {
        // The clock is passed in as a function, so the week of deliveries is measured from the
        // fixed `now` and not from the real time.
        return h.run(gather_node_facts(session, store, num, [] { return now; }));
    }
    void deliver(std::uint32_t id, std::uint32_t to, std::int64_t time) {
        store::StoredDelivery d;
        d.packet_id = id;
        d.to_node = to;
        d.time = time;
        d.events = {store::event_at(time, "confirmed")};
        ASSERT_TRUE(store->insert_delivery(d));
    }
};

// A message row from `from`; only the columns the counts read differ.
std::string message(std::uint32_t from, std::uint32_t to, int channel, int outgoing, int pki, int emoji) {
    // The closing semicolon lets several rows be joined into one string and run by a single exec.
    return fmt::format("INSERT INTO messages(conv, packet_id, from_node, to_node, channel, text, time, outgoing, "
                       "status, pki, emoji) VALUES ('c', 1, {}, {}, {}, 'hi', 1, {}, 'received', {}, {});",
                       from, to, channel, outgoing, pki, emoji);
}

TEST(NodeFacts, MergeTheLiveRecordOverTheStoredOne) {
    Gathering g;
    ASSERT_TRUE(g.store);
    g.sql(fmt::format(
        "INSERT INTO nodes(num, info, first_seen, last_heard, public_key, key_changed) VALUES ({}, '{}', 1, {}, 'K', 1)",
        them,
        R"({"num":268435457,"user":{"longName":"Stored","shortName":"ST","isLicensed":true},"position":{"latitudeI":5},"snr":1.5,"hopsAway":3})",
        now - 300'000));
    // Only the long name, snr and hop count are set on the live record. The short name, licence
    // and position must therefore survive from the stored one, also inside `user`, which is merged
    // field by field and not replaced.
    auto& live = g.session.state.nodes[them];
    live.num = them;
    live.user.emplace().long_name = "Live";
    // 4.5 has an exact float value, so it still equals the double 4.5 after the conversion.
    live.snr = 4.5f;
    // Zero is a real hop count here and must replace the stored 3, not pass for a missing value.
    live.hops_away = 0;
    g.session.state.my_info = meshtastic::MyNodeInfo{.my_node_num = own};
    auto& me = g.session.state.nodes[own];
    me.num = own;
    me.user.emplace().is_licensed = true;
    // Three kinds of channel: one with settings but no name, which becomes "channel 0", one
    // without settings, which is left out, and one with a name.
    meshtastic::Channel primary, unset, named;
    primary.index = 0;
    primary.settings.emplace();
    unset.index = 1;
    named.index = 2;
    named.settings.emplace().name = "Friends";
    g.session.state.channels = {primary, unset, named};

    auto got = g.gather(them);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->node["user"]["longName"], "Live");
    EXPECT_EQ(got->node["user"]["shortName"], "ST");
    EXPECT_EQ(got->node["user"]["isLicensed"], true);
    EXPECT_EQ(got->node["position"], json({{"latitudeI", 5}}));
    EXPECT_EQ(got->node["snr"], 4.5);
    EXPECT_EQ(got->node["hopsAway"], 0);
    EXPECT_EQ(got->me["user"]["isLicensed"], true);
    EXPECT_EQ(got->last_heard, now - 300'000);
    EXPECT_TRUE(got->key_changed);
    EXPECT_EQ(got->now, now);
    EXPECT_EQ(got->num, them);
    EXPECT_EQ(got->my_num, own);
    // Only one node was stored, so the 2 comes from the session's nodes: this one and our own.
    EXPECT_EQ(got->node_count, 2u);
    EXPECT_EQ(got->channel_names,
              (std::vector<std::pair<std::uint32_t, std::string>>{{0, "channel 0"}, {2, "Friends"}}));

    // Neither the history nor the radio knows this one, and the radio hasn't said who it is.
    g.session.state.my_info.reset();
    auto unknown = g.gather(0x77);
    ASSERT_TRUE(unknown) << unknown.error().message();
    // An unknown node is an empty object, while our own record is null, because without my_info
    // there is no number to look it up by.
    EXPECT_EQ(unknown->node, json::object());
    EXPECT_TRUE(unknown->me.is_null());
    EXPECT_EQ(unknown->last_heard, 0);
    EXPECT_FALSE(unknown->key_changed);
    EXPECT_EQ(unknown->my_num, 0u);
}

TEST(NodeFacts, CountSharedKeysAndIncomingMessages) {
    Gathering g;
    ASSERT_TRUE(g.store);
    // The keys are pieces of SQL with their own quotes, so that NULL can be told from an empty
    // string. Nodes 8 and 9 share an empty key, and 10 and 11 have none.
    for (auto [num, key] : std::vector<std::pair<std::uint32_t, std::string>>{
             {them, "'K'"}, {5, "'K'"}, {6, "'L'"}, {7, "'K'"}, {8, "''"}, {9, "''"}, {10, "NULL"}, {11, "NULL"}})
        g.sql(fmt::format("INSERT INTO nodes(num, info, first_seen, last_heard, public_key) VALUES ({}, '{{}}', 1, 1, {})",
                          num, key));
    std::string rows;
    // Broadcasts count towards their channel and messages to us count as direct, so the direct one
    // on channel 3 adds no channel. That leaves two on channel 2, one on channel 0, and three
    // direct, one of them encrypted. The reactions, outgoing messages and those from node 6 would
    // each change a number if they were let in.
    rows += message(them, 0xFFFFFFFF, 2, 0, 0, 0) + message(them, 0xFFFFFFFF, 2, 0, 0, 0);
    rows += message(them, 0xFFFFFFFF, 0, 0, 0, 0);
    rows += message(them, own, 0, 0, 1, 0) + message(them, own, 0, 0, 0, 0) + message(them, own, 3, 0, 0, 0);
    rows += message(them, 0xFFFFFFFF, 0, 0, 0, 1) + message(them, own, 0, 0, 1, 1);  // reactions
    rows += message(them, 0xFFFFFFFF, 1, 1, 0, 0) + message(them, own, 0, 1, 1, 0);  // outgoing
    rows += message(6, 0xFFFFFFFF, 4, 0, 0, 0) + message(6, own, 0, 0, 1, 0);         // someone else
    g.sql(rows);

    auto got = g.gather(them);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->same_key, (std::vector<std::uint32_t>{5, 7}));
    // Sorted by channel number, although channel 2 was written first and has more messages.
    EXPECT_EQ(got->channel_counts, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0, 1}, {2, 2}}));
    EXPECT_EQ(got->direct_received, 3u);
    EXPECT_EQ(got->direct_received_pki, 1u);

    // Each of these has a twin with the same lack of a key, and that must not be reported as a
    // shared key.
    for (std::uint32_t empty : {8u, 10u}) {
        auto none = g.gather(empty);
        ASSERT_TRUE(none) << none.error().message();
        EXPECT_TRUE(none->same_key.empty()) << empty;
    }
}

TEST(NodeFacts, TakeTheLastWeeksDeliveriesToTheNodeUpToTwoHundred) {
    Gathering g;
    ASSERT_TRUE(g.store);
    // One millisecond too old. The next delivery is exactly seven days old and still counts, and
    // the third is recent but went to another node.
    g.deliver(1, them, now - 7 * day - 1);
    g.deliver(2, them, now - 7 * day);
    g.deliver(3, 6, now - 1000);
    auto week = g.gather(them);
    ASSERT_TRUE(week) << week.error().message();
    ASSERT_EQ(week->deliveries.size(), 1u);
    EXPECT_EQ(week->deliveries[0].packet_id, 2u);

    // All of these are 1 to 200 ms newer than delivery 2, which makes 201 within the week. The
    // limit of 200 drops the oldest, and the newest comes first: 299 down to 100.
    for (std::uint32_t i = 0; i < 200; ++i) g.deliver(100 + i, them, now - 7 * day + 1 + i);
    auto many = g.gather(them);
    ASSERT_TRUE(many) << many.error().message();
    ASSERT_EQ(many->deliveries.size(), 200u);
    EXPECT_EQ(many->deliveries.front().packet_id, 299u);
    EXPECT_EQ(many->deliveries.back().packet_id, 100u);
}

TEST(NodeFacts, AFailedQueryEndsTheGathering) {
    Gathering g;
    ASSERT_TRUE(g.store);
    // The error has to reach the caller, with the table's name in its message, instead of facts
    // that are only partly filled in.
    g.sql("DROP TABLE messages");
    auto got = g.gather(them);
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().message().find("messages"), std::string::npos) << got.error().message();
}

}  // namespace
}  // namespace zorvi::checks
