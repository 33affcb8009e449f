#include <gtest/gtest.h>

#include "app/dispatch/dispatcher.hpp"
#include "fake_app.hpp"
#include "radio/target.hpp"
#include "simulator.hpp"

namespace zorvi::app::dispatch {
namespace {

using nlohmann::json;
using testing::FakeApp;

struct RadioFixture : ::testing::Test {
    std::shared_ptr<FakeApp> app = std::make_shared<FakeApp>();
    std::shared_ptr<Radio> radio = std::make_shared<Radio>();
    std::shared_ptr<Discovery> discovery = std::make_shared<Discovery>();

    RadioFixture() {
        app->state().put(radio);
        app->state().put(discovery);
    }

    Result<json> call(const std::string& name, json payload = json::object()) {
        auto pending = testing::make_call(name, std::move(payload));
        CommandDispatcher dispatcher;
        EXPECT_TRUE(dispatcher.invoke(*app, pending.call));
        if (pending.answer.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return fail("no answer");
        return pending.answer.get();
    }

    static json status(const char* phase, json target, json detail = nullptr) {
        return {{"type", "status"}, {"phase", phase}, {"target", std::move(target)}, {"detail", std::move(detail)}};
    }
};

TEST_F(RadioFixture, UnknownConnectionTypesChangeNothing) {
    const std::pair<json, std::string> cases[] = {
        {{{"kind", "Serial"}, {"port", "/dev/x"}}, "Unknown connection type Serial"},
        {{{"kind", 3}}, "Unknown connection type "},
        {json::object(), "Unknown connection type "},
        {"tcp", "Unknown connection type "},
        {json::array({"tcp"}), "Unknown connection type "},
        {nullptr, "Unknown connection type "},
    };
    for (const auto& [target, text] : cases) {
        auto r = call("connect", {{"target", target}});
        ASSERT_FALSE(r) << target.dump();
        EXPECT_EQ(r.error().message(), text) << target.dump();
    }
    EXPECT_TRUE(app->events.empty());
    EXPECT_FALSE(discovery->claimed("/dev/x"));
}

TEST_F(RadioFixture, FailedOpenReportsAndReleasesThePort) {
    auto r = call("connect", {{"target", {{"kind", "serial"}}}});
    ASSERT_FALSE(r);
    auto events = app->wait_for_events(2);
    ASSERT_EQ(events.size(), 2u);
    json target = {{"kind", "serial"}, {"port", ""}};
    EXPECT_EQ(events[0].second, status("connecting", target));
    EXPECT_EQ(events[1].second, status("disconnected", target, r.error().message()));
    EXPECT_FALSE(discovery->claimed(""));
    EXPECT_EQ(radio->target(), std::nullopt);
}

TEST_F(RadioFixture, ConnectOverTcpToTheSimulatorAndDisconnect) {
    auto empty = call("radio_snapshot");
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, json::parse(R"({"target":null,"snapshot":{"myInfo":null,"metadata":null,"nodes":{},
        "config":[],"moduleConfig":[],"channels":[],"complete":false}})"));

    sim::Simulator simulator;
    auto port = simulator.listen_tcp();
    json target = {{"kind", "tcp"}, {"host", "127.0.0.1"}, {"port", port}};
    ASSERT_TRUE(call("connect", {{"target", target}}));
    ASSERT_TRUE(simulator.wait_for_tcp_clients(1, std::chrono::seconds(10)));
    EXPECT_EQ(app->wait_for_events(1).at(0).second, status("connecting", target));

    auto snapshot = call("radio_snapshot");
    ASSERT_TRUE(snapshot);
    EXPECT_EQ((*snapshot)["target"], target);
    EXPECT_EQ(radio->serial_port(), std::nullopt);

    ASSERT_TRUE(call("disconnect"));
    // The radio is told to disconnect: ToRadio { disconnect: true }.
    ASSERT_TRUE(simulator.wait_for_received(1, std::chrono::seconds(10)));
    auto sent = sim::parse_to_radio(simulator.received().back().payload);
    ASSERT_TRUE(sent);
    EXPECT_TRUE(sent->disconnect());
    auto events = app->wait_for_events(2);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].second, status("disconnected", target));
    EXPECT_EQ(radio->target(), std::nullopt);
    EXPECT_EQ(*call("disconnect"), json(nullptr));
}


TEST_F(RadioFixture, ReconnectingToTheSameTargetKeepsTheNewConnection) {
    sim::Simulator simulator;
    auto port = simulator.listen_tcp();
    json target = {{"kind", "tcp"}, {"host", "127.0.0.1"}, {"port", port}};
    ASSERT_TRUE(call("connect", {{"target", target}}));
    ASSERT_TRUE(simulator.wait_for_tcp_clients(1, std::chrono::seconds(10)));
    ASSERT_TRUE(call("connect", {{"target", target}}));
    // The first connection was told to disconnect before the second began.
    ASSERT_TRUE(simulator.wait_for_received(1, std::chrono::seconds(10)));
    EXPECT_TRUE(sim::parse_to_radio(simulator.received().front().payload)->disconnect());
    // Only the new connection is left once the old link has fully ended.
    ASSERT_TRUE(simulator.wait_for_tcp_clients(1, std::chrono::seconds(10)));
    EXPECT_EQ(radio->target(), radio::target_from_json(target).value());
    auto events = app->wait_for_events(2);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].second, status("connecting", target));
    EXPECT_EQ(events[1].second, status("connecting", target));
    ASSERT_TRUE(call("disconnect"));
    EXPECT_EQ(app->wait_for_events(3).at(2).second, status("disconnected", target));
}

}  // namespace
}  // namespace zorvi::app::dispatch
