// The settings commands as the page calls them, against the simulated radio.
#include <gtest/gtest.h>

#include "app/dispatch/dispatcher.hpp"
#include "app/dispatch/wiring.hpp"
#include "discovery/discovery.hpp"
#include "fake_app.hpp"
#include "simulated_radio.hpp"
#include "support/command_call.hpp"
#include "support/eventually.hpp"
#include "runtime/runtime.hpp"

using zorvi::test_support::hang_limit;

namespace zorvi::app::dispatch {
namespace {

namespace pb = ::meshtastic;
using nlohmann::json;
using namespace std::chrono_literals;
using testing::FakeApp;

constexpr std::uint32_t own = 0x0a1b2c3d;
// The digits return in the expected texts: the id is !10000002, and the last four make the long
// name "Meshtastic 0002".
constexpr std::uint32_t remote = 0x10000002;

// Folds both outcomes into one string, so a single comparison checks a reply or a refusal. An
// empty reply reads "ok: null", and a text reply keeps its JSON quotes.
std::string error_of(const Result<json>& r) { return r ? "ok: " + r->dump() : r.error().message(); }

// Runs the commands through the fake app against a simulated radio on a local TCP port. What the
// page would be told is read back from the events the app records.
struct SettingsFixture : ::testing::Test {
    std::shared_ptr<FakeApp> app = std::make_shared<FakeApp>();
    std::shared_ptr<Radio> radio = std::make_shared<Radio>();
    std::shared_ptr<Discovery> discovery;
    sim::SimulatedRadio sim{sim::RadioModel::standard(own)};
    json target;

    SettingsFixture() {
        discovery::DiscoveryOptions options;
        // Both scans are replaced, so the device list is three drives whatever is plugged into the
        // machine.
        options.scan_serial = [] { return std::vector<discovery::ScannedPort>{}; };
        options.scan_uf2 = [] {
            std::vector<discovery::Uf2Drive> drives;
            for (const char* key : {"a", "b", "c"}) drives.push_back(discovery::Uf2Drive{key, std::string("/media/") + key, {}, "RAK", "", "", {}});
            return drives;
        };
        discovery = std::make_shared<Discovery>(options);
        app->state().put(radio);
        app->state().put(discovery);
        EXPECT_TRUE(wire_connections(*app));
        target = {{"kind", "tcp"}, {"host", "127.0.0.1"}, {"port", sim.listen_tcp()}};
    }
    // The members go in reverse order, the simulator before the app and the radio handle. Waiting
    // for its last client to leave lets the connection close while both ends still exist. The
    // result of the disconnect is dropped because some tests never connect.
    ~SettingsFixture() override {
        (void)call("disconnect");
        sim.simulator().wait_for_tcp_clients(0, hang_limit);
    }

    Result<json> call(const std::string& name, json payload = json::object()) {
        return testing::call_command(*app, name, std::move(payload));
    }

    std::vector<std::string> phases() {
        std::vector<std::string> out;
        // Events are added from other threads while a test polls, so the list is read under the
        // app's mutex.
        std::lock_guard lock(app->mutex);
        for (const auto& [name, payload] : app->events)
            if (name == "radio" && payload["type"] == "status") out.push_back(payload["phase"]);
        return out;
    }
    std::size_t readies() {
        auto p = phases();
        return static_cast<std::size_t>(std::count(p.begin(), p.end(), "ready"));
    }
    // Waits for one more "ready" than there was before, so it also serves for a second connect,
    // where an older "ready" is already in the list. A failed ASSERT here leaves only this helper,
    // not the test that called it.
    void connect() {
        const auto before = readies();
        ASSERT_TRUE(call("connect", {{"target", target}}));
        ASSERT_TRUE(test_support::eventually([&] { return readies() > before; }, 20s));
    }
    // Goes past the commands to the session, to learn what a node itself holds and not what the
    // app remembers. No destination means the connected radio. It blocks on the future while the
    // coroutine runs on the scheduler, so it has to be called from the test's own thread.
    Result<std::optional<meshtastic::AdminMessage>> ask(std::optional<std::uint32_t> dest,
                                                        meshtastic::AdminMessage::PayloadVariant payload) {
        auto session = radio->session();
        if (!session) return fail(session.error());
        return asio::co_spawn(runtime::scheduler(), (*session)->admin_request(dest, std::move(payload), true),
                              asio::use_future)
            .get();
    }
    std::vector<json> progress() {
        std::vector<json> out;
        std::lock_guard lock(app->mutex);
        for (const auto& [name, payload] : app->events)
            if (name == "remote-progress") out.push_back(payload);
        return out;
    }
};

TEST_F(SettingsFixture, ArgumentsThatDoNotReadAreRefusedFirst) {
    const std::string variants =
        "one of `reboot`, `shutdown`, `factoryResetConfig`, `factoryResetDevice`, `resetNodeDb`, `setTime`, `enterDfu`";
    // No radio is connected in any case. The first four still get the argument error, which shows
    // that decoding comes before the connection check; readable arguments then reach "No radio
    // connected". Only action_cli answers without a radio, since it just writes a command line:
    // 0xa3f2c19e becomes '!a3f2c19e', and without a destination the --dest part is left out.
    const std::pair<std::pair<const char*, json>, std::string> cases[] = {
        {{"apply_changes", {{"changes", {{"kind", "ringtone"}}}}},
         "invalid args `changes` for command `apply_changes`: invalid type: map, expected a sequence"},
        {{"cli_commands", {{"changes", json::array({{{"kind", "rngtone"}}})}}},
         "invalid args `changes` for command `cli_commands`: unknown variant `rngtone`, expected one of `config`, "
         "`module`, `configSection`, `moduleSection`, `owner`, `channel`, `cannedMessages`, `ringtone`, "
         "`fixedPosition`, `removeFixedPosition`"},
        {{"device_action", {{"action", "Reboot"}}},
         "invalid args `action` for command `device_action`: unknown variant `Reboot`, expected " + variants},
        {{"action_cli", {{"action", 3}}},
         "invalid args `action` for command `action_cli`: invalid type: integer `3`, expected " + variants},
        {{"apply_changes", {{"changes", json::array()}}}, "No radio connected"},
        {{"cli_commands", {{"changes", json::array()}}}, "No radio connected"},
        {{"read_remote", {{"node", remote}}}, "No radio connected"},
        {{"get_extras", json::object()}, "No radio connected"},
        {{"device_action", {{"action", "reboot"}, {"dest", nullptr}}}, "No radio connected"},
        {{"action_cli", {{"action", "enterDfu"}, {"dest", 0xa3f2c19e}}}, "ok: \"meshtastic --dest '!a3f2c19e' --enter-dfu\""},
        {{"action_cli", {{"action", "reboot"}}}, "ok: \"meshtastic --reboot\""},
    };
    for (const auto& [c, expected] : cases) EXPECT_EQ(error_of(call(c.first, c.second)), expected) << c.first;
}

TEST_F(SettingsFixture, SupportInfoCountsTheDevicesOfTheList) {
    // One whole cycle is run to its end, so the list is filled before it is counted.
    asio::co_spawn(runtime::scheduler(), discovery::run_discovery_cycle(discovery), asio::use_future).get();
    ASSERT_EQ(discovery->devices().size(), 3u);
    // The reply is a JSON string, so the expected text is dumped as well to get the same quotes
    // and escaped line ends.
    EXPECT_EQ(error_of(call("support_info")),
              "ok: " + json("Zorvi 0.1.0\nOS: linux x86_64\nNo radio connected\nUSB devices: 3\n").dump());
}

TEST_F(SettingsFixture, ARemoteNodeIsReadWithItsProgressThenChangedUntilTheNextConnect) {
    sim.add_admin_node(remote);
    connect();
    const json owner_change = json::array({{{"kind", "owner"}, {"field", "longName"}, {"value", "Ridge relay"}}});
    // Refused because a change to another node builds on the copy that read_remote keeps, and
    // nothing has been read yet.
    EXPECT_EQ(error_of(call("apply_changes", {{"dest", remote}, {"changes", owner_change}})), "Load that node's settings first");

    auto read = call("read_remote", {{"node", remote}});
    ASSERT_TRUE(read) << read.error().message();
    const auto events = progress();
    // The owner is step 0. The 8 config and 13 module sections checked below match the 21 steps
    // from index 1 to 21, so PAXCOUNTER_CONFIG ends the sections; the channels come last, at index
    // 29.
    ASSERT_EQ(events.size(), 30u);
    EXPECT_EQ(events.front(), (json{{"node", remote}, {"step", "owner"}}));
    EXPECT_EQ(events[1]["step"], "DEVICE_CONFIG");
    EXPECT_EQ(events[21]["step"], "PAXCOUNTER_CONFIG");
    EXPECT_EQ(events.back()["step"], "channels");
    EXPECT_EQ((*read)["node"], remote);
    EXPECT_EQ((*read)["owner"]["longName"], "Meshtastic 0002");
    EXPECT_EQ((*read)["owner"]["id"], "!10000002");
    EXPECT_EQ((*read)["metadata"]["hwModel"], "HELTEC_V3");
    ASSERT_EQ((*read)["config"].size(), 8u);
    EXPECT_EQ((*read)["config"][5]["lora"]["region"], "EU_868");
    ASSERT_EQ((*read)["moduleConfig"].size(), 13u);
    EXPECT_TRUE((*read)["moduleConfig"][0].contains("mqtt"));
    ASSERT_EQ((*read)["channels"].size(), 8u);
    EXPECT_EQ((*read)["channels"][0]["role"], "PRIMARY");
    EXPECT_EQ((*read)["channels"][7]["index"], 7);

    // The same call that was refused above passes now that the node has been read; the reply is 1
    // for the one change given.
    EXPECT_EQ(error_of(call("apply_changes", {{"dest", remote}, {"changes", owner_change}})), "ok: 1");
    meshtastic::AdminMessage::PayloadVariant get_owner;
    get_owner.set_get_owner_request(true);
    // The node is asked directly, as the app's copy would not show whether the new name arrived.
    auto owner = ask(remote, get_owner);
    ASSERT_TRUE(owner && *owner && (*owner)->payload_variant.get_owner_response());
    EXPECT_EQ((*owner)->payload_variant.get_owner_response()->long_name, "Ridge relay");
    // The change gives only the licence flag, but the resulting line also carries a name. It is
    // taken from the kept copy, so it shows which name that copy holds.
    auto lines = call("cli_commands", {{"dest", remote}, {"changes", json::array({{{"kind", "owner"}, {"field", "is_licensed"}, {"value", true}}})}});
    ASSERT_TRUE(lines);
    // The kept copy is not refreshed by the apply.
    EXPECT_EQ(*lines, json::array({"meshtastic --dest '!10000002' --set-ham 'Meshtastic 0002'"}));
    auto extras = call("get_extras", {{"dest", remote}});
    ASSERT_TRUE(extras);
    EXPECT_EQ(*extras, (json{{"canned", "Hi|On my way|Call me"}, {"ringtone", "beep:d=8,o=5,b=120:c,e,g,2c6"}}));

    // A new connect drops what was read from other nodes, so the same change needs a fresh read
    // again.
    connect();
    EXPECT_EQ(error_of(call("apply_changes", {{"dest", remote}, {"changes", owner_change}})), "Load that node's settings first");
}

TEST_F(SettingsFixture, ARestartBringsTheRadioBackToReady) {
    // Without a delay the simulated radio acts on the request at once, and the test need not sit
    // through a countdown.
    sim.set_action_delay(0ms);
    connect();
    EXPECT_EQ(error_of(call("device_action", {{"action", "reboot"}})), "ok: null");
    // The first "ready" came from connect(); the second can only follow the restart, as the test
    // does not connect again.
    ASSERT_TRUE(test_support::eventually([&] { return readies() == 2; }, 30s));
    const auto p = phases();
    // Only the last three phases are compared, so whatever is reported while the link is down is
    // left open.
    EXPECT_EQ(std::vector<std::string>(p.end() - 3, p.end()), (std::vector<std::string>{"connecting", "configuring", "ready"}));
    // Two handshakes show that the second "ready" stands for a real new exchange and not a
    // repeated status.
    EXPECT_EQ(sim.handshakes().size(), 2u);
}

TEST_F(SettingsFixture, AFactoryResetPutsBackTheDefaults) {
    sim.set_action_delay(0ms);
    // Set before connecting, so the handshake delivers it; 7 differs from the standard 3, which
    // makes the reset visible.
    sim.edit_model([](sim::RadioModel& m) { m.config[5].mutable_lora()->set_hop_limit(7); });
    connect();
    // Takes a new snapshot on each call and finds the section by its key, not its place. Without
    // such a section it gives null, and the comparison fails instead of matching by chance.
    auto lora = [&] {
        auto snapshot = call("radio_snapshot");
        for (const auto& c : (*snapshot)["snapshot"]["config"])
            if (c.contains("lora")) return c["lora"];
        return json();
    };
    EXPECT_EQ(lora()["hopLimit"], 7);
    // The destination is the connected radio's own number, and the action still has to reach that
    // radio and bring it back through a reconnect.
    EXPECT_EQ(error_of(call("device_action", {{"action", "factoryResetConfig"}, {"dest", own}})), "ok: null");
    ASSERT_TRUE(test_support::eventually([&] { return readies() == 2; }, 30s));
    // Read only after the second "ready", when the snapshot comes from the handshake that followed
    // the reset.
    EXPECT_EQ(lora()["hopLimit"], 3);
    // Asked directly, the radio answers with its standard section.
    meshtastic::AdminMessage::PayloadVariant get_lora;
    get_lora.set_get_config_request(meshtastic::AdminMessage_ConfigType::LORA_CONFIG);
    auto answer = ask(std::nullopt, get_lora);
    ASSERT_TRUE(answer && *answer);
    const auto* section = (*answer)->payload_variant.get_config_response();
    ASSERT_TRUE(section && section->payload_variant.lora());
    const auto model = sim::RadioModel::standard(own);
    const auto& standard = model.config[5].lora();
    EXPECT_EQ(section->payload_variant.lora()->hop_limit, standard.hop_limit());
    EXPECT_EQ(section->payload_variant.lora()->tx_power, standard.tx_power());
    // The answer holds the region as a plain integer and the model as an enum, hence the cast.
    EXPECT_EQ(section->payload_variant.lora()->region, static_cast<std::int32_t>(standard.region()));
}

}  // namespace
}  // namespace zorvi::app::dispatch
