// Scripts fired by what the simulated radio hears over TCP, through the real session, mesh task
// and the application's forwarding of mesh notifications; stopped by the panic wipe.
#include <gtest/gtest.h>

#include "app/dispatch/notifications.hpp"
#include "engine_support.hpp"
#include "fake_app.hpp"
#include "mesh_commands/on_radio.hpp"
#include "script/engine/engine_rig.hpp"
#include "script/engine/triggers.hpp"
#include "support/command_call.hpp"
#include "support/temp_dir.hpp"

namespace zorvi::app {
namespace {

using namespace std::chrono_literals;
using mesh_commands::testing::OnRadio;
using mesh_commands::testing::remote;
using test_support::eventually;
namespace pb = ::meshtastic;

// Starts every node at 80 percent, so a rule such as "below 30" is false until a test injects a
// lower level.
sim::RadioModel charged_model() {
    auto m = mesh_commands::testing::standard_model();
    for (auto& n : m.nodes) n.mutable_device_metrics()->set_battery_level(80);
    return m;
}

// Joins the engine, the mesh task and the fake app in the order a start would. Mesh notifications
// pass through the forwarding into the engine, and the fake clock decides when its loop ticks.
struct ScriptsOnRadio : ::testing::Test {
    OnRadio on{charged_model()};
    test_support::TempDir data;
    std::shared_ptr<testing::FakeApp> app = std::make_shared<testing::FakeApp>();
    script::testing::FakeClock fake;
    std::shared_ptr<Engine> engine;
    std::atomic<bool> loop_ended{false};

    ScriptsOnRadio() {
        script::EngineOptions o;
        o.clock = fake.clock();
        // Made after the handshake: the radio's nodes were in the history before the engine.
        const std::int64_t created = on.h.now + 1;
        // Captured by value: the engine's wall time stays at this moment even when a test moves
        // on.h.now forward.
        o.wall_ms = [created] { return created; };
        engine = Engine::make(on.h.mesh, on.radio.follow_session(), event_notifier(app, "script"), std::move(o));
        // The handler writes to this fixture from the scheduler, so the destructor may not return
        // before it has run. The exception pointer is ignored: a loop that ends by throwing counts
        // as ended too.
        asio::co_spawn(runtime::scheduler(), script::run_engine_loop(engine), [this](std::exception_ptr) { loop_ended = true; });
        MeshForwarding forwarding;
        forwarding.app = app;
        forwarding.engine->fill(engine);
        on.h.forward_to(mesh_notifications(forwarding));
        on.radio.set_current_session(on.started.session);
        app->data = data.path();
        app->state().put(on.h.mesh);
        app->state().put(std::make_shared<Radio>(on.radio));
        app->state().put(engine);
    }
    // The order matters. Notifications are cut off first so that none reaches a half-released
    // engine, then scripts, session and app give up their hold on it. A count of 1 means only the
    // fixture still owns the engine, so the reset destroys it; the clock then moves 5 s to wake
    // the sleeping loop and let it end.
    ~ScriptsOnRadio() {
        on.h.forward_to(nullptr);
        engine->stop_all_scripts();
        on.radio.set_current_session(nullptr);
        app.reset();
        EXPECT_TRUE(eventually([&] { return engine.use_count() == 1; }, 10s));
        engine.reset();
        fake.advance(5s);
        EXPECT_TRUE(eventually([&] { return loop_ended.load(); }, 10s));
    }

    void listen(std::vector<script::ScriptDef> scripts) { testing::listen_to(*engine, std::move(scripts)); }
    bool logged(const std::string& id, const std::string& text) {
        for (const auto& l : engine->logs(id))
            if (l.text == text) return true;
        return false;
    }
};

TEST_F(ScriptsOnRadio, AMessageFiresAReplyToItsSender) {
    listen({testing::script_def("reply", "when message contains status?\n  --sendtext \"got {text}\" --dest {sender_id}")});
    // Sent to the broadcast address, while the reply below must go to the sender alone.
    on.sim.inject_text(remote, 0xFFFFFFFF, 0, "status?");
    auto sent = on.wait_sent_on(pb::TEXT_MESSAGE_APP, 1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].decoded().payload(), "got status?");
    EXPECT_EQ(sent[0].to(), remote);
    EXPECT_TRUE(logged("reply", "When a message arrives containing \"status?\" (from Node 0001)"));
}

TEST_F(ScriptsOnRadio, ANodeNotAnnouncedBeforeAppears) {
    listen({testing::script_def("welcome", "when a new node appears\n  log New node: {node} ({node_id})")});
    // A node the radio already knew, heard again, is no newcomer.
    on.sim.inject_text(remote, 0xFFFFFFFF, 0, "hello");
    // Waits until the known node's message has been handled; otherwise the count of 1 at the end
    // would not show that it fired nothing.
    ASSERT_TRUE(eventually([&] { return !on.h.notes_of("message").empty(); }, 20s));
    // The engine was created one past the old time, so without this step the newcomer would be
    // dated before the engine.
    on.h.now += 10'000;
    pb::FromRadio message;
    auto* node = message.mutable_node_info();
    node->set_num(0x10000009);
    node->mutable_user()->set_id("!10000009");
    node->mutable_user()->set_long_name("Newcomer");
    node->mutable_user()->set_short_name("NEW");
    node->set_last_heard(1'700'000'100);
    on.sim.inject(message);
    ASSERT_TRUE(eventually([&] { return logged("welcome", "New node: Newcomer (!10000009)"); }, 20s));
    std::size_t fired = 0;
    for (const auto& l : engine->logs("welcome")) fired += l.text == "When a new node appears";
    EXPECT_EQ(fired, 1u);
}

TEST_F(ScriptsOnRadio, LowBatteryTelemetryFiresAtTheNextTick) {
    listen({testing::script_def("battery", "when battery of !10000001 below 30\n  log Low: {node} {battery}")});
    // One tick with the level still at 80, waited out until the loop sleeps again, shows that the
    // rule stays quiet above 30.
    fake.advance(5s);
    ASSERT_TRUE(eventually([&] { return fake.one_asleep(); }, 10s));
    EXPECT_FALSE(logged("battery", "Low: Node 0001 25"));
    pb::Telemetry telemetry;
    telemetry.mutable_device_metrics()->set_battery_level(25);
    on.sim.inject_telemetry(remote, telemetry);
    // The tick may come only after 25 is in the history, or it could still see 80. A missing level
    // reads as 0 and keeps the wait going.
    ASSERT_TRUE(eventually([&] {
        auto row = on.h.mesh->history()->node(remote);
        return row && *row && (**row).info["deviceMetrics"].value("batteryLevel", 0) == 25;
    }, 20s));
    fake.advance(5s);
    EXPECT_TRUE(eventually([&] { return logged("battery", "Low: Node 0001 25"); }, 20s));
}

TEST_F(ScriptsOnRadio, APanicWipeStopsEveryScript) {
    // One script for each way of waiting: on a message, on a timer and on the connection.
    listen({testing::script_def("a", "when message\n  log a"),
            testing::script_def("b", "every 5m\n  log b"),
            testing::script_def("c", "when connected\n  log c")});
    auto problems = testing::call_command(*app, "panic_wipe", {{"resetRadio", false}});
    ASSERT_TRUE(problems) << problems.error().message();
    for (const char* id : {"a", "b", "c"}) {
        EXPECT_FALSE(engine->is_running(id)) << id;
        EXPECT_EQ(engine->logs(id).back().text, "Stopped") << id;
    }
    EXPECT_FALSE(engine->background_script_running());
}

}  // namespace
}  // namespace zorvi::app
