// Asking a store-and-forward router for missed messages, against a simulated radio whose mesh
// holds a router; the request is read back with libprotobuf.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "mesh/store_forward.hpp"
#include "mesh_commands/store_forward_commands.hpp"
#include "on_radio.hpp"
#include "store/store.hpp"

namespace zorvi::mesh_commands {
namespace {

using namespace testing;
using nlohmann::json;
namespace pb = ::meshtastic;

// Turns success into "ok", so that one comparison covers both outcomes and a failing test prints
// the message it got.
std::string error_of(const Status& r) { return r ? "ok" : r.error().message(); }

// Gives bytes as "08 41", with a blank between pairs and none at the ends. Reading them as
// unsigned char keeps 0xA0 at 160; a signed char would make it negative.
std::string hex_of(const std::string& bytes) {
    std::string out;
    for (unsigned char c : bytes) out += fmt::format("{}{:02X}", out.empty() ? "" : " ", c);
    return out;
}

TEST(StoreForwardRequest, WithoutARadioNothingIsSent) {
    radio::Radio radio{radio::RadioOptions{std::chrono::milliseconds(1)}};
    EXPECT_EQ(error_of(run(store_forward_request(radio, remote, 1, 60))), "No radio connected");
}

struct StoreForwardOnRadio : ::testing::Test {
    OnRadio rig;
    Status ask(std::uint32_t router, std::uint32_t channel, std::uint32_t minutes) {
        return run(store_forward_request(rig.radio, router, channel, minutes));
    }
};

// Reading a row: 08 41 is field 1 with the value 65, the history request; 1A opens the history
// member with its length; 10 is the window inside it. 1440 is 11 * 128 + 32, so its varint is A0
// 0B and the member is three bytes long. A window of 0 is left out as a default, yet 1A 00 stays,
// so the member is still present.
TEST_F(StoreForwardOnRadio, TheRequestCarriesTheMinutesAndIsNotHeldUpByTheAcknowledgement) {
    struct Case {
        std::uint32_t minutes;
        const char* bytes;
    };
    const Case cases[] = {
        {0, "08 41 1A 00"},
        {60, "08 41 1A 02 10 3C"},
        {1440, "08 41 1A 03 10 A0 0B"},
        {4294967295u, "08 41 1A 06 10 FF FF FF FF 0F"},
    };
    // Nobody acknowledges: the command answers all the same. The last goes to a node never heard.
    rig.sim.script_ack(remote, sim::AckScript::silence());
    std::size_t n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.minutes);
        // Before the increment below, n is the row's index, so only the fourth row goes to the
        // unknown node.
        const std::uint32_t to = n == 3 ? 0x7777 : remote;
        ASSERT_EQ(error_of(ask(to, 2, c.minutes)), "ok");
        // The simulator's list grows over the whole test. Waiting for the running total makes
        // back() this round's packet and not the one before.
        const auto sent = rig.wait_sent_on(pb::STORE_FORWARD_APP, ++n);
        const auto& p = sent.back();
        EXPECT_EQ(hex_of(p.decoded().payload()), c.bytes);
        EXPECT_EQ(p.to(), to);
        EXPECT_EQ(p.channel(), 2u);
        EXPECT_TRUE(p.want_ack());
        pb::StoreAndForward request;
        ASSERT_TRUE(request.ParseFromString(p.decoded().payload()));
        EXPECT_EQ(request.rr(), pb::StoreAndForward_RequestResponse_CLIENT_HISTORY);
        ASSERT_TRUE(request.has_history()) << "the history member is there even when empty";
        EXPECT_EQ(request.history().window(), c.minutes);
        EXPECT_EQ(request.history().history_messages(), 0u);
    }
}

// Follows one router from its heartbeat through a request to the stored messages, then asks again
// to show that repeated replays are recognised.
TEST_F(StoreForwardOnRadio, ARouterAnswersAndReplaysIntoTheConversations) {
    sim::StoreForwardRouter router;
    // One broadcast on channel 1 and one direct message to this node, both written by third and
    // not by the router, so the test can tell the author from the node that replays.
    router.kept = {{third, 0xFFFFFFFF, 1, "while you were away", 0x3001},
                   {third, own, 0, "psst", 0x3002}};
    rig.sim.add_store_forward_router(remote, router);
    rig.sim.inject_store_forward_heartbeat(remote);
    ASSERT_TRUE(eventually([&] { return !rig.h.notes_of("storeForward").empty(); }, 20s));
    EXPECT_EQ(rig.h.notes_of("storeForward")[0].data, (json{{"kind", "heartbeat"}, {"router", remote}}));
    EXPECT_EQ(mesh::store_forward_routers(*rig.h.mesh)[0]["node"], remote);

    ASSERT_EQ(error_of(ask(remote, 1, 60)), "ok");
    ASSERT_TRUE(eventually([&] { return rig.h.notes_of("message").size() == 2; }, 20s));
    // Read as soon as both messages are in, so this also relies on the router's history note
    // coming ahead of its replays.
    EXPECT_EQ(rig.h.notes_of("storeForward").back().data,
              (json{{"kind", "history"}, {"messages", 2}, {"minutes", 60}, {"router", remote}}));

    // Replays are filed as if they had come straight from their author: the broadcast under its
    // channel, the direct message under third's number and not the router's.
    auto store = rig.h.mesh->history();
    auto channel = *store->messages("ch:1", std::nullopt, 10);
    ASSERT_EQ(channel.size(), 1u);
    EXPECT_EQ(channel[0].text, "while you were away");
    EXPECT_EQ(channel[0].packet_id, 0x3001u);
    EXPECT_EQ(channel[0].to, 0xFFFFFFFFu);
    auto direct = *store->messages(fmt::format("dm:{}", third), std::nullopt, 10);
    ASSERT_EQ(direct.size(), 1u);
    EXPECT_EQ(direct[0].text, "psst");
    EXPECT_EQ(direct[0].from, third);

    // Asked again, the same replays store nothing new.
    ASSERT_EQ(error_of(ask(remote, 1, 60)), "ok");
    ASSERT_TRUE(eventually([&] { return rig.h.notes_of("storeForward").size() == 3; }, 20s));
    ASSERT_EQ(error_of(ask(remote, 1, 15)), "ok");
    // Three notes are the heartbeat and two histories; the fourth answers the last request.
    // Answers arrive in order, so by then the replays of the second request have been handled, and
    // the counts below would show any duplicate.
    ASSERT_TRUE(eventually([&] { return rig.h.notes_of("storeForward").size() == 4; }, 20s));
    EXPECT_EQ(rig.h.notes_of("message").size(), 2u);
    EXPECT_EQ(store->messages("ch:1", std::nullopt, 10)->size(), 1u);
}

TEST_F(StoreForwardOnRadio, ABusyOrCountingRouterSaysSoAndASilentOneNothing) {
    struct Case {
        sim::StoreForwardRouter::Answer answer;
        json note;
    };
    const Case cases[] = {
        {sim::StoreForwardRouter::Answer::busy, {{"kind", "busy"}, {"router", remote}}},
        {sim::StoreForwardRouter::Answer::stats,
         {{"kind", "stats"}, {"router", remote}, {"stats", {{"heartbeat", true}, {"messagesTotal", 1}}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.note.dump());
        sim::StoreForwardRouter router;
        router.answer = c.answer;
        // Gives the stats answer its total of 1. Neither answer replays this message, which is why
        // no message note may appear after the loop.
        router.kept = {{third, 0xFFFFFFFF, 0, "kept", 0x3003}};
        rig.sim.add_store_forward_router(remote, router);
        // Notes pile up over both rounds, so each round counts from where it started.
        const auto before = rig.h.notes_of("storeForward").size();
        ASSERT_EQ(error_of(ask(remote, 0, 60)), "ok");
        ASSERT_TRUE(eventually([&] { return rig.h.notes_of("storeForward").size() == before + 1; }, 20s));
        EXPECT_EQ(rig.h.notes_of("storeForward").back().data, c.note);
    }
    EXPECT_TRUE(rig.h.notes_of("message").empty());

    sim::StoreForwardRouter silent;
    silent.answer = sim::StoreForwardRouter::Answer::silent;
    rig.sim.add_store_forward_router(third, silent);
    const auto before = rig.h.notes_of("storeForward").size();
    ASSERT_EQ(error_of(ask(third, 0, 60)), "ok");
    // The simulator answers in order: once the next router's answer is in, the silent one has
    // had its turn.
    ASSERT_EQ(error_of(ask(remote, 0, 60)), "ok");
    ASSERT_TRUE(eventually([&] { return rig.h.notes_of("storeForward").size() > before; }, 20s));
    const auto notes = rig.h.notes_of("storeForward");
    // Exactly one note came for two requests. It names remote, which still has the stats router
    // from the last round, so the silent router added nothing.
    EXPECT_EQ(notes.size(), before + 1);
    EXPECT_EQ(notes.back().data["router"], remote);
}

}  // namespace
}  // namespace zorvi::mesh_commands
