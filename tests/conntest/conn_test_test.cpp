/*
 * These tests run the connection test on a Bench and compare packets, findings, notifications and
 * sent texts with exact expectations. A table of rows covers the combinations of plan, scripted
 * answers and route; separate tests cover refused channels, a failed traceroute, cancelling and
 * the order of events. The last ones call the JSON writer, the delivery verdict and the route
 * reader directly on values built by hand, without a radio. Scripts are used up in the order of
 * sending, direct messages before channel messages, so a row's script list covers both lists of
 * expected packets.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "bench.hpp"

namespace zorvi::conntest::testing {
namespace {

using diagnostics::FindingLevel;
using K = sim::TextScript::Kind;

// The delay is counted on the stepped clock, so ack(1500ms) costs no such wait in real time.
sim::TextScript ack(std::chrono::milliseconds delay = 0ms) { return {K::ack, 0, delay}; }
sim::TextScript script(K kind, std::uint32_t code = 0) { return {kind, code, 0ms}; }

// What one packet must look like. An empty optional means that the value must be absent, not that
// it is ignored, and a non-empty title marks a message that was never sent, whose packet id must
// be 0.
struct Seen {
    std::string outcome;
    std::optional<std::int64_t> ms = std::nullopt;
    std::optional<std::uint32_t> hops = std::nullopt;
    std::optional<std::string> code = std::nullopt;
    std::string title = "";
};

// One expected finding, compared in full. When `fix` is set, the finding must also carry the label
// "Exchange keys"; otherwise it must have no label.
struct Said {
    std::string id;
    FindingLevel level;
    std::string title;
    std::string detail;
    std::optional<std::string> fix = std::nullopt;
};

// One case of the table: the members up to `scripts`, together with the hop limit, the route
// answer, the stored route and `history`, set up the run, and the others are what must come out of
// it.
struct Row {
    std::string name;
    Plan plan;
    std::vector<sim::TextScript> scripts;
    std::vector<Seen> packets;
    std::vector<Seen> channel_packets;
    std::vector<Said> findings;
    std::uint32_t hop_limit = 3;
    std::optional<sim::RouteAnswer> route = std::nullopt;
    // Put into the history before the run, as the towards path of an earlier traceroute.
    std::optional<std::vector<std::uint32_t>> stored_route = std::nullopt;
    // When false, the test runs on a Mesh without storage, so no outcome can be read and nodes are
    // shown by number.
    bool history = true;
    // What the result must report as the earlier route; by default it must report none.
    std::optional<std::vector<std::uint32_t>> previous_route = std::nullopt;
};

// The space at the start belongs to the expected text, even where this is the whole detail, as in
// the row for hop limit 7.
const std::string intermittent =
    " The traceroute got through, so the radios can reach each other: the failures are intermittent (a weak hop, "
    "collisions on a busy mesh) rather than a missing route.";
// Ends with a space because the comparison with the direct packets follows in the same detail.
const std::string channel_intro =
    "A channel message counts as sent as soon as one neighbour repeats it; nobody confirms reading it. ";
const std::string relearn =
    " Radios remember the relay that worked last time (next-hop routing) and only relearn after a failure, so a "
    "changing route can cost the first message after each change.";
const std::string different =
    " The two directions take different paths, which is normal on a mesh but means one direction can work while "
    "the other doesn't.";

// SNRs in quarter dB, as the radio reports them.
sim::RouteAnswer route(std::vector<std::uint32_t> towards, std::vector<std::int32_t> snr_towards,
                       std::vector<std::uint32_t> back, std::vector<std::int32_t> snr_back) {
    return {std::move(towards), std::move(snr_towards), std::move(back), std::move(snr_back), std::nullopt};
}

// Rows are filled by position and may stop early, so a new member of Row belongs at its end with a
// default. The scripts are shared out in sending order: with three direct and three channel
// messages, the first three of six scripts answer the direct ones. An ack on the channel shows up
// as "repeated", since a broadcast isn't confirmed by its readers.
std::vector<Row> rows() {
    // The averages and signals follow from the inputs. Confirmations after 1000, 1500 and 0 ms
    // average 833 ms, shown as 0.8 s. SNR values are divided by four and the last of each list is
    // shown: {24, -12} gives -3.0 dB at Far Hill and {26} gives 6.5 dB at this radio. That gap of
    // 9.5 dB makes the trace a warning, while 5.0 against 6.0 dB stays ok.
    return {
        {"three confirmed without a traceroute",
         {remote, 3, false, std::nullopt},
         {ack(1000ms), ack(1500ms), ack()},
         {{"confirmed", 1000, 1}, {"confirmed", 1500, 1}, {"confirmed", 0, 1}},
         {},
         {{"packets", FindingLevel::ok, "3 of 3 test packets confirmed", "Confirmed ones took 0.8 s on average."}}},
        {"a key failure and silence, with a trace that answered",
         {remote, 2, true, std::nullopt},
         {script(K::error, 34), script(K::silent)},
         {{"failed", std::nullopt, std::nullopt, "PKI_FAILED"}, {"waiting"}},
         {},
         {{"trace", FindingLevel::ok, "Traceroute answered",
           "There: directly. Back: directly. Signal at Far Hill: 5.0 dB; at your radio: 6.0 dB."},
          {"packets", FindingLevel::problem, "0 of 2 test packets confirmed", "1 failed (PKI_FAILED). ",
           "exchangeKeys"}},
         3,
         route({}, {20}, {}, {24})},
        {"repeated messages: the channel one settles, the direct one waits",
         {remote, 1, false, 1},
         {script(K::repeated), script(K::repeated)},
         {{"repeated", 0}},
         {{"repeated", 0}},
         {{"packets", FindingLevel::problem, "0 of 1 test packets confirmed",
           "1 were passed on by a relay but Far Hill never answered. "},
          {"channelCompare", FindingLevel::info, "1 of 1 channel packets passed on",
           channel_intro + "So the channel looking more reliable (1 vs 0 of 1) doesn't mean it reached Far Hill: only "
                           "the direct packets prove that."}}},
        {"refused, unconfirmed and a routing error count as failures with their codes",
         {remote, 3, false, 1},
         {script(K::refused, 11), ack(), script(K::error, 5), ack(), script(K::unconfirmed), script(K::silent)},
         {{"failed", std::nullopt, std::nullopt, "11"}, {"confirmed", 0, 1}, {"failed", std::nullopt, std::nullopt, "MAX_RETRANSMIT"}},
         {{"repeated", 0}, {"unconfirmed"}, {"unconfirmed"}},
         {{"packets", FindingLevel::warn, "1 of 3 test packets confirmed",
           "2 failed (11, MAX_RETRANSMIT). Confirmed ones took 0.0 s on average."},
          {"channelCompare", FindingLevel::info, "1 of 3 channel packets passed on",
           channel_intro + "Here both did about as well."}}},
        {"hop limit 7 without a history: full waits, and the node by number",
         {remote, 1, true, std::nullopt},
         {ack()},
         {{"waiting"}},
         {},
         {{"trace", FindingLevel::ok, "Traceroute answered",
           "There: directly. Back: directly. Signal at !10000001: 5.0 dB; at your radio: 6.0 dB."},
          {"packets", FindingLevel::problem, "0 of 1 test packets confirmed", intermittent}},
         7,
         route({}, {20}, {}, {24}),
         std::nullopt,
         false},
        {"a message that can't be sent",
         {own, 1, false, std::nullopt},
         {},
         {{"failed", std::nullopt, std::nullopt, std::nullopt, "That's this radio"}},
         {},
         {{"packets", FindingLevel::problem, "0 of 1 test packets confirmed", "1 failed. "}}},
        {"the same relays both ways",
         {remote, 1, true, std::nullopt},
         {ack()},
         {{"confirmed", 0, 1}},
         {},
         {{"trace", FindingLevel::ok, "Traceroute answered",
           "There: through Relay A \u2192 Relay B. Back: through Relay B \u2192 Relay A."},
          {"packets", FindingLevel::ok, "1 of 1 test packets confirmed", "Confirmed ones took 0.0 s on average."}},
         3,
         route({relay_a, relay_b}, {}, {relay_b, relay_a}, {})},
        {"a much weaker way out, over different paths",
         {remote, 1, true, std::nullopt},
         {ack()},
         {{"confirmed", 0, 1}},
         {},
         {{"trace", FindingLevel::warn, "Traceroute answered",
           "There: through Relay A. Back: directly." + different +
               " Signal at Far Hill: -3.0 dB; at your radio: 6.5 dB. That's a big difference: the outgoing direction "
               "is much weaker, so messages that way are lost first."},
          {"packets", FindingLevel::ok, "1 of 1 test packets confirmed", "Confirmed ones took 0.0 s on average."}},
         3,
         route({relay_a}, {24, -12}, {}, {26})},
        {"a route that changed since the last trace",
         {remote, 1, true, std::nullopt},
         {ack()},
         {{"confirmed", 0, 1}},
         {},
         {{"trace", FindingLevel::ok, "Traceroute answered", "There: through Relay B. Back: through Relay B."},
          {"routeChanged", FindingLevel::info, "The route changed",
           "Last time it went Relay A \u2192 Relay B; now Relay B." + relearn},
          {"packets", FindingLevel::ok, "1 of 1 test packets confirmed", "Confirmed ones took 0.0 s on average."}},
         3,
         route({relay_b}, {}, {relay_b}, {}),
         std::vector<std::uint32_t>{relay_a, relay_b},
         true,
         std::vector<std::uint32_t>{relay_a, relay_b}},
    };
}

// Lets GoogleTest print a failing parameter as its name rather than as raw bytes. It is found by
// argument-dependent lookup, so it must stay in Row's namespace.
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

// Holds no state, since each row builds its own Bench with its own hop limit.
class ConnTestRuns : public ::testing::TestWithParam<Row> {};

TEST_P(ConnTestRuns, GiveTheirPacketsAndFindings) {
    const auto& row = GetParam();
    auto model = bench_model();
    // Must come before the bench is built, which moves the model into the simulator and connects
    // to it.
    set_hop_limit(model, row.hop_limit);
    Bench bench(std::move(model));
    bench.script(row.scripts);
    if (row.route) bench.sim.script_traceroute(remote, {*row.route});
    if (row.stored_route) {
        // Stored before the run, so that the test finds it as the earlier trace to compare the new
        // answer with.
        ASSERT_TRUE(bench.mesh->history()->insert_traceroute(remote, {{"towards", *row.stored_route}, {"back", json::array()}}));
    }

    // A handle over the same radio whose storage never opened: it has no history to look in.
    mesh::MeshStorageOptions options;
    options.store.clock = [&] { return t0 + bench.clock.ms.load(); };
    mesh::Mesh blind(bench.dir.path() / "elsewhere", bench.recorder(), std::move(options));
    // If this stayed true for a row without a history, the clock would look for the messages of
    // `blind` in the bench's own history and hold up each sleep.
    bench.history_visible = row.history;
    auto result = run(bench.test(row.plan, row.history ? nullptr : &blind));
    ASSERT_TRUE(result) << result.error().message();

    // ASSERT_EQ leaves only this lambda, so after a wrong count the checks below still run; it is
    // there to keep the loop from reading past the end of `got`.
    auto check = [&](const std::vector<TestPacket>& got, const std::vector<Seen>& want, std::uint32_t to) {
        ASSERT_EQ(got.size(), want.size());
        for (std::size_t i = 0; i < want.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(got[i].outcome, want[i].outcome);
            EXPECT_EQ(got[i].ms, want[i].ms);
            EXPECT_EQ(got[i].hops, want[i].hops);
            EXPECT_EQ(got[i].code, want[i].code);
            EXPECT_EQ(got[i].title, want[i].title);
            EXPECT_EQ(got[i].to, to);
            // The id is 0 exactly when a title is expected, as in the row that sends to the
            // radio's own number and gets "That's this radio".
            EXPECT_EQ(got[i].packet_id == 0, !want[i].title.empty());
        }
    };
    check(result->packets, row.packets, row.plan.node);
    check(result->channel_packets, row.channel_packets, meshtastic::broadcast_address);
    EXPECT_EQ(result->node, row.plan.node);
    // Exactly t0, because nothing sleeps on the stepped clock before the test starts.
    EXPECT_EQ(result->started, t0);
    EXPECT_FALSE(result->cancelled);
    EXPECT_EQ(result->trace.has_value(), row.route.has_value());
    EXPECT_FALSE(result->trace_error);
    EXPECT_EQ(result->previous_route, row.previous_route);

    // The order of findings counts too: trace, then routeChanged, packets and channelCompare, as
    // far as a row has them.
    ASSERT_EQ(result->findings.size(), row.findings.size());
    for (std::size_t i = 0; i < row.findings.size(); ++i) {
        SCOPED_TRACE(row.findings[i].id);
        const auto& f = result->findings[i];
        EXPECT_EQ(f.id, row.findings[i].id);
        EXPECT_EQ(f.level, row.findings[i].level);
        EXPECT_EQ(f.title, row.findings[i].title);
        EXPECT_EQ(f.detail, row.findings[i].detail);
        EXPECT_EQ(f.fix, row.findings[i].fix);
        EXPECT_EQ(f.fix_label, row.findings[i].fix ? std::optional<std::string>("Exchange keys") : std::nullopt);
    }

    // Every message that ended without an outcome waited exactly its time limit.
    auto steps = bench.notes_of("connTest");
    // A "packet" or "channel" step is directly followed by its "packetDone" or "channelDone", so
    // the difference of their stamps is the time spent on that message. Writing the bound as i + 1
    // also keeps an empty list from wrapping the unsigned size.
    for (std::size_t i = 0; i + 1 < steps.size(); ++i) {
        const auto& step = steps[i].data["step"];
        if (step != "packet" && step != "channel") continue;
        const auto& done = steps[i + 1];
        const auto outcome = done.data["packet"]["outcome"];
        const auto waited = done.at - steps[i].at;
        // A direct message that was only repeated belongs here as well: a relay passing it on
        // doesn't prove arrival, so the test keeps waiting for a confirmation. At hop limit 3 that
        // makes exactly 44000 ms. For a channel message a repeat is the end.
        if (outcome == "waiting" || (outcome == "repeated" && step == "packet")) {
            EXPECT_EQ(waited, message_wait(row.hop_limit).count()) << step;
        } else if (outcome == "confirmed" || outcome == "repeated") {
            // The longest scripted delay is 1500 ms, so the bound leaves 250 ms for the test to
            // notice the answer. The exact time of the answer is checked through `ms` above.
            EXPECT_LE(waited, 1750) << step;
        }
    }
}

// The generator turns row names into test names, so two rows that differ only in punctuation would
// clash.
INSTANTIATE_TEST_SUITE_P(Table, ConnTestRuns, ::testing::ValuesIn(rows()), [](const auto& info) {
    std::string n;
    // Test names may hold only letters, digits and underscores. The cast is needed because isalnum
    // is undefined for negative char values, which bytes outside ASCII can be.
    for (char c : info.param.name) n += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return n;
});

TEST(ConnTestWaits, FollowTheHopLimit) {
    // Four more hops add 32 s, so a hop costs 8 s on average between these two limits.
    EXPECT_EQ(message_wait(3), 44s);
    EXPECT_EQ(message_wait(7), 76s);
}

TEST(ConnTestChannels, UnusableOnesFailBeforeAnythingIsSent) {
    Bench bench;
    bench.sim.edit_model([](sim::RadioModel& m) { m.channels.at(3).set_role(::meshtastic::Channel_Role_DISABLED); });
    // Channel 2 exists but has only a one-byte key, and channel 9 isn't in the model, so the two
    // are turned down with different messages.
    const struct {
        std::uint32_t channel;
        std::string error;
    } cases[] = {{2, std::string(refused_channel)}, {9, "No channel 9"}};
    for (const auto& c : cases) {
        // The plan asks for a traceroute too, so the empty list of steps below shows that the
        // channel is checked before even the trace begins. Because nothing is sent, both cases can
        // share one bench.
        auto result = run(bench.test({remote, 1, true, c.channel}));
        ASSERT_FALSE(result) << c.channel;
        EXPECT_EQ(result.error().message(), c.error);
    }
    EXPECT_TRUE(bench.notes_of("connTest").empty());
    EXPECT_EQ(bench.texts_received(), 0u);
}

TEST(ConnTestTraceroute, AFailureIsAWarningAndTheTestGoesOn) {
    Bench bench;
    // The traceroute is the first request of the run and so takes this error; the text message
    // after it gets the simulator's normal answer.
    bench.sim.script_next_ack(sim::AckScript::routing_error(3));
    auto result = run(bench.test({remote, 1, true, std::nullopt}));
    ASSERT_TRUE(result);
    ASSERT_TRUE(result->trace_error);
    EXPECT_FALSE(result->trace);
    // One finding for the trace and one for the packets: the error is reported in the result and
    // doesn't end the run.
    ASSERT_EQ(result->findings.size(), 2u);
    EXPECT_EQ(result->findings[0].id, "trace");
    EXPECT_EQ(result->findings[0].level, FindingLevel::warn);
    EXPECT_EQ(result->findings[0].title, "Traceroute got no answer");
    // The detail starts with the text of trace_error itself, so the error and the finding can't
    // drift apart.
    EXPECT_EQ(result->findings[0].detail,
              *result->trace_error +
                  ". A traceroute needs an answer from Far Hill; with none, it may be out of reach, or only reachable "
                  "one way.");
    EXPECT_EQ(result->packets.at(0).outcome, "confirmed");
}

TEST(ConnTestCancel, EndsTheWaitSkipsTheRestAndSaysSo) {
    // Each case raises the flag from inside a notification. A message whose step has been
    // published is still sent, so stopping at message 2 gives two sent messages. In the last case
    // the flag comes after the last message has finished, when nothing is left to skip, and the
    // run counts as complete.
    const struct {
        std::string name;
        std::string step;  // raised when this step of message `at` is published
        std::uint32_t at;
        std::size_t sent;
        bool cancelled;
    } cases[] = {
        {"during message 2 of 3", "packet", 2, 2, true},
        {"while the last message waits", "packet", 3, 3, true},
        {"in the pause after the last message", "packetDone", 3, 3, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bench bench;
        // The silent scripts leave messages 2 and 3 without an outcome, so there is a long wait
        // for the flag to cut short.
        bench.script({ack(), script(K::silent), script(K::silent)});
        bench.on_step = [&](const json& data) {
            // The step is compared first because steps such as "trace" have no "i", and operator[]
            // on a const json requires the member to exist.
            if (data["step"] == c.step && data["i"] == c.at) bench.cancel = true;
        };
        auto result = run(bench.test({remote, 3, false, std::nullopt}));
        ASSERT_TRUE(result);
        EXPECT_EQ(bench.texts_received(), c.sent);
        EXPECT_EQ(result->cancelled, c.cancelled);
        EXPECT_EQ(result->packets.size(), c.sent);
        // True in all cases, since the last message sent is a silent one; it stays in the result
        // even when the stop ended its wait.
        EXPECT_EQ(result->packets.back().outcome, "waiting");
        // The note about stopping comes after the findings on the packets, so it is looked for at
        // the end.
        EXPECT_EQ(result->findings.back().id, c.cancelled ? "cancelled" : "packets");
        if (c.cancelled) {
            EXPECT_EQ(result->findings.back().title, "Stopped early");
            EXPECT_EQ(result->findings.back().detail, "The test was stopped before it finished.");
            EXPECT_EQ(result->findings.back().level, FindingLevel::info);
            // The wait that the stop ended took no time at all.
            auto steps = bench.notes_of("connTest");
            ASSERT_GE(steps.size(), 2u);
            EXPECT_EQ(steps.back().data["step"], "packetDone");
            // Equal stamps on the last message's two steps mean that the clock didn't move between
            // them, where an uncut wait would have added 44000 ms.
            EXPECT_EQ(steps.back().at, steps[steps.size() - 2].at);
        }
    }
}

TEST(ConnTestEvents, AreExactlyTheStepsInOrder) {
    Bench bench;
    // Two direct messages, then two on the channel. The channel pair gets one ack and one repeat.
    bench.script({ack(), ack(), ack(), script(K::repeated)});
    // A path through one relay has two links, hence two SNR values in each direction.
    bench.sim.script_traceroute(remote, {route({relay_a}, {20, 24}, {relay_a}, {28, 32})});
    auto result = run(bench.test({remote, 2, true, 1}));
    ASSERT_TRUE(result);
    ASSERT_TRUE(result->trace);

    auto packet = [](const TestPacket& p) { return test_packet_value(p).dump(); };
    // The packets and the trace are written from the result itself, so each event must carry the
    // same values as the final result. The doubled braces are fmt's escape for a single one.
    const std::vector<std::string> want = {
        R"({"step":"trace"})",
        fmt::format(R"({{"step":"traceDone","trace":{},"error":null}})", result->trace->dump()),
        R"({"step":"packet","i":1,"of":2})",
        fmt::format(R"({{"step":"packetDone","i":1,"packet":{}}})", packet(result->packets.at(0))),
        R"({"step":"packet","i":2,"of":2})",
        fmt::format(R"({{"step":"packetDone","i":2,"packet":{}}})", packet(result->packets.at(1))),
        R"({"step":"channel","i":1,"of":2})",
        fmt::format(R"({{"step":"channelDone","i":1,"packet":{}}})", packet(result->channel_packets.at(0))),
        R"({"step":"channel","i":2,"of":2})",
        fmt::format(R"({{"step":"channelDone","i":2,"packet":{}}})", packet(result->channel_packets.at(1))),
    };
    std::vector<std::string> got;
    // Compares the text and not the parsed data, because plain json sorts its members and would
    // hide a changed order.
    for (const auto& n : bench.notes_of("connTest")) got.push_back(n.text);
    EXPECT_EQ(got, want);
    EXPECT_EQ(result->trace->at("towards"), json::array({relay_a}));
    EXPECT_EQ(result->packets.at(0).outcome, "confirmed");
    EXPECT_EQ(result->channel_packets.at(1).outcome, "repeated");

    auto sent = bench.sim.packets_from_client();
    std::vector<std::string> texts;
    for (const auto& p : sent)
        if (p.decoded().portnum() == ::meshtastic::TEXT_MESSAGE_APP) texts.push_back(p.decoded().payload());
    // The numbering starts again for the channel messages. Bench::settled recognises the test's
    // messages by the beginning of these texts, so a new wording has to be changed there as well.
    EXPECT_EQ(texts, (std::vector<std::string>{"Zorvi connection test 1/2", "Zorvi connection test 2/2",
                                               "Zorvi connection test 1/2", "Zorvi connection test 2/2"}));
}

// Compares whole strings, so a renamed, moved or missing member fails here even if the JSON would
// still parse to equal values.
TEST(ConnTestJson, WritesEveryMemberInOrder) {
    ConnTestResult r;
    r.node = remote;
    r.started = t0;
    r.trace = json{{"towards", json::array()}};
    r.previous_route = std::vector<std::uint32_t>{relay_a, relay_b};
    // The second packet leaves its optional members empty, which must be written as null and not
    // left out, and the quotes in its title show that text is escaped.
    r.packets = {{7, remote, "confirmed", "", 1200, 2, std::nullopt}, {0, remote, "failed", "Nope \"quoted\"", {}, {}, {}}};
    r.channel_packets = {{9, meshtastic::broadcast_address, "repeated", "", 0, std::nullopt, "PKI_FAILED"}};
    r.cancelled = true;
    r.findings = {diagnostics::new_finding("cancelled", FindingLevel::info, "Stopped early", "x")};
    // Node numbers are written in decimal: 0x10000001 becomes 268435457 and the broadcast address
    // 4294967295.
    EXPECT_EQ(conn_test_result_json(r),
              R"({"node":268435457,"started":1700000000000,"trace":{"towards":[]},"traceError":null,)"
              R"("previousRoute":[268435458,268435459],)"
              R"("packets":[{"packetId":7,"to":268435457,"outcome":"confirmed","title":"","ms":1200,"hops":2,"code":null},)"
              R"({"packetId":0,"to":268435457,"outcome":"failed","title":"Nope \"quoted\"","ms":null,"hops":null,"code":null}],)"
              R"("channelPackets":[{"packetId":9,"to":4294967295,"outcome":"repeated","title":"","ms":0,"hops":null,"code":"PKI_FAILED"}],)"
              R"("cancelled":true,"findings":[{"id":"cancelled","level":"info","title":"Stopped early","detail":"x",)"
              R"("fix":null,"fixLabel":null,"commands":[],"link":null}]})");
    // A default result still has all its members, with null for unset values and [] for empty
    // lists.
    ConnTestResult empty;
    EXPECT_EQ(conn_test_result_json(empty),
              R"({"node":0,"started":0,"trace":null,"traceError":null,"previousRoute":null,"packets":[],)"
              R"("channelPackets":[],"cancelled":false,"findings":[]})");
}

TEST(ConnTestVerdict, FollowsTheDeliveryEvents) {
    // Times are given in ms after t0, which is also passed to classify_delivery as the start, so
    // an event at 900 must give ms 900.
    auto event = [](std::int64_t t, std::string kind, std::optional<std::string> code = std::nullopt,
                    std::optional<std::uint32_t> hops = std::nullopt) {
        auto e = store::event_at(t0 + t, std::move(kind));
        e.code = std::move(code);
        e.hops = hops;
        return e;
    };
    const std::uint32_t all = meshtastic::broadcast_address;
    // `settled` is used twice: as the answer expected from delivery_settled and as the last
    // argument of classify_delivery. A confirmation wins over an earlier error but keeps its code.
    // A failure takes the code of the last failing event and the time of an earlier repeat, so a
    // repeat at 5 followed by two failures gives ms 5 and code 3. An unsettled message with only
    // "transmitted" is "waiting" when direct and "unconfirmed" when broadcast.
    const struct {
        std::string name;
        std::uint32_t to;
        std::optional<std::vector<store::Event>> events;  // none: no record could be read
        bool settled;
        Seen want;
    } cases[] = {
        {"no record", remote, std::nullopt, false, {"waiting"}},
        {"no record of a broadcast", all, std::nullopt, false, {"waiting"}},
        {"confirmed after an error keeps the code", remote,
         std::vector{event(100, "error", "NO_ROUTE"), event(900, "confirmed", std::nullopt, 2)}, true,
         {"confirmed", 900, 2, "NO_ROUTE"}},
        {"a routing error", remote, std::vector{event(300, "error", "PKI_UNKNOWN_PUBKEY")}, true,
         {"failed", std::nullopt, std::nullopt, "PKI_UNKNOWN_PUBKEY"}},
        {"refused by the radio", remote, std::vector{event(5, "refused", "11")}, true,
         {"failed", std::nullopt, std::nullopt, "11"}},
        {"a failed hand-over", remote, std::vector{event(5, "sendFailed")}, true, {"failed"}},
        {"the last failure gives the code", remote,
         std::vector{event(5, "repeated"), event(6, "error", "NO_ROUTE"), event(7, "refused", "3")}, true,
         {"failed", 5, std::nullopt, "3"}},
        {"repeated twice, timed by the first", remote, std::vector{event(400, "repeated"), event(800, "repeated")},
         false, {"repeated", 400}},
        {"no confirmation", remote, std::vector{event(10, "transmitted"), event(44000, "noConfirmation")}, true,
         {"unconfirmed"}},
        {"still on its way", remote, std::vector{event(10, "transmitted")}, false, {"waiting"}},
        {"a broadcast nobody repeated", all, std::vector{event(10, "transmitted")}, false, {"unconfirmed"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<store::StoredDelivery> row;
        // Without a record there is nothing to ask delivery_settled; classify_delivery then has to
        // answer "waiting", for a broadcast too.
        if (c.events) {
            row.emplace();
            row->packet_id = 77;
            row->to_node = c.to;
            row->events = *c.events;
            EXPECT_EQ(delivery_settled(*row), c.settled);
        }
        const auto got = classify_delivery(77, c.to, t0, row, c.settled);
        // The id and the addressee come back as passed in, which the cases without a record can
        // show only through the arguments.
        EXPECT_EQ(got.packet_id, 77u);
        EXPECT_EQ(got.to, c.to);
        EXPECT_EQ(got.outcome, c.want.outcome);
        EXPECT_EQ(got.ms, c.want.ms);
        EXPECT_EQ(got.hops, c.want.hops);
        EXPECT_EQ(got.code, c.want.code);
        EXPECT_EQ(got.title, "");
    }
}

TEST(ConnTestTraceTowards, ReadsOnlyNodeNumbers) {
    // Entries that aren't whole numbers from 0 to 4294967295 are skipped one by one and the rest
    // keep their order: -2, the string, 2.5 and 4294967296, one above the largest 32-bit value,
    // drop out of the seven.
    EXPECT_EQ(trace_towards(json{{"towards", {1, -2, "x", 4294967295ull, 4294967296ull, 2.5, 3}}}),
              (std::vector<std::uint32_t>{1, 4294967295u, 3}));
    // An empty list is a route without relays and must stay distinct from nullopt, which stands
    // for no readable route: a value that isn't a list, a document that isn't an object, or no
    // such member.
    EXPECT_EQ(trace_towards(json{{"towards", json::array()}}), std::vector<std::uint32_t>{});
    EXPECT_EQ(trace_towards(json{{"towards", 5}}), std::nullopt);
    EXPECT_EQ(trace_towards(json::array({1})), std::nullopt);
    EXPECT_EQ(trace_towards(json::object()), std::nullopt);
}

}  // namespace
}  // namespace zorvi::conntest::testing
