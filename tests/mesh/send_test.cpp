/*
 * Follows outgoing messages from the send call to the status and verdict the user sees, with a
 * scripted session in place of the radio. A send stores the message and a first delivery event;
 * later reports are fed to the mesh task, which adds events that decide status and explanation.
 * Such reports are queued, so a test must settle the harness before it reads their effects. The
 * fixture opens the history and makes two nodes known before a test sends anything, because names,
 * keys and relays are looked up there.
 */
#include <gtest/gtest.h>

#include "mesh/delivery.hpp"
#include "mesh/received.hpp"
#include "mesh/requests.hpp"
#include "mesh/send.hpp"
#include "mesh_harness.hpp"
#include "radio/routing.hpp"
#include "store/store.hpp"
#include "support/store_access.hpp"

namespace zorvi::mesh {
namespace {

using namespace testing;
using nlohmann::json;

// Two values are tied to others below: 0x1234 is the 4660 of the refused "dm:4660", and 0x0203041b
// ends in the relay byte 0x1b that routing() sets.
constexpr std::uint32_t me = 0x1234, peer = 5, relay_node = 0x0203041b;

// The peer is given a key, so direct messages to it are recorded with pki true. The relay is left
// with an empty one.
meshtastic::FromRadio node_info(std::uint32_t num, std::string name, std::string key = "") {
    meshtastic::FromRadio m;
    auto& n = m.payload_variant.set_node_info();
    n.num = num;
    n.user = meshtastic::User{};
    n.user->long_name = std::move(name);
    n.user->public_key = meshtastic::Bytes(key.begin(), key.end());
    return m;
}

// Builds a routing answer about the packet `request_id`. Error 0 acknowledges it, and the sender
// decides what that means: from this radio it says the packet was heard repeated, from the peer
// that it arrived. Hop start 3 less limit 1 gives the "2 hops" of the confirmed text, and relay
// byte 0x1b gives the name Hilltop.
meshtastic::MeshPacket routing(std::uint32_t from, std::uint32_t request_id, std::int32_t error) {
    meshtastic::Routing r;
    r.variant.set_error_reason(error);
    auto p = data_packet(from, me, 5, meshtastic::routing_encode(r), 900);
    p.payload_variant.decoded()->request_id = request_id;
    p.hop_start = 3;
    p.hop_limit = 1;
    p.relay_node = 0x1b;
    p.rx_snr = 4.5f;
    return p;
}

// A connected radio whose history is open and whose node database holds the peer and a relay.
class SendFixture : public ::testing::Test {
public:
    void SetUp() override {
        h.start_task(session);
        // The radio's own number goes in ahead of the node entries, the order in which a radio
        // reports them on connecting.
        h.feed(my_info_message(me));
        h.feed(node_info(peer, "Peer", "key-of-peer"));
        h.feed(node_info(relay_node, "Hilltop"));
        // The entries are handled on the mesh task, so the history is not fetched until both have
        // been announced.
        ASSERT_TRUE(h.settle_until([&] { return h.notes_of("node").size() == 2; }));
        store = h.mesh->history();
        ASSERT_TRUE(store);
        // Drops the notes from connecting, so that a test can compare the full list of its own.
        h.take_notes();
    }
    Result<store::StoredMessage> send(std::string conv, std::string text, std::uint32_t reply = 0, bool emoji = false) {
        return h.run(send_to_conversation(*h.mesh, *session, std::move(conv), std::move(text), reply, emoji));
    }
    // The packet must have a delivery row, since the inner optional is read without a check.
    std::vector<std::string> kinds(std::uint32_t id) {
        std::vector<std::string> out;
        auto row = store->delivery(id);
        for (const auto& e : row.value()->events) out.push_back(e.kind);
        return out;
    }
    std::string status(std::uint32_t id) {
        auto conn = store::ConnectionAccess::of(*store);
        auto stmt = store::sql::Stmt::prepare(conn.db(), "SELECT status FROM messages WHERE packet_id = ?1");
        (void)stmt->bind(1, std::int64_t{id});
        // A packet without a message gives "(none)", which can't be mistaken for a real status.
        if (!*stmt->step()) return "(none)";
        return *stmt->text(0);
    }
    json verdict(std::uint32_t id) { return h.notes_of("delivery").back().data["verdict"]; }
    // Lets the outcome timer of `id` run out.
    void wait_for_timer(std::uint32_t id) {
        // back() needs at least one event. The hand-over has recorded one by the time this is
        // called.
        test_support::run_until(h.io, [&] { return kinds(id).back() == "noConfirmation"; });
    }

    // Declared first and so destroyed last: the fixture's references to session and store go
    // before the harness that works with them.
    MeshHarness h;
    std::shared_ptr<ScriptedSession> session = std::make_shared<ScriptedSession>(me);
    std::shared_ptr<store::Store> store;
};

TEST_F(SendFixture, RefusedBeforeAnythingIsStored) {
    struct Row {
        std::string conv;
        std::string text;
        const char* error;
    };
    // The limit counts bytes, not characters: 67 euro signs of three bytes each make 201, as do
    // 201 letters. Text is trimmed before it is checked, so a tab and an ideographic space leave
    // nothing to send. Channel 8 lies just past the last index, 7. Node numbers must fit 32 bits,
    // and 4660 is this radio itself.
    const Row rows[] = {
        {"xx:1", "hi", "Unknown conversation xx:1"},
        {"ch", "hi", "Unknown conversation ch"},
        {"ch:", "hi", "cannot parse integer from empty string"},
        {"ch:8", "hi", "No such channel"},
        {"dm:-1", "hi", "invalid digit found in string"},
        {"dm:99999999999", "hi", "number too large to fit in target type"},
        {"dm:5", " \t\xE3\x80\x80 ", "Nothing to send"},
        {"dm:5", std::string(201, 'a'), "Too long: 201 of 200 bytes"},
        {"dm:5", [] { std::string t; for (int i = 0; i < 67; ++i) t += "\xE2\x82\xAC"; return t; }(),
         "Too long: 201 of 200 bytes"},
        {"dm:4660", "hi", "That's this radio"},
    };
    for (const auto& r : rows) {
        auto sent = send(r.conv, r.text);
        ASSERT_FALSE(sent) << r.conv;
        EXPECT_EQ(sent.error().message(), r.error) << r.conv;
    }
    // A refusal has to come before any side effect: nothing was handed to the session and nothing
    // was announced.
    EXPECT_TRUE(session->sent.empty());
    EXPECT_TRUE(h.take_notes().empty());

    // This session doesn't know the radio's own number yet, and a send can't go on without it.
    auto unready = std::make_shared<ScriptedSession>(std::nullopt);
    auto early = h.run(send_text(*h.mesh, *unready, peer, 0, "hi", 0, false, 1, std::nullopt));
    EXPECT_EQ(early.error().message(), "The radio hasn't finished connecting");
}

TEST_F(SendFixture, TheWholeDirectMessageStory) {
    // The send happens at t0 + 1000 and the confirmation at t0 + 3400, which gives the 2.4 s in
    // the final text.
    h.now = t0 + 1000;
    auto sent = send("dm:5", "  hello  ");
    ASSERT_TRUE(sent) << sent.error().message();
    EXPECT_EQ(sent->text, "hello");
    EXPECT_EQ(sent->status, "sending");
    EXPECT_TRUE(sent->pki) << "the peer's key is known";
    EXPECT_NE(sent->id, 0);
    const auto id = sent->packet_id;
    // An odd id can't be 0, the value that stands for no id in this protocol.
    EXPECT_EQ(id % 2, 1u);

    ASSERT_EQ(session->sent.size(), 1u);
    const auto& packet = session->sent[0].packet;
    // The send doesn't wait for an acknowledgement, so what became of the message is left to later
    // reports and the outcome timer.
    EXPECT_FALSE(session->sent[0].wait);
    EXPECT_EQ(packet.to, peer);
    EXPECT_EQ(packet.id, id);
    EXPECT_TRUE(packet.want_ack);
    EXPECT_EQ(packet.hop_limit, 3u);
    EXPECT_EQ(packet.hop_start, 3u);
    // The packet itself isn't marked as encrypted; the message's pki flag above comes from the
    // peer's known key.
    EXPECT_FALSE(packet.pki_encrypted);
    EXPECT_EQ(packet.payload_variant.decoded()->payload, bytes("hello"));
    // The single entry equals the packet's hop limit of 3.
    EXPECT_EQ(h.delays, std::vector<std::uint32_t>{3}) << "the outcome timer started";
    EXPECT_EQ(h.note_types(), std::vector<std::string>{"message"});

    auto row = *store->delivery(id);
    EXPECT_EQ(store::serialize_delivery_events(row->events), R"([{"t":1700000001000,"kind":"handed"}])");
    EXPECT_TRUE(row->pki);

    // The two equal reports leave one "queued" and one "transmitted" event in the final list.
    // Neither settles the outcome, so the title stays "Sending".
    h.feed(queue_status(id, 0, 15));
    h.feed(queue_status(id, 0, 15));
    h.settle();
    EXPECT_EQ(verdict(id)["title"], "Sending");

    // The radio log watcher's road: a relay heard passing it on.
    auto relay = store::event_at(h.now, "relayHeard");
    relay.relay = 0x1b;
    // The log gives just the byte 0x1b; looking it up among the stored nodes yields the full
    // number, and through it the name Hilltop in the detail.
    relay.via = resolve_relay_node(*store, me, 0x1b);
    relay.snr = 6.5f;
    EXPECT_EQ(relay.via, relay_node);
    // Recorded straight through the sink and not by way of the mesh task, so the verdict can be
    // read without settling first.
    ASSERT_TRUE(record_delivery_event(h.mesh->sink(), *store, me, id, relay));
    EXPECT_EQ(verdict(id)["title"], "Sending") << "a relay heard is no verdict by itself";
    EXPECT_EQ(status(id), "sending");

    h.feed(packet_message(routing(me, id, 0)));  // this radio heard it repeated
    h.settle();
    EXPECT_EQ(status(id), "sent");
    EXPECT_EQ(verdict(id)["detail"], "Your radio heard Hilltop (6.5 dB) pass it on. Waiting for Peer to confirm it arrived.");

    h.now = t0 + 3400;
    // This is the same acknowledgement as before except for its sender. Coming from the peer, it
    // proves arrival and moves the status from "sent" to "delivered".
    h.feed(packet_message(routing(peer, id, 0)));
    h.settle();
    EXPECT_EQ(kinds(id), (std::vector<std::string>{"handed", "queued", "transmitted", "relayHeard", "repeated",
                                                   "confirmed"}));
    EXPECT_EQ(status(id), "delivered");
    auto v = verdict(id);
    EXPECT_EQ(v["outcome"], "confirmed");
    EXPECT_EQ(v["title"], "Peer confirmed it");
    EXPECT_EQ(v["detail"], "Peer's radio acknowledged it over 2 hops, 2.4 s after you sent it. The answer came back "
                           "through Hilltop. It was sent once.");
    auto statuses = h.notes_of("status");
    // Six events gave two status notes, because a note goes out when the status changes: to "sent"
    // on the repeat and to "delivered" on the confirmation.
    ASSERT_EQ(statuses.size(), 2u);
    EXPECT_EQ(statuses[1].data["status"], "delivered");
    EXPECT_TRUE(statuses[1].data["error"].is_null());

    // The timer's check, run now: an outcome is there, so it adds nothing.
    h.run(await_delivery_outcome(store, h.mesh->sink(), h.mesh->clock(), std::chrono::milliseconds(0), id, me));
    EXPECT_EQ(kinds(id).back(), "confirmed");
}

TEST_F(SendFixture, StoriesThatEndOtherwise) {
    struct Row {
        const char* name;
        std::function<void(SendFixture&, std::uint32_t id)> after;  // what happens once it was handed over
        Status outcome;
        const char* verdict;
        const char* title;
        const char* status;
        const char* last_kind;
    };
    const Row rows[] = {
        {"routing error from a relay",
         [](SendFixture& f, std::uint32_t id) {
             f.h.feed(queue_status(id, 0));
             // The error comes from the relay and not from the peer, so the verdict can name the
             // radio where the message got stuck.
             f.h.feed(packet_message(routing(relay_node, id, 1)));
             f.h.settle();
         },
         {}, "failed", "A radio on the way (Hilltop) gave up on it", "failed", "error"},
        {"refused by the radio",
         [](SendFixture& f, std::uint32_t id) {
             // A result other than 0 in the queue status means the radio didn't accept the packet,
             // so it was never on the air.
             f.h.feed(queue_status(id, 3, 0, 16));
             f.h.settle();
         },
         {}, "failed", "Your radio wouldn't take it", "failed", "refused"},
        {"send failed", [](SendFixture&, std::uint32_t) {}, fail("The connection to the radio closed"), "failed",
         "It never reached your radio", "failed", "sendFailed"},
        {"no confirmation", [](SendFixture& f, std::uint32_t id) {
             f.h.feed(queue_status(id, 0));
             f.h.settle();
             f.wait_for_timer(id);
         },
         {}, "unconfirmed", "No report back at all", "unconfirmed", "noConfirmation"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        session->outcome = [&](const meshtastic::MeshPacket&) { return r.outcome; };
        // One hour keeps the timer from adding an event to the stories that end otherwise; the one
        // that needs it to fire gets 20 ms.
        h.outcome_delay = std::string_view(r.name) == "no confirmation" ? std::chrono::milliseconds(20)
                                                                          : std::chrono::hours(1);
        auto sent = send("dm:5", r.name);
        ASSERT_EQ(sent.has_value(), r.outcome.has_value());
        // The id is taken from the session, because a failed send returns an error and no message.
        // The message is stored all the same and can be looked up.
        const auto id = session->sent.back().packet.id;
        r.after(*this, id);
        EXPECT_EQ(verdict(id)["outcome"], r.verdict);
        EXPECT_EQ(verdict(id)["title"], r.title);
        EXPECT_EQ(status(id), r.status);
        EXPECT_EQ(kinds(id).back(), r.last_kind);
        // The rows share one history and conversation, so the message of this round is the last
        // one.
        auto message = store->messages("dm:5", std::nullopt, std::nullopt)->back();
        EXPECT_EQ(message.error, r.title) << "the failure sentence is the verdict's title";
    }
    // Index 2 is the "send failed" row. The session's own words are kept in the event's detail,
    // while the message shows the verdict's title.
    EXPECT_EQ((*store->delivery(session->sent[2].packet.id))->events.back().detail, "The connection to the radio closed");
}

// A sender with a time limit waited for the answer itself: a wait that ran out means the radio
// took it and nothing came back; any other failure is the sender's to report.
TEST_F(SendFixture, ASendWithAnAckTimeLimit) {
    struct Row {
        const char* name;
        std::uint32_t to;
        Status outcome;
        std::vector<std::string> kinds;
        const char* status;
    };
    // The first two outcomes differ just in their error text, so that text is what marks a wait
    // that ran out. The third row has the same text but went to everyone: no addressee was to
    // confirm it, so it stays at "handed" and "sending".
    const Row rows[] = {
        {"no answer in time", peer, fail(radio::no_acknowledgement_text(std::chrono::seconds(30))),
         {"handed", "noConfirmation"}, "unconfirmed"},
        {"connection closed", peer, fail("The connection closed while waiting for an acknowledgement"), {"handed"},
         "sending"},
        {"channel message", meshtastic::broadcast_address,
         fail(radio::no_acknowledgement_text(std::chrono::seconds(30))), {"handed"}, "sending"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        session->outcome = [&](const meshtastic::MeshPacket&) { return r.outcome; };
        auto sent = h.run(send_text(*h.mesh, *session, r.to, 0, r.name, 0, false, 1, std::chrono::seconds(30)));
        ASSERT_FALSE(sent);
        EXPECT_EQ(sent.error(), r.outcome.error());
        // Giving a time limit is what makes the session wait; the same 30 s must reach it
        // unchanged.
        ASSERT_TRUE(session->sent.back().wait);
        EXPECT_EQ(session->sent.back().timeout, std::chrono::seconds(30));
        const auto id = session->sent.back().packet.id;
        EXPECT_EQ(kinds(id), r.kinds);
        EXPECT_EQ(status(id), r.status);
    }
    EXPECT_EQ(verdict(session->sent[0].packet.id)["title"], "No report back at all");
    EXPECT_TRUE(h.delays.empty()) << "no timer for a send that failed";
}

TEST_F(SendFixture, ChannelMessagesAndReactions) {
    auto first = send("ch:2", "to all");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->conv, "ch:2");
    EXPECT_FALSE(first->pki);
    const auto id = first->packet_id;
    // A channel message goes to the broadcast address, and the channel index travels in the
    // packet.
    EXPECT_EQ(session->sent.back().packet.to, 0xFFFFFFFFu);
    EXPECT_EQ(session->sent.back().packet.channel, 2u);
    EXPECT_TRUE(h.delays.empty()) << "channel messages get no outcome timer";
    EXPECT_EQ(kinds(id), std::vector<std::string>{"handed"});

    // Hearing the packet repeated is the best outcome a channel message gets here, so the verdict
    // speaks of a nearby radio and not of a recipient.
    h.feed(packet_message(routing(me, id, 0)));
    h.settle();
    EXPECT_EQ(status(id), "sent");
    EXPECT_EQ(verdict(id)["title"], "Sent: a nearby radio passed it on");

    auto second = send("ch:0", "anyone?");
    // Code 5 from this radio says that it ran out of retries. For a channel message that means
    // nobody was heard repeating it, so it is recorded as "noConfirmation" with detail "noRepeat"
    // and ends as "unconfirmed", not "failed".
    h.feed(packet_message(routing(me, second->packet_id, 5)));
    h.settle();
    EXPECT_EQ(status(second->packet_id), "unconfirmed");
    EXPECT_EQ(verdict(second->packet_id)["title"], "No radio repeated it");
    auto last = (*store->delivery(second->packet_id))->events.back();
    EXPECT_EQ(last.kind, "noConfirmation");
    EXPECT_EQ(last.code, "MAX_RETRANSMIT");
    EXPECT_EQ(last.detail, "noRepeat");

    // A reaction is a text message with emoji set to 1 and the id of the packet it answers. Both
    // must be in the packet sent as well as in the stored message.
    auto reaction = send("ch:2", "\xF0\x9F\x91\x8D", id, true);
    ASSERT_TRUE(reaction);
    EXPECT_TRUE(reaction->emoji);
    EXPECT_EQ(reaction->reply_id, id);
    const auto& data = *session->sent.back().packet.payload_variant.decoded();
    EXPECT_EQ(data.emoji, 1u);
    EXPECT_EQ(data.reply_id, id);
    EXPECT_EQ(store->messages("ch:2", std::nullopt, std::nullopt)->back().emoji, true);

    // A routing error for a packet without a delivery row fails its message directly.
    store::StoredMessage untracked;
    untracked.conv = "dm:5";
    untracked.packet_id = 4242;
    untracked.outgoing = true;
    untracked.status = "sending";
    // Inserting the message directly creates no delivery events, unlike a send.
    ASSERT_TRUE(store->insert_message(untracked));
    h.feed(packet_message(routing(peer, 4242, 35)));
    h.settle();
    EXPECT_EQ(status(4242), "failed");
}

TEST_F(SendFixture, WithoutAnOpenHistoryTheMessageIsOnlyAnnounced) {
    // The fixture's own pointer keeps the store usable, so the test can look into it afterwards.
    h.mesh->storage_side()->take_history();
    auto sent = send("dm:5", "untracked");
    ASSERT_TRUE(sent);
    // An id of 0 shows that no row was written. The key lookup needs the history too, so pki is
    // false although the peer has a key.
    EXPECT_EQ(sent->id, 0);
    EXPECT_FALSE(sent->pki);
    EXPECT_EQ(h.note_types(), std::vector<std::string>{"message"});
    EXPECT_FALSE(*store->delivery(sent->packet_id));
    EXPECT_TRUE(h.delays.empty());
}

TEST_F(SendFixture, ARequestedTelemetryAnswerIsRecordedOnce) {
    meshtastic::Telemetry t;
    t.variant.set_device_metrics().battery_level = 77;
    // Built once, so the requester and the mesh task get the same packet with the same id, 555.
    const auto answer = [&] {
        auto p = data_packet(peer, me, 67, meshtastic::telemetry_encode(t), 555);
        return p;
    }();
    // The session answers the requester and, like every received packet, hands it to the mesh task.
    session->answer = [&](const link::Bytes&, std::uint32_t, std::uint32_t) -> Result<meshtastic::MeshPacket> {
        h.feed(packet_message(answer));
        return answer;
    };
    auto got = h.run(request_telemetry(*h.mesh, *session, "device", peer, 0));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->variant.device_metrics()->battery_level, 77u);
    h.settle();
    // The answer arrived by two roads, and one note and one row show that it was recorded on just
    // one of them.
    EXPECT_EQ(h.notes_of("telemetry").size(), 1u);
    EXPECT_EQ(store->telemetry_history(peer, 0)->size(), 1u);

    ASSERT_TRUE(h.run(request_position(*h.mesh, *session, peer)));
    // The three values are port, addressee and channel: a position request to the peer on channel
    // 0. The scripted answer is still the telemetry packet, so its content plays no part here.
    EXPECT_EQ(session->requests.back(), (std::array<std::uint32_t, 3>{3, peer, 0}));
}

}  // namespace
}  // namespace zorvi::mesh
