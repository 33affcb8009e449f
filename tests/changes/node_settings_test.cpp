/*
 * Checks which settings node_settings_for hands out for a destination: the connected radio's own,
 * built from the session's state, those kept earlier for a remote node, or a refusal when neither
 * can be had. What decides is my_info in the state, for without it no number counts as the radio's
 * own. Two tests work on state filled in by hand; the last connects to a simulated radio over TCP
 * to show that kept settings do not outlive a new connect.
 */
#include <gtest/gtest.h>

#include "changes/node_settings.hpp"
#include "session/harness.hpp"
#include "session/supervisor.hpp"
#include "simulated_radio.hpp"
#include "support/fake_session.hpp"
#include "support/eventually.hpp"

using zorvi::test_support::hang_limit;

namespace zorvi::changes {
namespace {

using namespace std::chrono_literals;
using session::test::run;

constexpr std::uint32_t own = 0x0a1b2c3d;
constexpr std::uint32_t remote = 0x10000002;

// Fills in nothing but the owner, so a result with any config in it can't have come from settings
// made here.
NodeSettings named(const char* long_name) {
    NodeSettings s;
    s.owner.emplace().long_name = long_name;
    return s;
}

TEST(NodeSettingsFor, TellsTheConnectedRadioFromRemoteNodes) {
    struct Row {
        const char* name;
        bool my_info;
        std::optional<std::uint32_t> dest;
        const char* owner;  // the settings' owner; empty: fails with `sentence`
        const char* sentence = "";
    };
    // The own number is tried with and without MyNodeInfo. With it the live state wins over the
    // kept entry; without it the same number is looked up like any remote node and gives "Cached
    // own".
    const Row rows[] = {
        {"no dest", true, std::nullopt, "Own radio"},
        {"the own number, also cached", true, own, "Own radio"},
        {"a cached node", true, remote, "Cached"},
        {"a node never read", true, 0x10000009, "", "Load that node's settings first"},
        {"before MyNodeInfo, the own number is remote", false, own, "Cached own"},
        {"before MyNodeInfo, any node is remote", false, 0x10000009, "", "Load that node's settings first"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        radio::Radio radio;
        auto fake = std::make_shared<test_support::FakeSession>();
        if (row.my_info) fake->state.my_info.emplace().my_node_num = own;
        meshtastic::NodeInfo self;
        self.num = own;
        self.user.emplace().long_name = "Own radio";
        // The state lists the own node in each row, even without my_info, so "Cached own" shows
        // that the lookup did not go by this entry.
        fake->state.nodes[own] = self;
        fake->state.config.emplace_back().payload_variant.set_lora().hop_limit = 4;
        radio.set_connection({radio::TcpTarget{"127.0.0.1", 1}, fake, std::make_shared<std::atomic<bool>>(false)});
        run(radio.keep_remote_settings(own, named("Cached own")));
        run(radio.keep_remote_settings(remote, named("Cached")));

        auto settings = run(node_settings_for(radio, row.dest));
        if (*row.owner) {
            ASSERT_TRUE(settings) << settings.error().message();
            ASSERT_TRUE(settings->owner);
            EXPECT_EQ(settings->owner->long_name, row.owner);
            // The config is compared only for the connected radio, where it must be the session's
            // own with its hop limit of 4.
            if (std::string_view(row.owner) == "Own radio") EXPECT_EQ(settings->config, fake->state.config);
        } else {
            ASSERT_FALSE(settings);
            EXPECT_EQ(settings.error().message(), row.sentence);
        }
    }
}

TEST(NodeSettingsFor, TheOwnerIsAbsentUntilTheRadioListsItself) {
    radio::RadioState state;
    state.my_info.emplace().my_node_num = own;
    state.channels.emplace_back().index = 0;
    auto settings = settings_from_state(state);
    EXPECT_FALSE(settings.owner);
    EXPECT_EQ(settings.channels.size(), 1u);

    state.nodes[remote].user.emplace().long_name = "Other";
    EXPECT_FALSE(settings_from_state(state).owner);
    // Now the own node is listed with a name, but with my_info gone nothing tells which entry is
    // the radio itself, so the owner stays absent.
    state.my_info.reset();
    state.nodes[own].user.emplace().long_name = "Me";
    EXPECT_FALSE(settings_from_state(state).owner);

    radio::Radio none;
    auto refused = run(node_settings_for(none, std::nullopt));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "No radio connected");
}

TEST(NodeSettingsFor, EveryConnectForgetsTheNodesRead) {
    sim::SimulatedRadio sim(sim::RadioModel::standard(own));
    const auto port = sim.listen_tcp();
    auto radio = std::make_shared<radio::Radio>(radio::RadioOptions{1ms});
    session::ConnectHooks hooks;
    hooks.session = session::test::quick_options();
    const radio::Target target = radio::TcpTarget{"127.0.0.1", port};

    ASSERT_TRUE(run(session::connect_radio(radio, target, hooks)));
    run(radio->keep_remote_settings(remote, named("Cached")));
    EXPECT_TRUE(run(node_settings_for(*radio, remote)));

    // A second connect to the same target, with no disconnect between, is enough to drop the kept
    // entry.
    ASSERT_TRUE(run(session::connect_radio(radio, target, hooks)));
    auto after = run(node_settings_for(*radio, remote));
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().message(), "Load that node's settings first");

    // The teardown waits for the target to clear and then for the simulator to see its last client
    // leave, so no connection is still open when `sim` is destroyed.
    run(session::disconnect_radio(radio));
    ASSERT_TRUE(session::test::eventually([&] { return !radio->target(); }));
    sim.simulator().wait_for_tcp_clients(0, hang_limit);
}

}  // namespace
}  // namespace zorvi::changes
