/*
 * Starts sessions, feeds them radio traffic and checks what they send, report and finally return.
 * Tests that need a believable radio use OnSimulator over loopback TCP; tests that need exact
 * frames or order use OnHandLink and play the far end themselves. In both, a Recorder collects the
 * events, and the task's Outcome tells why the session ended. Sessions work on other threads, so
 * checks poll with eventually() or block in run() before they read a result. What a session refers
 * to, such as a FakeClock or the Recorder, has to outlive it, so the order of declarations
 * matters.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <future>
#include <set>

#include "harness.hpp"
#include "simulated_radio.hpp"
#include "support/eventually.hpp"

using zorvi::test_support::hang_limit;

namespace zorvi::session::test {
namespace {

namespace pb = ::meshtastic;
using meshtastic::FromRadio;
using meshtastic::MeshPacket;

constexpr std::uint32_t own = 0x0a1b2c3d;
constexpr std::uint32_t remote = 0x10000002;
constexpr std::uint32_t third = 0x10000003;
constexpr const char* silent_text =
    "The radio didn't answer. It may be in its bootloader, running other firmware, or busy. Try Flash firmware, "
    "or replug it.";

// The sink writes into the caller's recorder by reference, so the recorder must outlive the
// session. The sender offered to the hook isn't needed, as these tests only listen.
StartHooks recording(Recorder& recorder) {
    StartHooks hooks;
    hooks.make_sink = [&recorder](link::Sender<FromRadio>) { return recorder.sink(); };
    return hooks;
}

void stop(Session::Started& started);

// A session on a real simulated radio over loopback TCP.
struct OnSimulator {
    sim::SimulatedRadio sim;
    std::shared_ptr<radio::Radio> radio = std::make_shared<radio::Radio>(radio::RadioOptions{1ms});
    Recorder recorder;
    Session::Started started;
    std::uint16_t port = 0;

    explicit OnSimulator(std::size_t nodes = 0) : sim(model(nodes)) { port = sim.listen_tcp(); }
    // The session must end before the recorder it reports to goes, and the radio see its link close.
    ~OnSimulator() {
        stop(started);
        // stop() ends the task but leaves the pointer, so the session is dropped here, ahead of
        // the radio. Only then is the client count expected to reach zero.
        started.session.reset();
        radio.reset();
        sim.simulator().wait_for_tcp_clients(0, hang_limit);
    }

    // Replaces the standard model's other nodes with the number asked for. The own node isn't
    // among them, so a session on model(3) ends up knowing four.
    static sim::RadioModel model(std::size_t nodes) {
        auto m = sim::RadioModel::standard(own);
        m.nodes = sim::make_nodes(nodes);
        return m;
    }

    // Returns as soon as the session exists, before its handshake is done, which the test of a
    // silent radio needs. The reference holds until started is replaced or reset.
    Session& start(SessionOptions options = quick_options()) {
        auto link = open_tcp(port);
        EXPECT_TRUE(link) << (link ? "" : link.error().message());
        started = Session::start(*radio, radio::TcpTarget{"127.0.0.1", port}, std::move(*link),
                                 std::make_shared<std::atomic<bool>>(false), recording(recorder), std::move(options));
        return *started.session;
    }

    // Waits for the "ready" event in the recorder, so a test that counts events or packets starts
    // after the handshake.
    Session& start_ready(SessionOptions options = quick_options()) {
        auto& s = start(std::move(options));
        EXPECT_TRUE(eventually([&] { return recorder.ready(); }));
        return s;
    }

    // The admin messages the client sent to `to`, in order.
    std::vector<pb::AdminMessage> admin_sent_to(std::uint32_t to) const {
        // Works from the packets as the simulator received them, so it also shows the key requests
        // a session adds on its own.
        std::vector<pb::AdminMessage> out;
        for (const auto& p : sim.packets_from_client()) {
            if (p.to() != to || p.decoded().portnum() != pb::ADMIN_APP) continue;
            pb::AdminMessage m;
            m.ParseFromString(p.decoded().payload());
            out.push_back(m);
        }
        return out;
    }

    // Frames that don't parse are skipped; the rest keep their order of arrival.
    std::vector<pb::ToRadio> received() {
        std::vector<pb::ToRadio> out;
        for (const auto& r : sim.simulator().received())
            if (auto m = sim::parse_to_radio(r.payload)) out.push_back(*m);
        return out;
    }
};

// Usable on a session that never started and on one that has already ended, since several tests
// wait for the task themselves before a destructor calls this.
void stop(Session::Started& started) {
    if (!started.session) return;
    started.session->shut_down();
    run(started.task.wait());
}

link::Bytes bytes_of(const std::string& s) { return link::Bytes(s.begin(), s.end()); }

TEST(SessionHandshake, CompletesAgainstTheSimulator) {
    struct Row {
        const char* name;
        std::size_t nodes;
        bool no_nodes;
        std::size_t known;  // nodes in the state afterwards, the own one included
    };
    // In the last row the simulator does have a thousand nodes. That only the own one is known
    // afterwards shows that they were left out on request, not that there were none.
    const Row rows[] = {{"three nodes", 3, false, 4}, {"a thousand nodes", 1000, false, 1001}, {"no nodes", 1000, true, 1}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        OnSimulator t(row.nodes);
        t.radio->set_no_nodes(row.no_nodes);
        // Uses the default limits instead of the quick ones, so the handshake with a thousand
        // nodes is also checked against the ordinary settings.
        auto& session = t.start_ready(SessionOptions{});

        EXPECT_EQ(t.recorder.phases(), (std::vector{radio::Phase::configuring, radio::Phase::ready}));
        ASSERT_TRUE(t.sim.wait_for_handshakes(1, 10s));
        auto handshakes = t.sim.handshakes();
        ASSERT_EQ(handshakes.size(), 1u);
        // The fixed id 69420 asks for a configuration without nodes. Other handshakes set the top
        // bit, which 69420 (0x10f2c) lacks, so an ordinary id can't be mistaken for it.
        if (row.no_nodes)
            EXPECT_EQ(handshakes[0].config_id, 69420u);
        else
            EXPECT_NE(handshakes[0].config_id & 0x80000000u, 0u);

        auto state = run(session.snapshot());
        EXPECT_TRUE(state.config_complete);
        EXPECT_EQ(state.nodes.size(), row.known);
        EXPECT_EQ(state.channels.size(), 8u);
        EXPECT_EQ(run(session.my_node_num()), std::optional<std::uint32_t>(own));
        EXPECT_EQ(session.tcp_host(), std::optional<std::string>("127.0.0.1"));

        // The message that completed the handshake reaches the sink before "ready", as the last one.
        auto events = t.recorder.events();
        // The last event is the "ready" status and the one looked at below is just before it, so
        // the list has to be long enough for that index.
        ASSERT_GE(events.size(), 3u);
        auto* last = std::get_if<radio::session_event::FromRadio>(&events[events.size() - 2]);
        ASSERT_NE(last, nullptr);
        EXPECT_NE(last->message.payload_variant.config_complete_id(), nullptr);
        // The radio hands out this very session, not a second object for the same link.
        EXPECT_EQ(t.radio->session().value().get(), &session);
    }
}

// The interval is 60 s on the fake clock: nothing may go out after 59 s, one heartbeat must after
// 60 s. Since "nothing was sent" can't be waited for, markers are queued behind whatever the
// session sent, and the trail is compared once they arrive.
TEST(SessionHandshake, HeartbeatsFollowTheirIntervalOnTheSessionsClock) {
    // Declared first so that it outlives the session, whose threads read it until they end.
    FakeClock clock;
    OnSimulator t;
    auto& session = t.start_ready(quick_options(clock));

    // What reached the radio, in order: 'h' for a session heartbeat, 'm' for one of the test's
    // markers (a heartbeat with a nonce; the session's carry none).
    auto trail = [&] {
        std::string out;
        for (const auto& m : t.received())
            if (m.has_heartbeat()) out += m.heartbeat().nonce() ? 'm' : 'h';
        return out;
    };
    // Frames reach the radio in the order they were queued: once a marker has arrived, so has
    // every heartbeat the session sent before it.
    std::uint32_t markers = 0;
    // Counting up before use keeps the nonce above zero, which is what tells a marker from the
    // session's own heartbeat. It returns only when the simulator has received as many markers as
    // were sent.
    auto mark = [&] {
        meshtastic::ToRadio beat;
        beat.payload_variant.set_heartbeat({.nonce = ++markers});
        ASSERT_TRUE(session.queue_to_radio(meshtastic::to_radio_encode(beat)));
        auto arrived = [&] { return std::ranges::count(trail(), 'm') == static_cast<std::ptrdiff_t>(markers); };
        ASSERT_TRUE(eventually(arrived)) << trail();
    };
    auto heartbeats = [&] { return std::ranges::count(trail(), 'h'); };

    mark();
    clock.advance(59s);
    mark();
    EXPECT_EQ(trail(), "mm");
    // 59 s and 1 s make the full interval, so the first heartbeat is now due.
    clock.advance(1s);
    ASSERT_TRUE(eventually([&] { return heartbeats() >= 1; })) << trail();
    // The next interval counts from the heartbeat just sent, so another 59 s must again bring
    // nothing before the marker.
    clock.advance(59s);
    mark();
    EXPECT_EQ(trail(), "mmhm");
    clock.advance(1s);
    ASSERT_TRUE(eventually([&] { return heartbeats() >= 2; })) << trail();
    // After a long stall one heartbeat goes out, not one for every minute missed.
    clock.advance(10min);
    ASSERT_TRUE(eventually([&] { return heartbeats() >= 3; })) << trail();
    // Extra heartbeats for the missed minutes would have been queued ahead of this marker and
    // would show as more than one 'h' after the previous one.
    mark();
    EXPECT_EQ(trail(), "mmhmhhm");
}

// The request for the configuration is sent, repeated once after 1 s and abandoned after 2 s. The
// reason comes back as the task's Outcome; the recorder sees no further phase after "configuring".
TEST(SessionHandshake, SilentRadioIsGivenUpAfterOneResend) {
    OnSimulator t;
    // Set before the session starts, or the handshake could be answered first.
    t.sim.simulator().set_silent(true);
    auto options = quick_options();
    // This test runs on the real clock, so with the quick options' 30 s it would take that long to
    // give up.
    options.resend_config_after = 1s;
    options.give_up_after = 2s;
    t.start(options);
    EXPECT_EQ(run(t.started.task.wait()), Outcome(silent_text));
    std::vector<std::uint32_t> nonces;
    for (const auto& m : t.received())
        if (m.has_want_config_id()) nonces.push_back(m.want_config_id());
    // The repeat carries the same id, so an answer to either request would complete the handshake.
    ASSERT_EQ(nonces.size(), 2u);
    EXPECT_EQ(nonces[0], nonces[1]);
    EXPECT_EQ(t.recorder.phases(), std::vector{radio::Phase::configuring});
}

// A new id for each call, so that the acknowledgement of an earlier packet can't be taken for this
// one's.
MeshPacket text_packet(std::uint32_t to) {
    MeshPacket p;
    p.to = to;
    p.id = new_packet_id();
    p.want_ack = true;
    p.hop_limit = 3;
    p.payload_variant.set_decoded({.portnum = 1, .payload = bytes_of("hello")});
    return p;
}

TEST(SessionRequests, AcknowledgementsAndRoutingErrors) {
    OnSimulator t;
    auto& session = t.start_ready();
    struct Row {
        // Empty leaves the simulator's ordinary acknowledgement in place.
        std::optional<sim::AckScript> script;
        std::chrono::milliseconds timeout;
        // Empty means that the send must succeed.
        std::optional<std::string> error;
    };
    // Code 0 is how a routing message says that there was no error, so it counts as an
    // acknowledgement. The last row's "0s" is its 60 ms limit cut to whole seconds.
    const Row rows[] = {
        {std::nullopt, 2s, std::nullopt},
        {sim::AckScript::routing_error(0, remote), 2s, std::nullopt},
        {sim::AckScript::routing_error(5), 2s, "Nobody repeated it or answered, after every retry"},
        {sim::AckScript::routing_error(33), 2s, "Not authorised: add this radio's public key to that node's admin keys"},
        {sim::AckScript::routing_error(39, remote), 2s, "The mesh reported PKI_SEND_FAIL_PUBLIC_KEY"},
        {sim::AckScript::routing_error(77), 2s, std::nullopt},  // an unnamed code is no failure
        {sim::AckScript::silence(), 60ms, "No acknowledgement within 0s"},
    };
    for (const auto& row : rows) {
        // The script covers one acknowledgement, so a row can't influence the next.
        if (row.script) t.sim.script_next_ack(*row.script);
        auto r = run(session.send_and_await_ack(text_packet(remote), row.timeout, true));
        if (row.error) {
            ASSERT_FALSE(r) << *row.error;
            EXPECT_EQ(r.error().message(), *row.error);
        } else {
            EXPECT_TRUE(r) << r.error().message();
        }
    }
    // Without waiting, nothing is registered and the call returns once queued.
    t.sim.script_next_ack(sim::AckScript::silence());
    // With waiting switched on, the one hour limit would hold the test here.
    EXPECT_TRUE(run(session.send_and_await_ack(text_packet(remote), 1h, false)));
}

// Three ways for a request to end: a routing error, an answer from the node that was asked, and
// its time limit. An answer with the right request id but the wrong sender must not end it.
TEST(SessionRequests, RequestEndsOnARoutingFailureOrTheAnswerOfTheNodeAsked) {
    OnSimulator t;
    auto& session = t.start_ready();

    // The routing error settles the request at once; the 2 s limit is not what ends it.
    t.sim.script_next_ack(sim::AckScript::routing_error(8, remote));
    auto refused = run(session.request(bytes_of("q"), 256, remote, 0, 2s));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "The node received the request but didn't respond");

    // A forged answer from a third node is ignored; the wait goes on until the node asked answers.
    auto pending = asio::co_spawn(runtime::scheduler(), session.request(bytes_of("q"), 256, remote, 0, 5s),
                                  asio::use_future);
    std::uint32_t id = 0;
    // The refused request above is in the simulator's log as well, so the pending one is there
    // once two are counted. The loop leaves the id of the later one in id.
    ASSERT_TRUE(eventually([&] {
        int requests = 0;
        for (const auto& p : t.sim.packets_from_client())
            if (p.decoded().portnum() == 256) ++requests, id = p.id();
        return requests == 2;
    }));
    // The answers differ only in sender and text. Both carry the pending request's id, so the
    // sender is the one thing that can tell them apart.
    auto answer = [&](std::uint32_t from, const char* text) {
        pb::MeshPacket p;
        p.set_from(from);
        p.set_to(own);
        p.mutable_decoded()->set_portnum(static_cast<pb::PortNum>(256));
        p.mutable_decoded()->set_payload(text);
        p.mutable_decoded()->set_request_id(id);
        t.sim.inject_packet(p);
    };
    // The forged answer goes first: if the sender weren't checked, it would be the one returned.
    answer(third, "forged");
    answer(remote, "genuine");
    auto r = pending.get();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->from, remote);
    EXPECT_EQ(r->payload_variant.decoded()->payload, bytes_of("genuine"));

    // Node numbers are printed with eight hex digits, leading zeros included, and the 50 ms limit
    // appears as whole seconds.
    auto silent = run(session.request(bytes_of("q"), 256, 0x00abcdef, 0, 50ms));
    ASSERT_FALSE(silent);
    EXPECT_EQ(silent.error().message(), "No answer from !00abcdef within 0s (out of range, asleep, or busy?)");
}

TEST(SessionRequests, CloseEndsTheSessionAndEveryWait) {
    OnSimulator t;
    auto& session = t.start_ready();
    // With a limit of one hour, only the close can end this wait during the test.
    auto pending = asio::co_spawn(runtime::scheduler(), session.request(bytes_of("q"), 256, remote, 0, 1h),
                                  asio::use_future);
    // Once the request has reached the simulator it is certainly under way, so the close meets a
    // real wait.
    ASSERT_TRUE(eventually([&] { return !t.sim.packets_from_client().empty(); }));
    run(t.radio->close());
    // A deliberate close gives an Outcome without text; lost links and silent radios give a
    // reason.
    EXPECT_EQ(run(t.started.task.wait()), Outcome());
    auto r = pending.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "The connection closed while waiting for an answer");
    EXPECT_FALSE(session.shut_down());  // the signal was taken once
}

pb::AdminMessage::PayloadVariantCase kind_of(const pb::AdminMessage& m) { return m.payload_variant_case(); }

meshtastic::AdminMessage::PayloadVariant set_owner(const char* name) {
    meshtastic::AdminMessage::PayloadVariant v;
    v.set_set_owner().long_name = name;
    return v;
}

// Follows the session key through its life. Setting something on a remote node needs a key from
// that node, so the first change costs two messages and later ones cost one while the key is
// fresh. The order of message kinds shows when a key was fetched.
TEST(SessionAdmin, RemoteKeyIsFetchedCachedAndFetchedAgainWhenOldOrExpired) {
    // Declared first so that it outlives the session, whose threads read it until they end.
    FakeClock clock;
    OnSimulator t;
    auto& session = t.start_ready(quick_options(clock));
    t.sim.add_admin_node(remote);

    auto set = [&](const char* name) { return run(session.admin_request(remote, set_owner(name), false)); };
    auto sent_kinds = [&] {
        std::vector<pb::AdminMessage::PayloadVariantCase> kinds;
        for (const auto& m : t.admin_sent_to(remote)) kinds.push_back(kind_of(m));
        return kinds;
    };
    using K = pb::AdminMessage;

    ASSERT_TRUE(set("one"));
    auto sent = t.admin_sent_to(remote);
    // The key request goes out without a passkey, since none is known yet; the change itself
    // carries the key just received.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].get_config_request(), pb::AdminMessage_ConfigType_SESSIONKEY_CONFIG);
    EXPECT_TRUE(sent[0].session_passkey().empty());
    EXPECT_EQ(sent[1].set_owner().long_name(), "one");
    EXPECT_EQ(sent[1].session_passkey(), t.sim.admin_key(remote));
    EXPECT_EQ(session.admin_key(remote), bytes_of(t.sim.admin_key(remote)));

    // Just under the limit of 240 s, so "two" adds a single message. One second later the limit is
    // reached, and "three" has to ask for a key first.
    clock.advance(239s);
    ASSERT_TRUE(set("two"));  // the cached key serves
    clock.advance(1s);
    ASSERT_TRUE(set("three"));  // 240 s old: fetched again
    EXPECT_EQ(sent_kinds(), (std::vector{K::kGetConfigRequest, K::kSetOwner, K::kSetOwner, K::kGetConfigRequest,
                                         K::kSetOwner}));

    // The node reports the key expired: it is dropped, and the next request fetches a new one.
    t.sim.expire_admin_key(remote);
    // The session can't know that the node has expired the key, so it sends the old one and learns
    // of it from the refusal. The change isn't repeated by itself; the caller is told to try
    // again.
    auto expired = set("four");
    ASSERT_FALSE(expired);
    EXPECT_EQ(expired.error().message(), "The admin session expired; try again");
    EXPECT_EQ(session.admin_key(remote), std::nullopt);
    ASSERT_TRUE(set("five"));
    auto kinds = sent_kinds();
    // Five messages up to "three", one refused change for "four", then a key request and a change
    // for "five". The new key request is therefore at index 6.
    ASSERT_EQ(kinds.size(), 8u);
    EXPECT_EQ(kinds[6], K::kGetConfigRequest);
    EXPECT_EQ(t.admin_sent_to(remote).back().session_passkey(), t.sim.admin_key(remote));
    EXPECT_EQ(t.sim.model().self.user().long_name().empty(), false);

    // Two failures in a row: "six" still has a cached key and is refused for it, "seven" has none
    // and gets none from the node.
    t.sim.withhold_admin_key(remote, true);
    t.sim.expire_admin_key(remote);
    ASSERT_FALSE(set("six"));  // refused with the old key, which is dropped
    auto withheld = set("seven");
    ASSERT_FALSE(withheld);
    EXPECT_EQ(withheld.error().message(), "!10000002 didn't hand out an admin session key");
}

// A third node answers in place of the one asked. The answer must neither end the request nor
// store a key under either node's number.
TEST(SessionAdmin, ForgedAnswerFromAThirdNodeIsIgnored) {
    OnSimulator t;
    // The same limit serves the ignored answer and the genuine one, so it must leave a loaded
    // machine time for the latter.
    auto& session = t.start_ready(quick_options());
    t.sim.add_admin_node(remote);
    t.sim.forge_admin_answers(remote, third);

    meshtastic::AdminMessage::PayloadVariant ask;
    ask.set_get_owner_request(true);
    auto r = run(session.admin_request(remote, ask, true));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "No answer from !10000002 within 2s. It may be out of range, asleep, or not have your radio's key in "
              "its admin keys.");
    EXPECT_EQ(session.admin_key(remote), std::nullopt);
    EXPECT_EQ(session.admin_key(third), std::nullopt);

    // Switches the forging off, so the same request now gets the node's own answer.
    t.sim.forge_admin_answers(remote, std::nullopt);
    auto genuine = run(session.admin_request(remote, ask, true));
    ASSERT_TRUE(genuine) << genuine.error().message();
    ASSERT_TRUE(*genuine);
    EXPECT_NE((*genuine)->payload_variant.get_owner_response(), nullptr);
    // The key is filed under the node that answered; the third node still has none.
    EXPECT_EQ(session.admin_key(remote), bytes_of(t.sim.admin_key(remote)));
    EXPECT_EQ(session.admin_key(third), std::nullopt);
}

TEST(SessionAdmin, ConnectedRadioAnswersOrTimesOut) {
    OnSimulator t;
    auto& session = t.start_ready(quick_options());

    meshtastic::AdminMessage::PayloadVariant ask;
    ask.set_get_config_request(5);  // LORA_CONFIG
    auto lora = run(session.admin_request(std::nullopt, ask, true));
    ASSERT_TRUE(lora) << lora.error().message();
    ASSERT_TRUE(*lora);
    ASSERT_NE((*lora)->payload_variant.get_config_response(), nullptr);
    EXPECT_NE((*lora)->payload_variant.get_config_response()->payload_variant.lora(), nullptr);

    // Addressed to the own number, it is the same local request: no key, no want_ack.
    auto same = run(session.admin_request(own, ask, true));
    ASSERT_TRUE(same);
    auto packets = t.sim.packets_from_client();
    EXPECT_FALSE(packets.back().want_ack());
    EXPECT_EQ(packets.back().hop_limit(), 0u);

    // Both texts are compared with the simulator's model, so they were really read and not left at
    // a default.
    auto extras = run(session.read_extras(std::nullopt));
    EXPECT_EQ(extras.canned, t.sim.model().canned_messages);
    EXPECT_EQ(extras.ringtone, t.sim.model().ringtone);

    // When no answer is asked for, success is an empty optional inside a good result, not an
    // error.
    EXPECT_EQ(run(session.admin_request(std::nullopt, set_owner("x"), false)),
              (Result<std::optional<meshtastic::AdminMessage>>(std::nullopt)));
    // Silenced only now, after the handshake, so the request runs into the 2 s limit for the
    // connected radio instead of failing as not yet connected.
    t.sim.simulator().set_silent(true);
    auto silent = run(session.admin_request(std::nullopt, ask, true));
    ASSERT_FALSE(silent);
    EXPECT_EQ(silent.error().message(), "The radio didn't answer");
}

// A session over a link whose far end the test plays by hand.
struct OnHandLink {
    // The radio comes before the session in this struct and is destroyed after it, as the session
    // was started on it.
    std::shared_ptr<radio::Radio> radio = std::make_shared<radio::Radio>(radio::RadioOptions{1ms});
    Recorder recorder;
    link::LinkEnds ends;
    Session::Started started;
    // Grows with each drain() and isn't cleared, so a test can look back at everything sent since
    // the start.
    std::vector<meshtastic::ToRadio> sent;

    // make_link() gives two ends: the session gets one, and the test keeps the other in place of a
    // device. The serial path is only a name for the target; frames travel through the ends.
    explicit OnHandLink(SessionOptions options = quick_options()) {
        auto [l, e] = link::make_link();
        ends = std::move(e);
        started = Session::start(*radio, radio::SerialTarget{"/dev/hand"}, std::move(l),
                                 std::make_shared<std::atomic<bool>>(false), recording(recorder), std::move(options));
    }
    ~OnHandLink() { stop(started); }
    Session& session() { return *started.session; }

    // Moves what is waiting into sent without blocking, so callers poll it. Each frame has to
    // decode as a ToRadio, because the decoded value is used without a check.
    const std::vector<meshtastic::ToRadio>& drain() {
        while (auto bytes = ends.outgoing.try_receive()) sent.push_back(*meshtastic::to_radio_decode(*bytes));
        return sent;
    }
    // Lists the ids since the start of the session, not just new ones. A size of 2 therefore means
    // that one more request followed the first.
    std::vector<std::uint32_t> want_configs() {
        std::vector<std::uint32_t> out;
        for (const auto& m : drain())
            if (const auto* id = m.payload_variant.want_config_id()) out.push_back(*id);
        return out;
    }
    void feed(const FromRadio& m) { ends.incoming.send(link::Frame{meshtastic::from_radio_encode(m)}); }
    // With the id of the session's latest request this completes the handshake; with another it is
    // a stranger's.
    void feed_complete(std::uint32_t id) {
        FromRadio m;
        m.payload_variant.set_config_complete_id(id);
        feed(m);
    }
    void feed_my_info() {
        FromRadio m;
        m.payload_variant.set_my_info().my_node_num = own;
        feed(m);
    }
};

// Silence, console text and broken frames all count as no radio, and the session gives up. One
// decodable message is enough to keep it waiting, even though the handshake never completes.
TEST(SessionWatchdog, OnlyARadioThatSendsNothingDecodableIsGivenUp) {
    enum class Feed { nothing, console, undecodable, messages };
    struct Row {
        const char* name;
        Feed feed;
    };
    const Row rows[] = {{"silent", Feed::nothing},
                        {"console text only", Feed::console},
                        {"undecodable frames only", Feed::undecodable},
                        {"messages but never complete", Feed::messages}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The hand link's input is queued before the session starts, so tight limits hold here.
        // The radio that keeps talking is watched on a fake clock, so that its time is certainly past
        // the limits however slow the machine.
        FakeClock clock;
        // Three rows are expected to time out, so 80 ms of real time will do. The talking radio
        // must not time out, and on the real clock a slow machine could reach the limit before its
        // message is handled.
        auto options = row.feed == Feed::messages ? quick_options(clock) : quick_options();
        options.resend_config_after = 40ms;
        options.give_up_after = 80ms;
        OnHandLink t(options);
        if (row.feed == Feed::console) t.ends.incoming.send(link::Line{"boot: wrong firmware"});
        // A lone 0x80 announces a further varint byte that doesn't follow, so decoding must fail.
        if (row.feed == Feed::undecodable) t.ends.incoming.send(link::Frame{{0x80}});
        if (row.feed == Feed::messages) t.feed_my_info();
        if (row.feed == Feed::messages) {
            // The clock stands still until the message has been handled. Moved earlier, it could
            // make the session give up on a radio it hadn't heard yet.
            ASSERT_TRUE(eventually([&] {
                for (const auto& e : t.recorder.events())
                    if (std::holds_alternative<radio::session_event::FromRadio>(e)) return true;
                return false;
            }));
            // 81 ms passes both the 40 ms and the 80 ms limit at once. The second request proves
            // that the watchdog has looked at the new time.
            clock.advance(options.give_up_after + 1ms);
            ASSERT_TRUE(eventually([&] { return t.want_configs().size() == 2; }));  // the resend's check
            // The next check is due. Each pass of the session's loop reads the clock at the heartbeat
            // and at the check, and once more before it sleeps: a dozen readings from here include a
            // check past the give-up limit.
            clock.advance(options.check_every);
            const auto mark = clock.reads();
            ASSERT_TRUE(eventually([&] { return t.started.task.done() || clock.reads() >= mark + 12; }));
            EXPECT_FALSE(t.started.task.done());
            t.session().shut_down();
            EXPECT_EQ(run(t.started.task.wait()), Outcome());
        } else {
            EXPECT_EQ(run(t.started.task.wait()), Outcome(silent_text));
        }
        auto nonces = t.want_configs();
        // Each row ends with one request and one repeat of it under the same id, whether or not
        // the radio was given up.
        ASSERT_EQ(nonces.size(), 2u);
        EXPECT_EQ(nonces[0], nonces[1]);
        EXPECT_TRUE(t.ends.stop->load());  // the link is told to stop
        if (row.feed == Feed::console) EXPECT_EQ(t.recorder.lines(), std::vector<std::string>{"boot: wrong firmware"});
        if (row.feed == Feed::undecodable)
            EXPECT_EQ(t.recorder.lines(), std::vector<std::string>{"[zorvi] undecodable message (1 bytes)"});
    }
}

TEST(SessionFrames, ForeignCompletionRebootAndLogLines) {
    auto options = quick_options();
    // Takes the resend out of play, so a second request later on can only come from the reported
    // reboot.
    options.resend_config_after = 1h;
    OnHandLink t(options);
    // Subscribed before the first line is fed, so that line is the first item to be read.
    auto lines = t.session().subscribe_log_lines();
    ASSERT_TRUE(eventually([&] { return !t.want_configs().empty(); }));
    const auto nonce = t.want_configs()[0];

    t.feed_my_info();
    // Flipping one bit gives an id that surely differs from the session's own.
    t.feed_complete(nonce ^ 1);  // another client's handshake
    t.ends.incoming.send(link::Line{"console"});
    FromRadio record;
    record.payload_variant.set_log_record({.message = "radio up", .source = "Router"});
    t.feed(record);
    ASSERT_TRUE(eventually([&] { return t.recorder.lines().size() == 2; }));
    // A log record becomes a line of the form "source | message", next to plain console text.
    EXPECT_EQ(t.recorder.lines(), (std::vector<std::string>{"console", "Router | radio up"}));
    EXPECT_FALSE(run(t.session().snapshot()).config_complete);
    EXPECT_FALSE(t.recorder.ready());
    // Three messages are expected: the node info, the foreign completion and the log record, which
    // is reported both as a message and as a line. The console text isn't a message.
    std::size_t froms = 0;
    for (const auto& e : t.recorder.events()) froms += std::holds_alternative<radio::session_event::FromRadio>(e);
    EXPECT_EQ(froms, 3u);  // the foreign completion still reaches the sink
    auto first = lines.try_receive();
    ASSERT_TRUE(first);
    EXPECT_EQ(std::get<std::string>(*first), "console");

    t.feed_complete(nonce);
    ASSERT_TRUE(eventually([&] { return t.recorder.ready(); }));

    FromRadio rebooted;
    rebooted.payload_variant.set_rebooted(true);
    t.feed(rebooted);
    ASSERT_TRUE(eventually([&] { return t.want_configs().size() == 2; }));
    // A reboot begins a new handshake and so a new id, unlike a resend, which repeats the old one.
    // A late completion of the first handshake can't end the second.
    EXPECT_NE(t.want_configs()[1], nonce);
    t.feed_complete(t.want_configs()[1]);
    // The link's input is handled in order: once a later line is in, so is the completion.
    t.ends.incoming.send(link::Line{"after the second handshake"});
    ASSERT_TRUE(eventually([&] { return t.recorder.lines().size() == 3; }));
    // The second handshake leaves no trace in the phases: a listener sees neither "configuring"
    // nor "ready" again.
    EXPECT_EQ(t.recorder.phases(), (std::vector{radio::Phase::configuring, radio::Phase::ready}));
}

// Sends different kinds of input as one batch that ends with the close. Nothing queued ahead of
// the close may be lost or overtaken by it.
TEST(SessionFrames, ABurstIsReportedInArrivalOrderUpToTheClose) {
    OnHandLink t;
    ASSERT_TRUE(eventually([&] { return !t.want_configs().empty(); }));
    // Builds a message, lets the given function fill it in and returns it encoded as the link
    // would deliver it.
    auto encoded = [](auto set) {
        FromRadio m;
        set(m);
        return link::LinkEvent(link::Frame{meshtastic::from_radio_encode(m)});
    };
    std::vector<link::LinkEvent> burst;
    burst.push_back(encoded([](FromRadio& m) { m.payload_variant.set_my_info().my_node_num = own; }));
    burst.push_back(link::Line{"console"});
    burst.push_back(link::Frame{{0xFF}});
    burst.push_back(encoded([](FromRadio& m) { m.payload_variant.set_log_record({.message = "up", .source = "R"}); }));
    // The completion needs the id the session really asked for, which is why the test first waits
    // for that request.
    burst.push_back(encoded([&](FromRadio& m) { m.payload_variant.set_config_complete_id(t.want_configs()[0]); }));
    burst.push_back(link::Line{"late"});
    burst.push_back(link::Closed{"The radio was unplugged"});
    ASSERT_TRUE(t.ends.incoming.send_all(std::move(burst)));
    EXPECT_EQ(run(t.started.task.wait()), Outcome("The radio was unplugged"));

    // One letter per event: F a received message, L a log line, C configuring, R ready.
    std::string order;
    for (const auto& e : t.recorder.events()) {
        if (std::holds_alternative<radio::session_event::FromRadio>(e)) order += 'F';
        if (std::holds_alternative<radio::session_event::Log>(e)) order += 'L';
        if (auto* s = std::get_if<radio::session_event::Status>(&e))
            order += s->phase == radio::Phase::ready ? 'R' : 'C';
    }
    // C is the start and F the node info. The three L are the console text, the undecodable frame
    // and the log record's line; the record itself follows as F. Then come the completion, "ready"
    // and the late line: a record's line precedes its message, and "ready" follows its completion.
    EXPECT_EQ(order, "CFLLLFFRL");
    EXPECT_EQ(t.recorder.lines(),
              (std::vector<std::string>{"console", "[zorvi] undecodable message (1 bytes)", "R | up", "late"}));
    // The state can still be read after the session's task has ended.
    auto state = run(t.session().snapshot());
    EXPECT_TRUE(state.config_complete);
    ASSERT_TRUE(state.my_info);
    EXPECT_EQ(state.my_info->my_node_num, own);
}

// A console flood that the session task cannot follow (here it is held in its sink) waits in a
// bounded backlog: the lines past it are counted and left out, frames in the flood are kept, and
// the session carries on after it.
TEST(SessionFrames, AConsoleFloodItCannotFollowKeepsABoundedBacklog) {
    // A pool of its own, so the held sink leaves a thread for the pump.
    asio::thread_pool pool(2);
    auto options = quick_options();
    // The handshake is never completed here, so a repeat of its request is put off beyond the
    // test.
    options.resend_config_after = 1h;
    options.executor = pool.get_executor();
    std::promise<void> release;
    auto released = release.get_future().share();
    // A failed check must not leave the sink held.
    struct Release {
        std::promise<void>& p;
        bool done = false;
        // The release may be called by hand and again by the destructor. A promise can be set only
        // once and throws on the second try, so done lets just the first call through.
        void operator()() {
            if (!std::exchange(done, true)) p.set_value();
        }
        ~Release() { (*this)(); }
    } let_go{release};
    std::atomic<bool> held{false};
    std::atomic<std::size_t> lines{0}, froms{0};
    StartHooks hooks;
    hooks.make_sink = [&](link::Sender<FromRadio>) {
        // The counters are captured by reference, while the shared future is copied so that the
        // sink has its own handle on it.
        return [&, released](const radio::SessionEvent& e) {
            if (std::holds_alternative<radio::session_event::FromRadio>(e)) ++froms;
            if (!std::holds_alternative<radio::session_event::Log>(e)) return;
            // Only the first line blocks. It sets held before it waits, so the test knows when the
            // sink is stuck, and later lines find it set and pass.
            if (!held.exchange(true)) released.wait();
            ++lines;
        };
    };
    radio::Radio radio(radio::RadioOptions{1ms});
    auto [l, ends] = link::make_link();
    auto started = Session::start(radio, radio::SerialTarget{"/dev/hand"}, std::move(l),
                                  std::make_shared<std::atomic<bool>>(false), hooks, options);
    ends.incoming.send(link::Line{"first"});
    // The flood must not start before the first line has left the backlog for the sink; otherwise
    // that line would take up one of the counted places.
    ASSERT_TRUE(eventually([&] { return held.load(); }));

    constexpr std::size_t flood = 60'000, backlog = 5000;
    std::vector<link::LinkEvent> burst;
    for (std::size_t i = 0; i < flood; ++i) {
        burst.push_back(link::Line{fmt::format("flood {} {}", i, std::string(40, '.'))});
        // Placed after 30,000 lines, far beyond the backlog of 5000, so the frame arrives while
        // lines are being left out and must still get through.
        if (i == flood / 2) {
            FromRadio m;
            m.payload_variant.set_my_info().my_node_num = own;
            burst.push_back(link::Frame{meshtastic::from_radio_encode(m)});
        }
    }
    ASSERT_TRUE(ends.incoming.send_all(std::move(burst)));
    // While the sink is held, 5000 of the 60,000 lines are kept and 55,000 counted as dropped.
    // Waiting for that exact number before the release ensures that the whole flood met a stuck
    // session.
    ASSERT_TRUE(eventually([&] { return started.session->console_lines_dropped() == flood - backlog; }, 60s))
        << started.session->console_lines_dropped();

    let_go();
    // The held first line and the 5000 kept ones make 5001, and the one frame in the flood has
    // arrived as well.
    ASSERT_TRUE(eventually([&] { return lines.load() == 1 + backlog && froms.load() == 1; }, 60s))
        << lines.load() << " lines, " << froms.load() << " frames";
    ends.incoming.send(link::Line{"after"});
    ASSERT_TRUE(eventually([&] { return lines.load() == 2 + backlog; })) << lines.load();
    EXPECT_EQ(started.session->console_lines_dropped(), flood - backlog);
    // No fixture ends this session. The sink refers to local variables, so the session has to
    // finish before they go.
    stop(started);
}

// A Closed event brings its own text. If the far end simply drops its sender, there is none to
// pass on and a general one is used.
TEST(SessionFrames, LinkEndsGiveTheirReason) {
    {
        OnHandLink t;
        t.ends.incoming.send(link::Closed{"The radio was unplugged"});
        EXPECT_EQ(run(t.started.task.wait()), Outcome("The radio was unplugged"));
    }
    {
        OnHandLink t;
        t.ends.incoming.reset();
        EXPECT_EQ(run(t.started.task.wait()), Outcome("Connection closed"));
    }
}

TEST(SessionAccessors, DefaultsBeforeTheRadioReports) {
    // The radio here never completes its handshake; the watchdog must not end the session first.
    auto options = quick_options();
    // The watchdog reads the real clock in this test, and the radio stays incomplete to the end.
    options.resend_config_after = options.give_up_after = 1h;
    OnHandLink t(options);
    EXPECT_EQ(run(t.session().my_node_num()), std::nullopt);
    EXPECT_EQ(run(t.session().hop_limit()), 3u);
    EXPECT_EQ(t.session().tcp_host(), std::nullopt);
    // Refused at once, as the own node number isn't known yet; the message differs from that of a
    // radio that doesn't answer.
    auto no_answer = run(t.session().admin_request(std::nullopt, set_owner("x"), false));
    ASSERT_FALSE(no_answer);
    EXPECT_EQ(no_answer.error().message(), "The radio hasn't finished connecting yet");

    // A configured limit of 0 means not set and gives the default of 3, while 7 is taken as it is.
    const std::pair<std::uint32_t, std::uint32_t> lora_rows[] = {{0, 3}, {7, 7}};
    for (auto [configured, expected] : lora_rows) {
        FromRadio m;
        m.payload_variant.set_config().payload_variant.set_lora().hop_limit = configured;
        t.feed(m);
        // For the first row the limit is 3 before and after, so the config entry shows that the
        // message arrived. For the second the entry exists already and the change to 7 shows it;
        // the size staying at 1 means that it was replaced, not added.
        ASSERT_TRUE(eventually([&] { return run(t.session().snapshot()).config.size() == 1 &&
                                            run(t.session().hop_limit()) == expected; }));
    }
}

// The check itself starts a port's 30 s when it lets a packet through; a refused one changes
// nothing. Ports are timed separately, and text messages and encrypted payloads pass freely.
TEST(SessionRateLimit, OnePacketPerPortEveryThirtySeconds) {
    FakeClock clock;
    auto options = quick_options(clock);
    // The handshake watchdog reads the same clock; keep it out of the way.
    options.resend_config_after = options.give_up_after = 1h;
    OnHandLink t(options);
    // The fake clock doesn't start at zero, so the rows' times are offsets from here.
    const auto start = clock.now().time_since_epoch();

    struct Row {
        std::chrono::milliseconds at;
        int port;  // -1: an encrypted payload
        const char* refusal;
    };
    // The wait is rounded up to whole seconds: at 5.3 s, 24.7 s remain and "25 s" is shown; at
    // 29.999 s a single millisecond still gives "1 s". Port 3 passed at 5.3 s and is free again at
    // 35.3 s, so at 35 s it is refused as well.
    const Row rows[] = {
        {0ms, 70, nullptr},
        {5300ms, 70, "The radio sends one trace route every 30 seconds at most. Try again in 25 s."},
        {5300ms, 3, nullptr},  // each port keeps its own time
        {10000ms, 70, "The radio sends one trace route every 30 seconds at most. Try again in 20 s."},
        {10000ms, 1, nullptr},  // text messages are never limited
        {10000ms, 1, nullptr},
        {10000ms, -1, nullptr},
        {29999ms, 70, "The radio sends one trace route every 30 seconds at most. Try again in 1 s."},
        {30000ms, 70, nullptr},  // a refusal did not extend the wait
        {35000ms, 70, "The radio sends one trace route every 30 seconds at most. Try again in 25 s."},
        {35000ms, 3, "The radio sends one position every 30 seconds at most. Try again in 1 s."},
        {36000ms, 4, nullptr},
        {36000ms, 4, "The radio sends one node info every 30 seconds at most. Try again in 30 s."},
        {36000ms, 8, nullptr},
        {36000ms, 11, nullptr},
        {37000ms, 67, nullptr},
        {37000ms, 8, "The radio sends one waypoint every 30 seconds at most. Try again in 29 s."},
        {37000ms, 11, "The radio sends one alert every 30 seconds at most. Try again in 29 s."},
        {38000ms, 67, "The radio sends one telemetry every 30 seconds at most. Try again in 29 s."},
    };
    for (const auto& row : rows) {
        clock.set(start + row.at);
        MeshPacket p;
        if (row.port < 0)
            p.payload_variant.set_encrypted(bytes_of("x"));
        else
            p.payload_variant.set_decoded().portnum = row.port;
        auto r = t.session().check_send_rate(p);
        SCOPED_TRACE(testing::Message() << row.at.count() << " ms, port " << row.port);
        if (row.refusal) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), row.refusal);
        } else {
            EXPECT_TRUE(r);
        }
    }

    // Both sending operations apply it before anything is registered or sent.
    ASSERT_TRUE(eventually([&] { return !t.want_configs().empty(); }));
    const auto before = t.sent.size();
    MeshPacket trace;
    trace.payload_variant.set_decoded().portnum = 70;
    // The last trace route passed at 30 s and the clock stands at 38 s, so port 70 is still
    // closed. The refusal has to come at once; a registered wait would last an hour.
    auto refused = run(t.session().send_and_await_ack(trace, 1h, true));
    ASSERT_FALSE(refused);
    EXPECT_EQ(run(t.session().request({}, 70, remote, 0, 1h)).error().message(), refused.error().message());
    EXPECT_EQ(t.drain().size(), before);
}

// The broadcast keeps four values for its readers. One that falls behind first gets the number it
// missed and then continues with the oldest value still kept.
TEST(SessionBroadcast, ReadersGetCopiesAndAreToldWhatTheyMissed) {
    Broadcast<int> b(4);
    b.send(0);  // nobody listens: dropped
    // Neither reader sees the 0, which was sent before they subscribed.
    auto slow = b.subscribe();
    auto fast = b.subscribe();
    for (int i = 1; i <= 3; ++i) b.send(i);
    EXPECT_EQ(std::get<int>(*fast.try_receive()), 1);
    for (int i = 4; i <= 6; ++i) b.send(i);
    // Six values were sent and 3 to 6 are kept. The slow reader had read nothing and missed 1 and
    // 2; the fast one had already taken 1 and missed only 2.
    EXPECT_EQ(std::get<Missed>(*slow.try_receive()).count, 2u);
    std::vector<int> rest;
    while (auto item = slow.try_receive()) rest.push_back(std::get<int>(*item));
    EXPECT_EQ(rest, (std::vector{3, 4, 5, 6}));
    EXPECT_EQ(std::get<Missed>(*fast.try_receive()).count, 1u);
    EXPECT_EQ(std::get<int>(*fast.try_receive()), 3);
    // Ending doesn't discard what is still queued: the fast reader gets its remaining values
    // before Ended, while the slow one has nothing left and gets it right away.
    b.end();
    while (auto item = fast.try_receive()) {
        if (std::holds_alternative<Ended>(*item)) break;
    }
    EXPECT_TRUE(std::holds_alternative<Ended>(*slow.try_receive()));
}

TEST(SessionFromRadioFeed, CopiesEachMessageAndReportsTheLinksEnd) {
    OnSimulator t;
    auto& session = t.start_ready();
    // Subscribed before the packet is injected, so the feed can't miss it.
    auto feed = session.subscribe_from_radio();
    pb::FromRadio heard;
    heard.mutable_packet()->set_from(remote);
    heard.mutable_packet()->mutable_decoded()->set_portnum(pb::TEXT_MESSAGE_APP);
    heard.mutable_packet()->mutable_decoded()->set_payload("over here");
    t.sim.inject(heard);
    // Heartbeat answers and other messages of the radio's may come first.
    std::optional<FromRadio> message;
    while (!message) {
        auto next = run(feed->receive());
        const auto* m = std::get_if<FromRadio>(&next);
        ASSERT_TRUE(m);
        if (m->payload_variant.packet()) message = *m;
    }
    EXPECT_EQ(message->payload_variant.packet()->from, remote);

    // A long-running reader learns of the lost link instead of waiting on.
    t.sim.simulator().drop_connections();
    // Messages received before the drop may still be queued and are read past. FeedMissed would
    // mean that the reader fell behind, which must not happen with so few.
    for (;;) {
        auto item = run(feed->receive());
        if (std::holds_alternative<radio::FeedClosed>(item)) break;
        ASSERT_FALSE(std::holds_alternative<radio::FeedMissed>(item));
    }
}

}  // namespace
}  // namespace zorvi::session::test
