// Script runs against the simulated radio over TCP, through the real session and executor.
#include "engine_rig.hpp"
#include "script/engine/node_lookup.hpp"
#include "mesh_commands/on_radio.hpp"

using namespace zorvi;
using namespace zorvi::script;
using namespace zorvi::script::testing;
using zorvi::mesh_commands::testing::OnRadio;
namespace pb = ::meshtastic;

namespace {

// A simulated radio with a script engine on top. Both exist from construction, but the engine sees
// no session until connect() is called, so a test chooses when the radio appears.
struct RadioRig {
    OnRadio on;
    // Built from the mesh and radio inside on, so it has to stay declared after it. Members are
    // destroyed in reverse order, which also takes the engine rig down before the radio it points
    // to.
    EngineRig er{on.h.mesh, &on.radio};

    void connect() { on.radio.set_current_session(on.started.session); }
    // The mesh task ends only once nobody holds the session.
    ~RadioRig() {
        // Scripts stop first, so that no run is still sending through the session when the radio
        // lets go of it. This body runs before the members are destroyed.
        er.engine->stop_all_scripts();
        on.radio.set_current_session(nullptr);
    }
    std::vector<std::string> texts() const {
        std::vector<std::string> out;
        for (const auto& p : on.sent_on(pb::TEXT_MESSAGE_APP)) out.push_back(p.decoded().payload());
        return out;
    }
};

// The wait of 1s counts towards the send interval of 30s, so the second text is held back for only
// 30 - 1 = 29s.
TEST(ScriptRunOnRadio, StartupTextsAreSpacedByTheSendInterval) {
    RadioRig rig;
    rig.connect();
    rig.er.add("s1", "--sendtext hi\nwait 1s\nmeshtastic --sendtext again", {}, 30);
    const auto start = rig.er.fake.now();
    ASSERT_TRUE(rig.er.engine->start_script("s1", true));
    ASSERT_TRUE(eventually([&] { return rig.texts().size() == 1; }, 30s));
    // The clock may move only once the run is asleep in its wait; advancing earlier could let the
    // sleep begin from the later time and leave it pending.
    ASSERT_TRUE(eventually([&] { return rig.er.fake.sleepers() == 1; }, 30s));
    rig.er.fake.advance(1s);
    ASSERT_TRUE(eventually([&] { return rig.er.logged("s1", "warn: Send limit: waiting 29s before transmitting"); }, 30s));
    // The send limit sleeps on the same fake clock, so one sleeper and still one text show that
    // the second send is being held.
    ASSERT_TRUE(eventually([&] { return rig.er.fake.sleepers() == 1; }, 30s));
    EXPECT_EQ(rig.texts().size(), 1u);
    rig.er.fake.advance(29s);
    ASSERT_TRUE(eventually([&] { return rig.er.state("s1") == "idle"; }, 30s)) << rig.er.state("s1");
    // The run can be idle a moment before the simulator lists the packet, so this is polled too.
    EXPECT_TRUE(eventually([&] { return rig.texts() == std::vector<std::string>{"hi", "again"}; }, 30s));
    EXPECT_EQ(rig.er.fake.now() - start, 30s);
    EXPECT_EQ(rig.er.log("s1"), (std::vector<std::string>{
                                    "info: Started",
                                    "did: Sending \"hi\" to everyone on channel 0",
                                    "warn: Send limit: waiting 29s before transmitting",
                                    "did: Sending \"again\" to everyone on channel 0",
                                    "info: Finished",
                                }));
    // Every line went out as its own event, in order.
    std::vector<std::string> events;
    for (const auto& [kind, data] : rig.er.events_of("scriptLog"))
        events.push_back(data["level"].get<std::string>() + ": " + data["text"].get<std::string>());
    EXPECT_EQ(events, rig.er.log("s1"));
}

TEST(ScriptRunOnRadio, SettingsNeedThePermission) {
    RadioRig rig;
    rig.connect();
    // A baseline, because connecting may itself have sent admin packets; only an increase would
    // mean that the setting went out.
    const auto admin_before = rig.on.sent_on(pb::ADMIN_APP).size();
    rig.er.add("s1", "log first\n--set lora.hop_limit 5\n--sendtext never");
    ASSERT_TRUE(rig.er.engine->start_script("s1", true));
    ASSERT_TRUE(eventually([&] { return rig.er.state("s1").starts_with("error"); }, 30s)) << rig.er.state("s1");
    const std::string refusal = "Line 2: Not allowed to change settings (--set)";
    // 8 is the length of "error / " and 7 below that of "error: ". Only the start is compared, so
    // more text may follow the refusal.
    EXPECT_EQ(rig.er.state("s1").substr(0, 8 + refusal.size()), "error / " + refusal);
    EXPECT_EQ(rig.er.log("s1").back().substr(0, 7 + refusal.size()), "error: " + refusal);
    EXPECT_EQ(rig.on.sent_on(pb::ADMIN_APP).size(), admin_before);
    EXPECT_TRUE(rig.texts().empty());
}

TEST(ScriptRunOnRadio, AStopDuringAWaitEndsTheRun) {
    RadioRig rig;
    rig.connect();
    rig.er.add("s1", "--sendtext first\nwait 10m\n--sendtext late", {}, 5);
    ASSERT_TRUE(rig.er.engine->start_script("s1", true));
    // Both are needed: the first text has arrived, and the run has gone on to the wait that the
    // stop is to interrupt.
    ASSERT_TRUE(eventually([&] { return rig.texts().size() == 1 && rig.er.fake.sleepers() == 1; }, 30s));
    rig.er.engine->stop_script("s1");
    // The clock has not moved since the wait began, so the sleeper can only have left because of
    // the stop.
    ASSERT_TRUE(eventually([&] { return rig.er.fake.sleepers() == 0; }, 30s));
    // The whole wait passes, so a run that had survived the stop would now send "late".
    rig.er.fake.advance(10min);
    // A text that went out after the stop would be in the simulator by the time this one is.
    rig.er.add("marker", "--sendtext marker");
    ASSERT_TRUE(rig.er.engine->start_script("marker", true));
    ASSERT_TRUE(eventually([&] { return rig.er.logged("marker", "info: Finished"); }, 30s));
    EXPECT_TRUE(eventually([&] { return rig.texts().size() >= 2; }, 30s));
    EXPECT_EQ(rig.texts(), (std::vector<std::string>{"first", "marker"}));
    EXPECT_EQ(rig.er.log("s1").back(), "info: Stopped");
    EXPECT_EQ(rig.er.state("s1"), "idle");
}

// A startup line that needs a radio waits up to a minute for one. Here the radio comes after 59s,
// one second before the run would give up.
TEST(ScriptRunOnRadio, ARadioWithinTheMinuteLetsTheLineRun) {
    RadioRig rig;
    rig.er.add("s1", "--sendtext hi");
    ASSERT_TRUE(rig.er.engine->start_script("s1", true));
    ASSERT_TRUE(eventually([&] { return rig.er.fake.sleepers() == 1; }, 30s));
    EXPECT_TRUE(rig.er.logged("s1", "warn: Waiting for a radio to be connected\u2026"));
    rig.er.fake.advance(59s);
    // The clock is not moved again, so the run has to go on because of the connection and not
    // because a timer ran out.
    rig.connect();
    ASSERT_TRUE(eventually([&] { return rig.er.state("s1") == "idle"; }, 30s)) << rig.er.state("s1");
    EXPECT_TRUE(rig.er.logged("s1", "info: Finished")) << rig.er.log("s1").back();
    EXPECT_TRUE(eventually([&] { return rig.texts() == std::vector<std::string>{"hi"}; }, 30s));
}

}  // namespace

namespace {

TEST(NodeStateOnRadio, TheHistoryAnswersBeforeTheRadio) {
    OnRadio on;
    const auto state = zorvi::mesh_commands::testing::run(on.started.session->snapshot());
    const auto& node = state.nodes.at(zorvi::mesh_commands::testing::remote);
    // Nodes reach the history on their own time after the session starts, so the lookup must not
    // begin before they are stored.
    ASSERT_TRUE(eventually([&] { auto rows = on.h.mesh->history()->list_nodes(); return rows && rows->size() >= 2; }, 30s));
    auto stored = on.h.mesh->history()->node(zorvi::mesh_commands::testing::remote);
    // The first test is whether the read succeeded, the second whether the node was found.
    ASSERT_TRUE(stored && *stored);

    // The name differs from the stored "Node 0001" only in case. The answer must carry the
    // history's last-heard time.
    auto from_history = zorvi::mesh_commands::testing::run(check_node_state(on.h.mesh, on.started.session, NodeRef::name("NODE 0001")));
    EXPECT_TRUE(from_history.known);
    EXPECT_EQ(from_history.num, zorvi::mesh_commands::testing::remote);
    EXPECT_EQ(from_history.last_heard, (*stored)->last_heard);

    // Without a mesh there is no history to ask, so the session answers. The radio counts
    // last_heard in seconds and the result is in milliseconds, hence the factor of 1000.
    auto from_radio = zorvi::mesh_commands::testing::run(check_node_state(nullptr, on.started.session, NodeRef::name("node 0001")));
    EXPECT_TRUE(from_radio.known);
    EXPECT_EQ(from_radio.last_heard, std::int64_t(node.last_heard) * 1000);
    ASSERT_TRUE(node.device_metrics && node.device_metrics->battery_level);
    EXPECT_EQ(from_radio.battery, std::optional<double>(*node.device_metrics->battery_level));
    EXPECT_EQ(from_radio.info["user"]["longName"], "Node 0001");

    EXPECT_FALSE(zorvi::mesh_commands::testing::run(check_node_state(on.h.mesh, on.started.session, NodeRef::number(0x0badf00d))).known);
}

}  // namespace
