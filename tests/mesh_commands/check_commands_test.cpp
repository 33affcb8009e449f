#include <gtest/gtest.h>

#include "mesh_commands/check_commands.hpp"
#include "on_radio.hpp"

namespace zorvi::mesh_commands {
namespace {

using namespace testing;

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
    auto model = standard_model();
    for (auto& c : model.config)
        if (c.has_lora()) c.mutable_lora()->set_hop_limit(5);
    OnRadio r(std::move(model));
    auto got = run(radio_checks(*r.h.mesh, r.radio));
    ASSERT_TRUE(got) << got.error().message();
    const auto ids = ids_of(*got);
    EXPECT_EQ(ids.front(), "airSettings");
    auto reply = nlohmann::json::parse(*got);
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

}  // namespace
}  // namespace zorvi::mesh_commands
