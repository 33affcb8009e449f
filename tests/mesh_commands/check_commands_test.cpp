/*
 * Runs radio_checks and node_checks on a simulated radio and reads each reply as a JSON array of
 * findings, mostly by their ids and order. Both commands refuse to work without a radio. They part
 * ways on the history: radio_checks still answers when it is closed, while node_checks fails with
 * a sentence. Tests close the history by taking it from the mesh's storage side after the rig is
 * up.
 */
#include <gtest/gtest.h>

#include "mesh_commands/check_commands.hpp"
#include "on_radio.hpp"

namespace zorvi::mesh_commands {
namespace {

using namespace testing;

// Keeps the order of the reply, so front() on the result checks which finding comes first. A reply
// that isn't JSON throws here and fails the test.
std::vector<std::string> ids_of(const std::string& reply) {
    std::vector<std::string> out;
    for (const auto& f : nlohmann::json::parse(reply)) out.push_back(f["id"]);
    return out;
}

TEST(RadioChecksCommand, NeedsARadio) {
    mesh::testing::MeshHarness h;
    radio::Radio none;
    auto got = run(radio_checks(*h.mesh, none));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "No radio connected");
}

TEST(RadioChecksCommand, AnswersWithTheSimulatedRadiosFindings) {
    // The hop limit has to be changed before the model is moved into the rig, as the simulated
    // radio is built from it. The 5 set here is the 5 in the expected title "Hop limit 5".
    auto model = standard_model();
    for (auto& c : model.config)
        if (c.has_lora()) c.mutable_lora()->set_hop_limit(5);
    OnRadio r(std::move(model));
    auto got = run(radio_checks(*r.h.mesh, r.radio));
    ASSERT_TRUE(got) << got.error().message();
    const auto ids = ids_of(*got);
    EXPECT_EQ(ids.front(), "airSettings");
    auto reply = nlohmann::json::parse(*got);
    // Position matters here: the hop finding comes second, straight after airSettings. The
    // nodeList finding may stand anywhere.
    EXPECT_EQ(reply[1]["id"], "hops");
    EXPECT_EQ(reply[1]["level"], "warn");
    EXPECT_EQ(reply[1]["title"], "Hop limit 5");
    EXPECT_NE(std::find(ids.begin(), ids.end(), "nodeList"), ids.end());

    // A closed history is no error: only what needs it is left out.
    auto closed = r.h.mesh->storage_side()->take_history();
    auto again = run(radio_checks(*r.h.mesh, r.radio));
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_NE(ids_of(*again).size(), 0u);
}

TEST(NodeChecksCommand, NeedsARadioFirstThenItsHistory) {
    mesh::testing::MeshHarness h;  // no history open: storage as good as locked
    // Both the radio and the history are missing at this point, and the answer names the radio,
    // which fixes the order of the two checks.
    radio::Radio none;
    auto got = run(node_checks(*h.mesh, none, remote));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "No radio connected");

    // Now the radio is there and just the history is gone, so the second check is the one that
    // refuses.
    OnRadio r;
    auto closed = r.h.mesh->storage_side()->take_history();
    auto locked = run(node_checks(*r.h.mesh, r.radio, remote));
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error().message(), "This radio's history isn't open (locked, or not connected)");
    // The radio checks still answer from the live state.
    auto radio_only = run(radio_checks(*r.h.mesh, r.radio));
    ASSERT_TRUE(radio_only) << radio_only.error().message();
}

TEST(NodeChecksCommand, AnswersWithASimulatedNodesFindings) {
    OnRadio r;
    auto got = run(node_checks(*r.h.mesh, r.radio, remote));
    ASSERT_TRUE(got) << got.error().message();
    auto reply = nlohmann::json::parse(*got);
    ASSERT_TRUE(reply.is_array());
    EXPECT_EQ(reply[0]["id"], "heard");
    for (const auto& f : reply) {
        // Every finding has the same eight members. contains() is also true for a member that is
        // null, so a finding with nothing to fix or link to must still carry these keys.
        EXPECT_EQ(f.size(), 8u) << f.dump();
        EXPECT_TRUE(f.contains("fix") && f.contains("fixLabel") && f.contains("link")) << f.dump();
    }
    const auto ids = ids_of(*got);
    EXPECT_NE(std::find(ids.begin(), ids.end(), "theirKey"), ids.end());

    // Its own number and one nobody knows are no errors.
    for (std::uint32_t node : {own, 0x7777u}) {
        auto other = run(node_checks(*r.h.mesh, r.radio, node));
        ASSERT_TRUE(other) << other.error().message();
        // The own node and an unknown number still get a list that starts with "heard", just as a
        // known node does.
        EXPECT_EQ(ids_of(*other).front(), "heard");
    }
}

}  // namespace
}  // namespace zorvi::mesh_commands
