// The radio source against the simulated radio over loopback TCP, with the service's clock in the
// test's hands.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include "mesh/received.hpp"
#include "mesh_commands/on_radio.hpp"
#include "position/radio_position.hpp"
#include "support/fake_session.hpp"

namespace zorvi::position {
namespace {

using namespace std::chrono_literals;
using mesh_commands::testing::eventually;
using mesh_commands::testing::OnRadio;
using mesh_commands::testing::own;
using mesh_commands::testing::remote;
using Answer = sim::SimulatedRadio::OwnPositionAnswer;

// These tests drive the radio position source from question to published status. RadioSource joins
// a simulated radio, whose model says how precisely each channel shares positions, to a Positions
// service with a settable clock. A test scripts the radio's answer, connects and switches the
// source on in either order, then polls the status and the packets sent, because the asking goes
// on in the background. Other tests call the report, channel and accuracy functions directly, or
// put a fake session in the radio's place to see the task through a handshake and a stop.
constexpr const char* unknown_text = "The radio doesn't know where it is yet (no GPS fix, and no fixed position set)";
constexpr const char* silent_text = "The radio hasn't answered yet. It answers every few minutes; Zorvi keeps asking.";

// Makes one channel share positions at the given precision. The index must exist in the model,
// since at() throws otherwise.
void set_precision(sim::RadioModel& m, std::size_t index, std::uint32_t bits) {
    auto& slot = m.channels.at(index);
    // A disabled slot is first named, "ch2" for index 2, so that a test can list a channel the
    // standard model doesn't use.
    if (slot.role() == ::meshtastic::Channel_Role_DISABLED) {
        mesh_commands::testing::name_channel(m, index, "ch" + std::to_string(index));
    }
    slot.mutable_settings()->mutable_module_settings()->set_position_precision(bits);
}

// The own node's position as a radio with a fixed position reports it.
sim::RadioModel model_with(std::vector<std::pair<std::size_t, std::uint32_t>> precisions) {
    auto m = mesh_commands::testing::standard_model();
    // Sharing is cleared on the channels that have settings before the listed ones are set, so the
    // list alone decides who shares and an empty list means nobody. The has_settings check matters
    // because mutable_settings() would create settings in a slot that has none.
    for (std::size_t i = 0; i < m.channels.size(); ++i)
        if (m.channels[i].has_settings()) m.channels[i].mutable_settings()->mutable_module_settings()->set_position_precision(0);
    for (auto [index, bits] : precisions) set_precision(m, index, bits);
    auto* p = m.self.mutable_position();
    // Coordinates are whole numbers of 1e-7 degrees: 515'000'000 is 51.5 and -1'000'000 is -0.1.
    p->set_latitude_i(515'000'000);
    p->set_longitude_i(-1'000'000);
    p->set_altitude(42);
    // Zero satellites must come out as no count at all, not as a count of 0.
    p->set_sats_in_view(0);
    p->set_precision_bits(13);
    p->set_location_source(::meshtastic::Position_LocSource_LOC_MANUAL);
    return m;
}

// Declaration order matters here: positions is built from r's session feed and a clock that reads
// now, so both come before it and are destroyed after it.
struct RadioSource {
    OnRadio r;
    // Milliseconds since the epoch. Atomic because a test moves it forward while the running
    // source may be reading it.
    std::atomic<std::int64_t> now{1'700'000'000'000};
    std::shared_ptr<Positions> positions;

    // The answer limit is how long a question may stay open before it counts as silence. Tests
    // about silence shorten it so that they needn't wait the full five seconds.
    explicit RadioSource(sim::RadioModel model, std::chrono::milliseconds answer_limit = 5s) : r(std::move(model)) {
        PositionsOptions o;
        o.clock = [this] { return now.load(); };
        o.radio_answer_limit = answer_limit;
        positions = std::make_shared<Positions>(nullptr, r.radio.follow_session(), o);
    }
    // The source is stopped while the session is still set, and only then does the radio let the
    // session go.
    ~RadioSource() {
        positions->stop_position_source(PositionSource::radio);
        r.radio.set_current_session(nullptr);
    }

    // Also serves as a wake: setting the same session again makes the task ask at once instead of
    // at its next turn.
    void connect() { r.radio.set_current_session(r.started.session); }
    void switch_on() {
        // The source has to be on before the task starts, since a position that arrives while it
        // is off is dropped.
        positions->set_source_on(PositionSource::radio);
        positions->set_radio_task(spawn_radio_position(positions));
    }
    // Each call takes a new snapshot, so two calls may see different moments. A test that compares
    // several fields of a changing status should keep one copy.
    SourceStatus status() const { return positions->snapshot().of(PositionSource::radio); }
    // The position questions the radio was sent about itself.
    std::vector<::meshtastic::MeshPacket> questions() const {
        std::vector<::meshtastic::MeshPacket> out;
        // Position packets to other nodes use the same port, so the addressee tells the source's
        // own questions from a user's requests.
        for (auto& p : r.sent_on(::meshtastic::POSITION_APP))
            if (p.to() == own) out.push_back(p);
        return out;
    }
    bool error_is(const std::string& text) const { return status().error == text; }
};

TEST(RadioPosition, NoRadioThenConnectingAsksAtOnceAndTakesAFixedPosition) {
    RadioSource s(model_with({{0, 13}, {1, 16}}));
    // Scripted before there is a session, so the very first question already gets this answer.
    s.r.sim.script_own_position(Answer::position);
    s.switch_on();
    ASSERT_TRUE(eventually([&] { return s.error_is("No radio connected"); }, 20s));
    EXPECT_TRUE(s.questions().empty());
    // The next question would be a minute away: connecting wakes the task.
    s.connect();
    ASSERT_TRUE(eventually([&] { return s.status().fix.has_value(); }, 20s));
    const auto q = s.questions();
    // Exactly one question: connecting must not make the task ask twice. It goes out on channel 1,
    // whose precision 16 beats channel 0's 13, and it is an empty payload that wants a response.
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0].channel(), 1u);
    EXPECT_TRUE(q[0].decoded().want_response());
    EXPECT_TRUE(q[0].decoded().payload().empty());
    const auto st = s.status();
    EXPECT_FALSE(st.error);
    EXPECT_NEAR(st.fix->lat, 51.5, 1e-9);
    EXPECT_NEAR(st.fix->lon, -0.1, 1e-9);
    EXPECT_EQ(st.fix->alt, 42.0);
    EXPECT_EQ(st.fix->kind, "fixed");
    // Follows from the 13 precision bits in the model; ChannelChoiceAndAccuracy shows the scale.
    EXPECT_EQ(st.fix->accuracy, 2912.5);
    EXPECT_EQ(st.fix->sats, std::nullopt);
    // The fix carries the service's clock, which stands still in this test, so an exact comparison
    // holds.
    EXPECT_EQ(st.fix->time, s.now.load());
}

TEST(RadioPosition, TwoChannelsAt16AskOnTheLater) {
    RadioSource s(model_with({{0, 16}, {1, 13}, {2, 16}}));
    s.r.sim.script_own_position(Answer::position);
    s.connect();
    s.switch_on();
    ASSERT_TRUE(eventually([&] { return !s.questions().empty(); }, 20s));
    // Channels 0 and 2 tie at 16 and the higher index wins; channel 1 is there to show that a
    // lower precision in between changes nothing.
    EXPECT_EQ(s.questions()[0].channel(), 2u);
}

TEST(RadioPosition, ProblemsBecomeTheSourcesError) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::size_t, std::uint32_t>> precisions;
        Answer answer;
        const char* error;
    };
    const Case cases[] = {
        {"no channel shares positions", {}, Answer::position,
         "Every channel has position sharing off, so the radio won't say where it is"},
        {"an empty position", {{0, 32}}, Answer::empty, unknown_text},
        {"no answer and no fix", {{0, 32}}, Answer::none, silent_text},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own radio and service, so no error or fix carries over. The 500 ms
        // limit is there for the case without an answer, which has to time out before its text
        // appears.
        RadioSource s(model_with(c.precisions), 500ms);
        s.r.sim.script_own_position(c.answer);
        s.connect();
        s.switch_on();
        EXPECT_TRUE(eventually([&] { return s.error_is(c.error); }, 20s)) << s.status().error.value_or("none");
        EXPECT_FALSE(s.status().fix);
    }
}

TEST(RadioPosition, AnAnswerThatIsNoPositionGivesTheDecodingError) {
    // The long limit keeps the question open until the broken answer is injected; with a short one
    // the silence error could come first and be taken for the decoding error.
    RadioSource s(model_with({{0, 32}}), 20s);
    s.connect();
    s.switch_on();
    ASSERT_TRUE(eventually([&] { return !s.questions().empty(); }, 20s));
    ::meshtastic::MeshPacket p;
    p.set_from(own);
    p.set_to(own);
    p.mutable_decoded()->set_portnum(::meshtastic::POSITION_APP);
    p.mutable_decoded()->set_payload(std::string("\x0d\x01", 2));  // a fixed32 cut short
    // The request id ties the packet to the open question, which is why the test waits for that
    // question before building the answer.
    p.mutable_decoded()->set_request_id(s.questions()[0].id());
    s.r.sim.inject_packet(p);
    ASSERT_TRUE(eventually([&] { return s.status().error.has_value(); }, 20s));
    // The expected text comes from decoding the same two bytes here, so the test doesn't depend on
    // the decoder's wording.
    auto expected = mesh::decode_position(std::vector<std::uint8_t>{0x0d, 0x01});
    ASSERT_FALSE(expected);
    EXPECT_EQ(s.status().error, expected.error().message());
}

TEST(RadioPosition, SilenceIsNoProblemWhileTheLastFixIsYoungerThanSixMinutes) {
    RadioSource s(model_with({{0, 32}}), 300ms);
    s.connect();
    s.switch_on();
    ASSERT_TRUE(eventually([&] { return s.error_is(silent_text); }, 20s));
    // A report of the radio's own position meanwhile; precision 32 means no accuracy.
    meshtastic::Position reported;
    reported.latitude_i = 100'000'000;
    reported.longitude_i = 200'000'000;
    reported.precision_bits = 32;
    accept_radio_position(*s.positions, reported);
    ASSERT_TRUE(s.status().fix);
    // An accepted report clears the silence error left by the unanswered question.
    EXPECT_FALSE(s.status().error);
    EXPECT_EQ(s.status().fix->accuracy, std::nullopt);
    // No location source was set in the report, and such a position counts as "gps" rather than
    // "fixed".
    EXPECT_EQ(s.status().fix->kind, "gps");

    // Two wakes in a row: the second question goes out only once the first has timed out.
    auto ask_twice = [&] {
        // Counting first makes the waits relative. Once question asked + 2 is out, question asked
        // + 1 has run into its limit, so its effect on the status is already there to check; after
        // a single wake, a missing error could just mean that the timeout was still to come.
        const auto asked = s.questions().size();
        s.connect();
        ASSERT_TRUE(eventually([&] { return s.questions().size() > asked; }, 20s));
        s.connect();
        ASSERT_TRUE(eventually([&] { return s.questions().size() > asked + 1; }, 20s));
    };
    // Two minutes after the fix, well inside the six, so silence stays unreported.
    s.now += 120'000;
    ask_twice();
    EXPECT_FALSE(s.status().error);
    s.now += 300'000;  // 7 minutes after the fix
    ask_twice();
    ASSERT_TRUE(eventually([&] { return s.error_is(silent_text); }, 20s));
    // The error returns beside the old fix and doesn't replace it.
    ASSERT_TRUE(s.status().fix);
    EXPECT_NEAR(s.status().fix->lat, 10.0, 1e-9);
}

TEST(RadioPosition, TheQuestionToTheRadioLeavesThePositionLimitForAUsersRequest) {
    RadioSource s(model_with({{0, 32}}));
    s.r.sim.script_own_position(Answer::position);
    s.connect();
    s.switch_on();
    ASSERT_TRUE(eventually([&] { return s.status().fix.has_value(); }, 20s));
    auto payload = mesh::encode_position(meshtastic::Position{});
    auto answer = mesh_commands::testing::run(
        s.r.started.session->request(payload, ::meshtastic::POSITION_APP, remote, 0, 300ms));
    // The simulated node may answer or stay silent; only the rate limit's refusal would be wrong.
    if (!answer)
        EXPECT_EQ(answer.error().message().find("The radio sends one position"), std::string::npos)
            << answer.error().message();
    // The packet to the remote node must really have been sent; the absence of the refusal text
    // alone wouldn't show that.
    const auto sent = s.r.sent_on(::meshtastic::POSITION_APP);
    EXPECT_TRUE(std::ranges::any_of(sent, [](const auto& p) { return p.to() == remote; }));
}

TEST(RadioPosition, ReportsOfTheRadiosOwnPosition) {
    PositionsOptions options;
    options.clock = [] { return std::int64_t{5'000}; };
    // No session feed and no task: reports are handed in directly and take effect before the call
    // returns, so nothing here has to poll.
    Positions service(nullptr, std::nullopt, options);
    meshtastic::Position p;
    p.latitude_i = 0;
    p.longitude_i = 0;
    service.set_source_on(PositionSource::radio);
    accept_radio_position(service, p);
    EXPECT_FALSE(service.fix_of(PositionSource::radio)) << "0/0 is no position";
    p.latitude_i = 0;
    // One unit is 1e-7 degrees. Only both coordinates being zero means no position; a zero
    // latitude alone is a place on the equator.
    p.longitude_i = 1;
    p.sats_in_view = 9;
    accept_radio_position(service, p);
    ASSERT_TRUE(service.fix_of(PositionSource::radio));
    EXPECT_EQ(service.fix_of(PositionSource::radio)->sats, 9u);
    EXPECT_EQ(service.fix_of(PositionSource::radio)->time, 5'000);
    // Stopping also removes the fix accepted above, otherwise the last check would still find it.
    service.stop_position_source(PositionSource::radio);
    accept_radio_position(service, p);
    EXPECT_FALSE(service.fix_of(PositionSource::radio)) << "dropped while the source is off";
}

TEST(RadioPosition, ChannelChoiceAndAccuracy) {
    auto channel = [](std::int32_t index, std::int32_t role, std::optional<std::uint32_t> precision) {
        meshtastic::Channel c;
        c.index = index;
        c.role = role;
        // Without a precision the channel has no settings at all, which is a different input from
        // settings that say 0. Neither counts as sharing.
        if (precision) {
            c.settings.emplace();
            c.settings->module_settings = meshtastic::ModuleSettings{.position_precision = *precision};
        }
        return c;
    };
    using R = meshtastic::Channel_Role;
    EXPECT_EQ(position_channel({channel(0, R::PRIMARY, 13), channel(1, R::SECONDARY, 16)}), 1);
    EXPECT_EQ(position_channel({channel(0, R::PRIMARY, 16), channel(1, R::SECONDARY, 16)}), 1);
    EXPECT_EQ(position_channel({channel(0, R::PRIMARY, 16), channel(1, R::SECONDARY, 13)}), 0);
    // A disabled channel is passed over even at 16, and the primary at 0 doesn't share, so nothing
    // is left to ask on.
    EXPECT_EQ(position_channel({channel(0, R::PRIMARY, 0), channel(1, R::DISABLED, 16)}), std::nullopt);
    EXPECT_EQ(position_channel({channel(0, R::PRIMARY, std::nullopt)}), std::nullopt);

    // Each further bit halves the distance: 23300 m at 10 bits, 23300 / 8 = 2912.5 at 13 and 23300
    // / 64 = 364.0625 at 16. The ends of the range, 0 and 32, give no accuracy.
    EXPECT_EQ(precision_accuracy_m(13), 2912.5);
    EXPECT_EQ(precision_accuracy_m(16), 364.0625);
    EXPECT_EQ(precision_accuracy_m(10), 23300.0);
    EXPECT_EQ(precision_accuracy_m(0), std::nullopt);
    EXPECT_EQ(precision_accuracy_m(32), std::nullopt);
}

}  // namespace
}  // namespace zorvi::position

namespace zorvi::position {
namespace {

// A radio still in its handshake: no MyNodeInfo yet.
TEST(RadioPosition, ARadioWithoutItsNodeInfoIsStillConnectingAndAStopEndsTheTask) {
    radio::Radio radio(radio::RadioOptions{std::chrono::milliseconds(1)});
    auto positions = std::make_shared<Positions>(nullptr, radio.follow_session());
    auto session = std::make_shared<test_support::FakeSession>();
    radio.set_current_session(session);
    positions->set_source_on(PositionSource::radio);
    positions->set_radio_task(spawn_radio_position(positions));
    ASSERT_TRUE(eventually([&] {
        return positions->snapshot().of(PositionSource::radio).error == "The radio is still connecting";
    }, 20s));
    // With the test's own reference dropped here and the radio's a few lines on, whatever keeps
    // the session alive after that can only be the task's side.
    std::weak_ptr<radio::Session> weak = session;
    session.reset();
    positions->stop_position_source(PositionSource::radio);
    radio.set_current_session(nullptr);
    // The task and its watcher let go of the session once stopped.
    EXPECT_TRUE(eventually([&] { return weak.expired(); }, 20s));
    // A stop also clears the "still connecting" error, so a source that is off shows no problem.
    EXPECT_FALSE(positions->snapshot().of(PositionSource::radio).error);
}

}  // namespace
}  // namespace zorvi::position
