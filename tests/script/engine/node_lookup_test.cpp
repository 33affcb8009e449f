/*
 * Checks how a script's node reference, a number or a name, is resolved to a node and its state.
 * The first tests cover the plain matching rule and the variables a node gives to an event. The
 * later ones look nodes up by name in the stored history and in the radio's own list, which settle
 * a shared name differently: the history keeps to the first carrier, the radio's list refuses to
 * choose, and in both a node the user trusts wins.
 */
#include "script/engine/node_lookup.hpp"

#include <gtest/gtest.h>

#include "mesh/mesh_harness.hpp"
#include "radio/radio.hpp"

using namespace zorvi;
using namespace zorvi::script;
using nlohmann::json;

namespace {

// Node info in the shape the lookup reads, with both names under "user".
json named(std::string long_name, std::string short_name) {
    return {{"user", {{"longName", std::move(long_name)}, {"shortName", std::move(short_name)}}}};
}

TEST(NodeSelector, MatchesNumbersAndNamesIgnoringAsciiCaseOnly) {
    struct Case {
        NodeRef ref;
        json info;
        bool matches;
    };
    // The node has number 7 in each row. A number needs no info to match, a name must equal the
    // whole long or short name. Only ASCII letters are folded, so "bäse" does not find "BÄSE". A
    // name that is not a string matches nothing.
    const Case cases[] = {
        {NodeRef::number(7), json(nullptr), true},
        {NodeRef::number(8), named("Base", "BS"), false},
        {NodeRef::name("base"), named("Base", "BS"), true},
        {NodeRef::name("bs"), named("Base", "BS"), true},
        {NodeRef::name("bäse"), named("BÄSE", "B"), false},
        {NodeRef::name("bäse"), named("Bäse", "B"), true},
        {NodeRef::name("bas"), named("Base", "BS"), false},
        {NodeRef::name("base"), json{{"user", {{"longName", 5}}}}, false},
        {NodeRef::name("base"), json(nullptr), false},
    };
    for (const auto& c : cases) EXPECT_EQ(node_selector_matches(c.ref, 7, c.info), c.matches) << c.info.dump();
}

TEST(NodeEventVars, NameIdAndBattery) {
    struct Case {
        json info;
        EventVars expected;
    };
    // A missing name is replaced by the id, padded to eight hex digits, while an empty one is
    // kept. 87.4 is shown as 87 and 101 as "powered"; a level that is not a number gives no
    // battery variable.
    const Case cases[] = {
        {{{"user", {{"longName", "Heron 18"}}}, {"deviceMetrics", {{"batteryLevel", 87}}}},
         {{"node", "Heron 18"}, {"node_id", "!0000abcd"}, {"battery", "87"}}},
        {{{"deviceMetrics", {{"batteryLevel", 87.4}}}}, {{"node", "!0000abcd"}, {"node_id", "!0000abcd"}, {"battery", "87"}}},
        {{{"deviceMetrics", {{"batteryLevel", 101}}}},
         {{"node", "!0000abcd"}, {"node_id", "!0000abcd"}, {"battery", "powered"}}},
        {{{"user", {{"longName", ""}}}, {"deviceMetrics", {{"batteryLevel", "50"}}}}, {{"node", ""}, {"node_id", "!0000abcd"}}},
        {json(nullptr), {{"node", "!0000abcd"}, {"node_id", "!0000abcd"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(node_event_vars(0xabcd, c.info), c.expected) << c.info.dump();
}

TEST(NodeState, AStoredNameIsTheNodeThatCarriedItFirstUnlessAnotherIsTrusted) {
    mesh::testing::MeshHarness h;
    auto store = h.mesh->open_history(0x0a1b2c3d);
    ASSERT_TRUE(store);
    json older = named("Base", "B1");
    older["deviceMetrics"] = {{"batteryLevel", 40.5}};
    // The store stamps nodes with the harness clock, so this decides who carried the name first
    // and is the last_heard expected below.
    h.now = mesh::testing::t0;
    ASSERT_TRUE(store->upsert_node(1, older, true));
    // A newcomer taking the name, heard more recently.
    h.now = mesh::testing::t0 + 5000;
    ASSERT_TRUE(store->upsert_node(2, named("base", "B2"), true));

    // No session is given, so only the history can answer.
    auto found = h.run(check_node_state(h.mesh, nullptr, NodeRef::name("BASE")));
    EXPECT_TRUE(found.known);
    EXPECT_EQ(found.num, 1u);
    EXPECT_EQ(found.last_heard, mesh::testing::t0);
    EXPECT_EQ(found.battery, std::optional<double>(40.5));

    auto by_number = h.run(check_node_state(h.mesh, nullptr, NodeRef::number(2)));
    EXPECT_TRUE(by_number.known);
    EXPECT_EQ(by_number.battery, std::nullopt);

    // A node the user vouched for takes the name, a favourite or a verified key alike.
    for (const char* flag : {"isFavorite", "isKeyManuallyVerified"}) {
        json vouched = named("base", "B2");
        vouched[flag] = true;
        h.now += 1000;
        ASSERT_TRUE(store->upsert_node(2, vouched, true));
        EXPECT_EQ(h.run(check_node_state(h.mesh, nullptr, NodeRef::name("Base"))).num, 2u) << flag;
    }

    EXPECT_FALSE(h.run(check_node_state(h.mesh, nullptr, NodeRef::name("nobody"))).known);
    // With neither history nor session the node is simply not known; it is not an error.
    EXPECT_FALSE(h.run(check_node_state(nullptr, nullptr, NodeRef::number(1))).known);
}

TEST(NodeState, InTheRadiosListANameIsATrustedNodeOrTheOnlyOne) {
    radio::RadioState state;
    // Returns the stored node, so that a caller can set a flag on it.
    auto add = [&](std::uint32_t num, const char* name) -> meshtastic::NodeInfo& {
        auto& node = state.nodes[num];
        node.num = num;
        node.user.emplace().long_name = name;
        return node;
    };
    add(5, "Base");
    EXPECT_EQ(node_state_in(state, NodeRef::name("base")).num, 5u);
    // Now two nodes share the name and neither is trusted, so the lookup gives no node rather than
    // guess between 3 and 5.
    add(3, "Base");
    EXPECT_FALSE(node_state_in(state, NodeRef::name("base")).known);
    add(9, "Base").is_key_manually_verified = true;
    EXPECT_EQ(node_state_in(state, NodeRef::name("base")).num, 9u);
}

}  // namespace
