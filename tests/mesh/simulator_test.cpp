// The mesh task and sending against the real session on a simulated radio over loopback TCP.

#include <gtest/gtest.h>

#include <algorithm>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "mesh/delivery.hpp"
#include "mesh/explanation.hpp"
#include "mesh/received.hpp"
#include "mesh/send.hpp"
#include "on_simulator.hpp"
#include "radio/open_link.hpp"
#include "runtime/runtime.hpp"
#include "session/session.hpp"
#include "simulated_radio.hpp"
#include "store/store.hpp"
#include "store/stored_node.hpp"
#include "support/eventually.hpp"
#include "support/store_access.hpp"

namespace zorvi::mesh {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using test_support::eventually;

TEST(MeshOnSimulator, DirectMessagesChannelMessagesAndReactions) {
    OnSimulator t;
    ASSERT_TRUE(eventually([&] { return t.store() && t.h.notes_of("node").size() >= 3; }))
        << "the history opens on the radio's identity and takes its node database";
    EXPECT_EQ(t.h.notes_of("history").front().data["node"], own);

    // The full story: handed, queued, transmitted, a relay heard, confirmed by the recipient.
    t.sim.script_next_ack(sim::AckScript::silence());
    t.h.now = t0 + 1000;
    auto sent = t.send("dm:" + std::to_string(remote), "hello there");
    ASSERT_TRUE(sent) << sent.error().message();
    const auto id = sent->packet_id;
    ASSERT_TRUE(t.ends_with(id, {"handed", "queued", "transmitted"}));
    auto relay = store::event_at(t.h.now, "relayHeard");
    relay.relay = remote & 0xFF;
    ASSERT_TRUE(record_delivery_event(t.h.mesh->sink(), *t.store(), own, id, relay));
    ::meshtastic::MeshPacket ack;
    ack.set_from(remote);
    ack.set_to(own);
    ack.set_hop_start(3);
    ack.set_hop_limit(3);
    ack.mutable_decoded()->set_portnum(::meshtastic::ROUTING_APP);
    ack.mutable_decoded()->set_request_id(id);
    ::meshtastic::Routing none;
    none.set_error_reason(::meshtastic::Routing_Error_NONE);
    ack.mutable_decoded()->set_payload(none.SerializeAsString());
    t.h.now = t0 + 2500;
    t.sim.inject_packet(ack);
    ASSERT_TRUE(t.ends_with(id, {"relayHeard", "confirmed"})) << fmt::format("{}", fmt::join(t.kinds(id), " "));
    EXPECT_TRUE(t.status_becomes(id, "delivered"));
    const auto name = sim::make_nodes(1, remote)[0].user().long_name();
    EXPECT_EQ(t.verdict_title(id), name + " confirmed it");

    // A routing error from the radio itself.
    t.sim.script_next_ack(sim::AckScript::routing_error(5));
    auto failed = t.send("dm:" + std::to_string(remote), "are you there");
    ASSERT_TRUE(failed);
    ASSERT_TRUE(t.ends_with(failed->packet_id, {"error"}));
    EXPECT_EQ(t.verdict_title(failed->packet_id), "Nobody heard it");
    EXPECT_TRUE(t.status_becomes(failed->packet_id, "failed"));

    // Nothing comes back: the outcome timer gives up.
    t.sim.script_next_ack(sim::AckScript::silence());
    t.h.outcome_delay = 20ms;
    auto silent = t.send("dm:" + std::to_string(remote), "hello?");
    ASSERT_TRUE(silent);
    // The radio's own reports of the packet may still come in after the timer has given up.
    ASSERT_TRUE(eventually([&] { return std::ranges::count(t.kinds(silent->packet_id), "noConfirmation") == 1; }))
        << fmt::format("{}", fmt::join(t.kinds(silent->packet_id), " "));
    EXPECT_EQ(t.verdict_title(silent->packet_id), "No report back at all");
    EXPECT_TRUE(t.status_becomes(silent->packet_id, "unconfirmed"));

    t.h.outcome_delay = 1h;

    // A channel message is acknowledged by the radio itself: repeated.
    auto channel = t.send("ch:0", "hello all");
    ASSERT_TRUE(channel);
    ASSERT_TRUE(t.ends_with(channel->packet_id, {"repeated"}));
    EXPECT_TRUE(t.status_becomes(channel->packet_id, "sent"));
    EXPECT_EQ(t.verdict_title(channel->packet_id), "Sent: a nearby radio passed it on");

    // A reaction, and a reaction and a text received from the mesh.
    auto reaction = t.send("dm:" + std::to_string(remote), "\xF0\x9F\x91\x8D", id, true);
    ASSERT_TRUE(reaction);
    ASSERT_TRUE(eventually([&] { return t.sim.packets_from_client().back().id() == reaction->packet_id; }));
    const auto from_client = t.sim.packets_from_client().back();
    EXPECT_EQ(from_client.decoded().reply_id(), id);
    EXPECT_EQ(from_client.decoded().emoji(), 1u);
    t.sim.inject_text(remote, own, 0, "hi back");
    t.sim.inject_reaction(remote, own, 0, id, "\xE2\x9D\xA4");
    ASSERT_TRUE(eventually([&] { return t.store()->messages("dm:" + std::to_string(remote), std::nullopt, std::nullopt)->size() == 6; }));
    auto messages = *t.store()->messages("dm:" + std::to_string(remote), std::nullopt, std::nullopt);
    EXPECT_EQ(messages[4].text, "hi back");
    EXPECT_FALSE(messages[4].outgoing);
    EXPECT_TRUE(messages[5].emoji);
    EXPECT_EQ(messages[5].reply_id, id);

    // Once the session is over and let go, the task drains its queue and ends.
    t.started.session->shut_down();
    run(t.started.task.wait());
    t.started.session.reset();
    t.radio.clear_connection(radio::TcpTarget{"127.0.0.1", t.port});
    EXPECT_TRUE(eventually([&] { return t.task_ended.load(); }));
}

TEST(MeshOnSimulator, ANodeOnABoardNewerThanTheSchemaIsKeptAndReachable) {
    auto nodes = sim::make_nodes(2, remote);
    nodes[0].mutable_user()->set_hw_model(static_cast<::meshtastic::HardwareModel>(151));
    nodes[0].mutable_user()->set_role(static_cast<::meshtastic::Config_DeviceConfig_Role>(14));
    OnSimulator t(nodes);
    ASSERT_TRUE(eventually([&] { return t.store() && t.h.notes_of("node").size() >= 3; }));

    // Stored and listed as the list_nodes command answers, the numbers in place of names.
    auto listed = t.store()->list_nodes();
    ASSERT_TRUE(listed) << listed.error().message();
    const auto it = std::ranges::find(*listed, remote, &store::StoredNode::num);
    ASSERT_NE(it, listed->end());
    const auto row = store::stored_node_value(*it);
    EXPECT_EQ(row["info"]["user"]["hwModel"], 151);
    EXPECT_EQ(row["info"]["user"]["role"], 14);
    EXPECT_EQ(row["info"]["user"]["longName"], nodes[0].user().long_name());
    bool notified = false;
    for (const auto& n : t.h.notes_of("node")) notified |= n.data["num"] == remote && n.data["info"]["user"]["hwModel"] == 151;
    EXPECT_TRUE(notified);

    // A direct message to it goes out and is confirmed.
    t.sim.script_next_ack(sim::AckScript::silence());
    auto sent = t.send("dm:" + std::to_string(remote), "new board?");
    ASSERT_TRUE(sent) << sent.error().message();
    ASSERT_TRUE(eventually([&] {
        auto p = t.sim.packets_from_client();
        return !p.empty() && p.back().id() == sent->packet_id && p.back().to() == remote;
    }));
    ::meshtastic::MeshPacket ack;
    ack.set_from(remote);
    ack.set_to(own);
    ack.mutable_decoded()->set_portnum(::meshtastic::ROUTING_APP);
    ack.mutable_decoded()->set_request_id(sent->packet_id);
    ::meshtastic::Routing none;
    none.set_error_reason(::meshtastic::Routing_Error_NONE);
    ack.mutable_decoded()->set_payload(none.SerializeAsString());
    t.sim.inject_packet(ack);
    ASSERT_TRUE(t.ends_with(sent->packet_id, {"confirmed"})) << fmt::format("{}", fmt::join(t.kinds(sent->packet_id), " "));
    EXPECT_TRUE(t.status_becomes(sent->packet_id, "delivered"));

    // Its own node-info broadcast keeps the number too.
    ::meshtastic::MeshPacket hello;
    hello.set_from(remote);
    hello.set_to(0xFFFFFFFF);
    hello.mutable_decoded()->set_portnum(::meshtastic::NODEINFO_APP);
    auto user = nodes[0].user();
    user.set_hw_model(static_cast<::meshtastic::HardwareModel>(153));
    hello.mutable_decoded()->set_payload(user.SerializeAsString());
    t.sim.inject_packet(hello);
    ASSERT_TRUE(eventually([&] {
        auto n = t.store()->node(remote);
        return n && *n && (**n).info["user"]["hwModel"] == 153;
    }));
}

// Sends that end without an outcome from the mesh: the history locked away, and no acknowledgement
// within the sender's limit.
TEST(MeshOnSimulator, SendsWithoutAHistoryOrWithoutAnAcknowledgementInTime) {
    OnSimulator t;
    ASSERT_TRUE(eventually([&] { return t.store() && t.h.notes_of("node").size() >= 3; }));
    const auto conv = "dm:" + std::to_string(remote);

    // Storage locked: the message goes out and is only announced; nothing of it is kept.
    ASSERT_TRUE(t.h.mesh->storage_side()->take_history());
    t.h.take_notes();
    auto untracked = t.send(conv, "off the record");
    ASSERT_TRUE(untracked) << untracked.error().message();
    EXPECT_EQ(untracked->id, 0);
    ASSERT_TRUE(eventually([&] {
        auto p = t.sim.packets_from_client();
        return !p.empty() && p.back().id() == untracked->packet_id;
    }));
    const auto announced = t.h.notes_of("message");
    ASSERT_EQ(announced.size(), 1u);
    EXPECT_EQ(announced[0].data["status"], "sending");
    ASSERT_TRUE(t.h.mesh->storage_side()->open_history(own));
    const auto reopened = t.store()->messages(conv, std::nullopt, std::nullopt);
    ASSERT_TRUE(reopened);
    for (const auto& m : *reopened) EXPECT_NE(m.text, "off the record");
    EXPECT_FALSE(*t.store()->delivery(untracked->packet_id));

    // Taken by the radio, but no acknowledgement within the sender's limit.
    t.sim.script_next_ack(sim::AckScript::silence());
    auto waited = run(send_text(*t.h.mesh, t.session(), remote, 0, "anyone?", 0, false, 1, 1s));
    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error().message(), "No acknowledgement within 1s");
    const auto waited_id = t.sim.packets_from_client().back().id();
    ASSERT_TRUE(t.ends_with(waited_id, {"noConfirmation"})) << fmt::format("{}", fmt::join(t.kinds(waited_id), " "));
    EXPECT_TRUE(t.status_becomes(waited_id, "unconfirmed"));
    EXPECT_EQ(t.verdict_title(waited_id), "No report back at all");
    const auto story = explain_delivery(**t.store()->delivery(waited_id), {t.store().get(), own});
    EXPECT_THAT(story.detail, ::testing::HasSubstr("but nothing came back"));
}

// A message the radio will not queue: its queue status carries a refusal code, and the delivery
// ends there with the radio named as the one that would not take it.
TEST(MeshOnSimulator, ARefusedSendEndsWithTheRadiosRefusal) {
    OnSimulator t;
    ASSERT_TRUE(eventually([&] { return t.store() && t.h.notes_of("node").size() >= 3; }));
    t.sim.script_text_messages({{sim::TextScript::Kind::refused, 11}});
    auto sent = t.send("dm:" + std::to_string(remote), "too much at once");
    ASSERT_TRUE(sent) << sent.error().message();
    ASSERT_TRUE(t.ends_with(sent->packet_id, {"refused"})) << fmt::format("{}", fmt::join(t.kinds(sent->packet_id), " "));
    EXPECT_TRUE(t.status_becomes(sent->packet_id, "failed"));
    EXPECT_EQ(t.verdict_title(sent->packet_id), "Your radio wouldn't take it");
    const auto d = t.store()->delivery(sent->packet_id);
    ASSERT_TRUE(d && *d);
    EXPECT_EQ((**d).events.back().code, "11");
}

}  // namespace
}  // namespace zorvi::mesh
