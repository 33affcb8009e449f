/*
 * Runs the connection commands through the dispatcher against a simulated radio on a local TCP
 * port, and checks the events the page sees, the radio's state and what the simulator received. A
 * good connection reports connecting, configuring and ready; its end reports disconnected, with an
 * error text if the open failed. Connections work in the background, so the tests wait for a
 * number of status events before they look at the results.
 */
#include <gtest/gtest.h>

#include "app/dispatch/dispatcher.hpp"
#include "app/dispatch/wiring.hpp"
#include "fake_app.hpp"
#include "radio/target.hpp"
#include "simulated_radio.hpp"
#include "support/eventually.hpp"
#include "support/command_call.hpp"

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
        // The wiring gets nothing but the app, so radio and discovery must be in its state by now.
        EXPECT_TRUE(wire_connections(*app));
    }

    Result<json> call(const std::string& name, json payload = json::object()) {
        return testing::call_command(*app, name, std::move(payload));
    }

    // The payloads of the "radio" events so far.
    std::vector<json> radio_events() {
        std::vector<json> out;
        // Events arrive from other threads while a test reads them. The lock covers the copying,
        // and callers then work on their own copy.
        std::lock_guard lock(app->mutex);
        for (const auto& [name, payload] : app->events)
            if (name == "radio") out.push_back(payload);
        return out;
    }
    std::vector<json> statuses() {
        std::vector<json> out;
        for (auto& e : radio_events())
            if (e["type"] == "status") out.push_back(e);
        return out;
    }
    // `count` is the total since the fixture was made, not since the last wait: 3 after a connect,
    // 4 after its disconnect, 6 after a second connect in place of the disconnect.
    bool wait_for_statuses(std::size_t count) {
        return test_support::eventually([&] { return statuses().size() >= count; });
    }

    static json status(const char* phase, json target, json detail = nullptr) {
        return {{"type", "status"}, {"phase", phase}, {"target", std::move(target)}, {"detail", std::move(detail)}};
    }
};

TEST_F(RadioFixture, UnknownConnectionTypesChangeNothing) {
    // The kind is matched by case, so `Serial` is unknown while `serial` is not. It is quoted in
    // the message only if it is a string; a number, a missing kind or a target that is no object
    // leaves the end of the message empty.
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
    // The missing port is reported as an empty string, so both events name the same target, and
    // the claim to release is the one on that empty name.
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
    // A bad message is reported before the missing radio.
    auto bad = call("send_to_radio", {{"msg", json::array()}});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message().rfind("Bad message: ", 0), 0u) << bad.error().message();
    // An empty object passes as a message, so this call gets as far as looking for a radio, unlike
    // the array above.
    EXPECT_EQ(call("send_to_radio", {{"msg", json::object()}}).error().message(), "No radio connected");

    auto model = sim::RadioModel::standard();
    model.nodes = sim::make_nodes(3);
    sim::SimulatedRadio radio_sim(model);
    auto port = radio_sim.listen_tcp();
    json target = {{"kind", "tcp"}, {"host", "127.0.0.1"}, {"port", port}};
    ASSERT_TRUE(call("connect", {{"target", target}}));
    ASSERT_TRUE(wait_for_statuses(3));
    EXPECT_EQ(statuses(), (std::vector<json>{status("connecting", target), status("configuring", target),
                                             status("ready", target)}));
    // The message that completed the handshake was shown first.
    auto all = radio_events();
    ASSERT_GE(all.size(), 2u);
    // The last event is the `ready` status, so the one before it must be the message that ended
    // the configuration. A page that acts on `ready` therefore has the whole configuration
    // already.
    EXPECT_TRUE(all[all.size() - 2]["msg"].contains("configCompleteId"));
    EXPECT_EQ(radio->follow_session().current(), radio->session().value());

    auto snapshot = call("radio_snapshot");
    ASSERT_TRUE(snapshot);
    EXPECT_EQ((*snapshot)["target"], target);
    // Four entries for the three nodes put into the model: the count is one more than
    // `model.nodes` holds.
    EXPECT_EQ((*snapshot)["snapshot"]["nodes"].size(), 4u);
    EXPECT_EQ((*snapshot)["snapshot"]["complete"], true);
    EXPECT_EQ((*snapshot)["snapshot"]["myInfo"]["myNodeNum"], model.node_num());
    EXPECT_EQ(radio->serial_port(), std::nullopt);

    // Raw messages reach the radio as given; a packet is also shown as sent.
    ASSERT_TRUE(call("send_to_radio", {{"msg", {{"heartbeat", json::object()}}}}));
    ASSERT_TRUE(call("send_to_radio",
                     {{"msg", {{"packet", {{"to", 0x10000001}, {"id", 77}, {"decoded", {{"portnum", "TEXT_MESSAGE_APP"},
                                                                                        {"payload", "aGk="}}}}}}}}));
    // A message to the radio holds one variant at a time, so naming two is refused instead of one
    // of them being picked.
    auto dup = call("send_to_radio", {{"msg", {{"heartbeat", json::object()}, {"disconnect", true}}}});
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().message().rfind("Bad message: ", 0), 0u);
    // The payload is given in base64 and must arrive decoded, as `hi`. A successful call doesn't
    // mean that the radio has the packet yet, hence the wait.
    ASSERT_TRUE(test_support::eventually([&] {
        auto packets = radio_sim.packets_from_client();
        return !packets.empty() && packets.back().id() == 77u && packets.back().decoded().payload() == "hi";
    }));
    // The heartbeat was sent before the packet just waited for, so it needs no wait of its own.
    bool heartbeat = false;
    for (const auto& r : radio_sim.simulator().received())
        if (auto m = sim::parse_to_radio(r.payload); m && m->has_heartbeat()) heartbeat = true;
    EXPECT_TRUE(heartbeat);
    bool shown = false;
    // The type is checked first because only some events have `packet`, and reading a missing
    // member of a const json is undefined behaviour.
    for (const auto& e : radio_events()) shown |= e["type"] == "sent" && e["packet"]["id"] == 77;
    EXPECT_TRUE(shown);

    ASSERT_TRUE(call("disconnect"));
    ASSERT_TRUE(wait_for_statuses(4));
    EXPECT_EQ(statuses().back(), status("disconnected", target));
    auto received = radio_sim.simulator().received();
    bool told = false;
    for (const auto& r : received)
        if (auto m = sim::parse_to_radio(r.payload); m && m->disconnect()) told = true;
    EXPECT_TRUE(told);
    EXPECT_EQ(radio->target(), std::nullopt);
    EXPECT_EQ(radio->follow_session().current(), nullptr);
    // Disconnecting with nothing connected is no error and returns null like any other disconnect.
    EXPECT_EQ(*call("disconnect"), json(nullptr));
    EXPECT_TRUE(radio_sim.simulator().wait_for_tcp_clients(0, std::chrono::seconds(5)));
}

TEST_F(RadioFixture, ANodeOnABoardNewerThanTheSchemaIsShownWithItsNumber) {
    auto model = sim::RadioModel::standard();
    model.nodes = sim::make_nodes(2);
    // 151 has no name in the enum, so the JSON must carry the bare number. Were it treated as an
    // error, the node would be lost from the event and the snapshot, both checked below.
    model.nodes[1].mutable_user()->set_hw_model(static_cast<::meshtastic::HardwareModel>(151));
    const auto num = model.nodes[1].num();
    sim::SimulatedRadio radio_sim(model);
    json target = {{"kind", "tcp"}, {"host", "127.0.0.1"}, {"port", radio_sim.listen_tcp()}};
    ASSERT_TRUE(call("connect", {{"target", target}}));
    ASSERT_TRUE(wait_for_statuses(3));
    bool shown = false;
    for (const auto& e : radio_events())
        shown |= e["type"] == "fromRadio" && e["msg"].contains("nodeInfo") && e["msg"]["nodeInfo"]["num"] == num &&
                 e["msg"]["nodeInfo"]["user"]["hwModel"] == 151;
    EXPECT_TRUE(shown);
    auto snapshot = call("radio_snapshot");
    ASSERT_TRUE(snapshot) << snapshot.error().message();
    EXPECT_EQ((*snapshot)["snapshot"]["nodes"][std::to_string(num)]["user"]["hwModel"], 151);
    ASSERT_TRUE(call("disconnect"));
}

TEST_F(RadioFixture, ReconnectingToTheSameTargetKeepsTheNewConnection) {
    sim::SimulatedRadio radio_sim;
    auto port = radio_sim.listen_tcp();
    json target = {{"kind", "tcp"}, {"host", "127.0.0.1"}, {"port", port}};
    ASSERT_TRUE(call("connect", {{"target", target}}));
    ASSERT_TRUE(wait_for_statuses(3));
    // A connection's supervisor and session hold the connect hooks, and with them the device list:
    // this many holders mean one connection.
    const auto holders_of_one = discovery.use_count();
    ASSERT_TRUE(call("connect", {{"target", target}}));
    ASSERT_TRUE(wait_for_statuses(6));
    // Only the new connection is left once the old link has fully ended, and the old one's end
    // reported nothing.
    ASSERT_TRUE(radio_sim.simulator().wait_for_tcp_clients(1, std::chrono::seconds(10)));
    ASSERT_TRUE(test_support::eventually([&] { return discovery.use_count() == holders_of_one; }));
    EXPECT_EQ(radio->target(), radio::target_from_json(target).value());
    // Two full rounds with no `disconnected` between them: a late report from the replaced
    // connection would tell the page that the new one is gone.
    const std::vector<json> expected = {status("connecting", target), status("configuring", target),
                                        status("ready", target),      status("connecting", target),
                                        status("configuring", target), status("ready", target)};
    EXPECT_EQ(statuses(), expected);
    ASSERT_TRUE(call("disconnect"));
    // The seventh status can only be the new connection's end, since the list above was complete
    // at six.
    ASSERT_TRUE(wait_for_statuses(7));
    EXPECT_EQ(statuses().back(), status("disconnected", target));
    EXPECT_TRUE(radio_sim.simulator().wait_for_tcp_clients(0, std::chrono::seconds(5)));
}

}  // namespace
}  // namespace zorvi::app::dispatch
