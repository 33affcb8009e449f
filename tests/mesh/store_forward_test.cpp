// Store-and-forward packets as the mesh task hands them over: the router table, the answers
// published as "storeForward" and replayed texts stored in their conversations.
#include <gtest/gtest.h>

#include "mesh/received.hpp"
#include "mesh/store_forward.hpp"
#include "mesh_harness.hpp"
#include "store/store.hpp"
#include "store/stored_message.hpp"

namespace zorvi::mesh {
namespace {

using namespace testing;
using nlohmann::json;
using SF = meshtastic::StoreAndForward;
using RR = SF::RequestResponse;

constexpr std::uint32_t me = 1;
constexpr std::uint32_t router = 9;
// A broadcast text replayed to this radio alone is still expected to be stored with this address
// as its recipient.
constexpr std::uint32_t everyone = 0xFFFFFFFF;

// One received packet in short form; the defaults make it a broadcast on channel 0 with packet id
// 0. The table-driven test passes on just the sender, recipient and message, so a channel or id
// set in one of its cases would have no effect; receive() uses all the members.
struct Heard {
    std::uint32_t from;
    SF message;
    std::uint32_t to = everyone;
    std::uint32_t channel = 0;
    std::uint32_t id = 0;
};

// Takes a plain integer so that a code the enum does not name, such as 20, can be sent like the
// known ones.
SF sf(std::int32_t rr) {
    SF m;
    m.rr = rr;
    return m;
}

// The window is in milliseconds, while the published answer counts whole minutes rounded down:
// 7'200'000 becomes 120 and 59'999 becomes 0.
SF with_history(std::int32_t rr, std::uint32_t messages, std::uint32_t window) {
    auto m = sf(rr);
    auto& h = m.variant.set_history();
    h.history_messages = messages;
    h.window = window;
    return m;
}

// The text is passed as raw bytes, so a test can replay bytes that are not valid UTF-8. An
// original_id of 0 stands for a replay that doesn't say which message it repeats.
SF with_text(std::int32_t rr, std::string_view text, std::uint32_t original_id) {
    auto m = sf(rr);
    m.variant.set_text(bytes(text));
    m.original_id = original_id;
    return m;
}

// Opens the history before each test, so replayed texts have a place to be stored, and keeps its
// own pointer to read them back from.
struct StoreForward : ::testing::Test {
    void SetUp() override {
        store = h.mesh->open_history(me);
        ASSERT_TRUE(store);
    }
    // Each packet a second after the one before.
    void receive(const Heard& heard) {
        // The clock moves before the packet is handled, so the first one is heard at t0 + 1000 and
        // the fourth at t0 + 4000. The expected times below tell from this which packet set them.
        h.now += 1000;
        auto p = data_packet(heard.from, heard.to, meshtastic::PortNum::STORE_FORWARD_APP,
                             meshtastic::store_and_forward_encode(heard.message), heard.id);
        p.channel = heard.channel;
        auto handled = handle_mesh_packet(*h.mesh, me, p);
        ASSERT_TRUE(handled) << handled.error().message();
    }

    MeshHarness h;
    std::shared_ptr<store::Store> store;
};

// Each case compares the full list of "storeForward" notes and the full router table, so a surplus
// note or router fails it just as a missing one does. The two are independent: an error is
// published without entering the sender, while a pong enters it without publishing anything.
TEST_F(StoreForward, AnswersEnterTheRouterTableAndArePublishedByKind) {
    SF stats = sf(RR::ROUTER_STATS);
    // Only two members are filled in; the others stay zero and have to be absent from the
    // published stats.
    stats.variant.set_stats().messages_total = 5;
    stats.variant.stats()->heartbeat = true;
    const auto beat = [](std::uint32_t from) { return Heard{from, sf(RR::ROUTER_HEARTBEAT)}; };
    const auto note = [](json data) { return json{{"storeForward", std::move(data)}}; };

    struct Case {
        const char* name;
        std::vector<Heard> heard;
        std::vector<json> notes;
        json routers;  // as store_forward_routers lists them, times after t0 in seconds
    };
    const std::vector<Case> cases = {
        {"a heartbeat, then another refreshes the time",
         {beat(router), beat(router)},
         {note({{"kind", "heartbeat"}, {"router", router}}), note({{"kind", "heartbeat"}, {"router", router}})},
         {{{"heard", 2}, {"node", router}}}},
        {"a ping enters nothing and says nothing", {{router, sf(RR::ROUTER_PING)}}, {}, json::array()},
        {"an error is published but does not enter",
         {{router, sf(RR::ROUTER_ERROR)}},
         {note({{"kind", "error"}, {"router", router}})},
         json::array()},
        {"this radio's own heartbeat never enters", {beat(me)}, {note({{"kind", "heartbeat"}, {"router", me}})},
         json::array()},
        {"busy", {{router, sf(RR::ROUTER_BUSY)}}, {note({{"kind", "busy"}, {"router", router}})},
         {{{"heard", 1}, {"node", router}}}},
        {"stats carry only their non-zero members",
         {{router, stats}},
         {note({{"kind", "stats"}, {"router", router}, {"stats", {{"heartbeat", true}, {"messagesTotal", 5}}}})},
         {{{"heard", 1}, {"node", router}}}},
        {"history windows are whole minutes",
         {{router, with_history(RR::ROUTER_HISTORY, 12, 7'200'000)}, {router, with_history(RR::ROUTER_HISTORY, 3, 59'999)}},
         {note({{"kind", "history"}, {"messages", 12}, {"minutes", 120}, {"router", router}}),
          note({{"kind", "history"}, {"messages", 3}, {"minutes", 0}, {"router", router}})},
         {{{"heard", 2}, {"node", router}}}},
        {"history and stats without their member, and a pong, say nothing but enter",
         {{router, sf(RR::ROUTER_HISTORY)}, {router, sf(RR::ROUTER_STATS)}, {router, sf(RR::ROUTER_PONG)}},
         {},
         {{{"heard", 3}, {"node", router}}}},
        {"client codes and an unknown rr 20 do nothing",
         {{router, with_history(RR::CLIENT_HISTORY, 1, 60000)}, {router, with_history(20, 1, 60000)},
          {router, sf(20)}},
         {},
         json::array()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A harness for each case, as routers heard in one case would otherwise show up in the
        // next, and the clock has to start at t0 again.
        MeshHarness fresh;
        ASSERT_TRUE(fresh.mesh->open_history(me));
        for (const auto& heard : c.heard) {
            fresh.now += 1000;
            auto p = data_packet(heard.from, heard.to, meshtastic::PortNum::STORE_FORWARD_APP,
                                 meshtastic::store_and_forward_encode(heard.message));
            ASSERT_TRUE(handle_mesh_packet(*fresh.mesh, me, p));
        }
        std::vector<json> published;
        for (const auto& n : fresh.notes_of("storeForward")) published.push_back({{n.type, n.data}});
        EXPECT_EQ(published, c.notes);
        json routers = json::array();
        // Turns the seconds of the case into clock time: a "heard" of 2 becomes t0 + 2000, the
        // moment of the second packet.
        for (const auto& r : c.routers) routers.push_back({{"heard", t0 + 1000 * r["heard"].get<int>()}, {"node", r["node"]}});
        EXPECT_EQ(store_forward_routers(*fresh.mesh), routers);
    }
}

// Times and node numbers are entered out of order on purpose. Node 30 is entered before node 10 at
// the same time and still has to be listed after it, so the order of entry must not show in the
// result.
TEST_F(StoreForward, RoutersAreListedNewestFirstAndEqualTimesInNodeOrder) {
    // With no router heard the result is an empty array, not null.
    EXPECT_EQ(store_forward_routers(*h.mesh), json::array());
    h.mesh->router_heard(30, t0);
    h.mesh->router_heard(10, t0);
    h.mesh->router_heard(20, t0 + 5);
    h.mesh->router_heard(5, t0 - 1);
    EXPECT_EQ(store_forward_routers(*h.mesh), (json{{{"heard", t0 + 5}, {"node", 20}},
                                                     {{"heard", t0}, {"node", 10}},
                                                     {{"heard", t0}, {"node", 30}},
                                                     {{"heard", t0 - 1}, {"node", 5}}}));
}

TEST_F(StoreForward, ReplayedTextsAreStoredOnceAsReceivedMessages) {
    // A channel message replayed to this radio, then the same again; a direct one with no
    // original id, and text that isn't valid UTF-8.
    receive({router, with_text(RR::ROUTER_TEXT_BROADCAST, "missed you ", 0x5001), me, 2, 0x7001});
    // The packet id is new and only the original id repeats, so a repeat has to be recognised by
    // the original id. Going by the packet id would store the text twice.
    receive({router, with_text(RR::ROUTER_TEXT_BROADCAST, "missed you ", 0x5001), me, 2, 0x7002});
    // With no original id to go by, the id of the carrying packet, 0x7003, becomes the stored one.
    receive({7, with_text(RR::ROUTER_TEXT_DIRECT, "a\xff", 0), me, 0, 0x7003});
    // Replay markers without text are no messages.
    receive({router, sf(RR::ROUTER_TEXT_DIRECT)});

    auto channel = *store->messages("ch:2", std::nullopt, 50);
    ASSERT_EQ(channel.size(), 1u);
    const auto& m = channel[0];
    EXPECT_EQ(m.packet_id, 0x5001u);
    EXPECT_EQ(m.from, router);
    // The packet was addressed to this radio; it is the broadcast code in the message that makes
    // everyone the recipient and puts the text in the channel's conversation.
    EXPECT_EQ(m.to, everyone);
    EXPECT_EQ(m.channel, 2u);
    EXPECT_EQ(m.text, "missed you ") << "not trimmed";
    // The time of the first replay. The second, a second later, leaves the row as it was.
    EXPECT_EQ(m.time, t0 + 1000);
    EXPECT_FALSE(m.outgoing);
    EXPECT_EQ(m.status, "received");
    EXPECT_FALSE(m.snr || m.rssi || m.hops || m.error);

    auto direct = *store->messages("dm:7", std::nullopt, 50);
    ASSERT_EQ(direct.size(), 1u);
    EXPECT_EQ(direct[0].packet_id, 0x7003u);
    EXPECT_EQ(direct[0].to, me);
    // The invalid byte 0xFF has become U+FFFD, which is EF BF BD in UTF-8.
    EXPECT_EQ(direct[0].text, "a\xef\xbf\xbd");

    const auto published = h.notes_of("message");
    ASSERT_EQ(published.size(), 2u) << "the second replay publishes nothing";
    EXPECT_EQ(published[0].data, store::serialize_stored_message_value(m));
    // The router's time comes from the fourth packet, the marker without text: it stores no
    // message but still counts as hearing the router. Node 7 enters the table by its replay in the
    // third.
    EXPECT_EQ(store_forward_routers(*h.mesh), (json{{{"heard", t0 + 4000}, {"node", router}},
                                                     {{"heard", t0 + 3000}, {"node", 7}}}));
}

TEST_F(StoreForward, WithStorageLockedAReplayIsOnlyPublished) {
    h.mesh->storage_side()->take_history();
    // The conversation is named after the sender, 9, and not after channel 1, because the replay
    // is a direct one. The id published is the original 0x42, not the packet's 0x43.
    receive({router, with_text(RR::ROUTER_TEXT_DIRECT, "hi", 0x42), me, 1, 0x43});
    const auto published = h.notes_of("message");
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0].data["conv"], "dm:9");
    EXPECT_EQ(published[0].data["packetId"], 0x42);
    EXPECT_EQ(published[0].data["toNode"], me);
}

}  // namespace
}  // namespace zorvi::mesh
