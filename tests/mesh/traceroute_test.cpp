/*
 * Runs traceroute_node against a scripted session that records the request and replies with a
 * prepared payload, or fails when no answer is set. An answer that decodes has to come back as a
 * record and be stored once under the node asked. One that doesn't decode, or a request that
 * fails, has to give an error and publish nothing.
 */
#include <gtest/gtest.h>

#include "mesh/traceroute.hpp"
#include "mesh_harness.hpp"
#include "store/store.hpp"

namespace zorvi::mesh {
namespace {

using namespace testing;
using nlohmann::json;

constexpr std::uint32_t me = 1, node = 5;

TEST(Traceroute, RoutesReadPackedOrUnpackedAndAnAnswerThatDoesNotDecodeIsTheResult) {
    meshtastic::RouteDiscovery packed_route;
    packed_route.route = {1, 2};
    // The values are in quarters of a decibel: 25 comes out as 6.25. The value -128 comes out as
    // null instead of -32.
    packed_route.snr_towards = {25, -128};
    struct Case {
        const char* name;
        meshtastic::Bytes payload;
        std::optional<json> towards;  // none: the answer does not decode
        // Stays an empty array for an answer without SNR values, where the record must hold an
        // empty list too.
        json snr_towards = json::array();
    };
    const Case cases[] = {
        {"packed", meshtastic::route_discovery_encode(packed_route), json{1, 2}, json{6.25, nullptr}},
        {"unpacked, with an unknown field",
         {0x0D, 1, 0, 0, 0, 0x48, 0x05, 0x0D, 2, 0, 0, 0, 0x10, 0x19, 0x10, 0x80, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
          0xFF, 0xFF, 0x01},
         json{1, 2}, json{6.25, nullptr}},
        {"packed, then one more unpacked", {0x0A, 0x04, 1, 0, 0, 0, 0x0D, 2, 0, 0, 0}, json{1, 2}},
        {"cut short", {0x0D, 1, 0}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MeshHarness h;
        auto store = h.mesh->open_history(me);
        ASSERT_TRUE(store);
        ScriptedSession session(me);
        session.answer = [&](const link::Bytes& asked, std::uint32_t, std::uint32_t to) -> Result<meshtastic::MeshPacket> {
            EXPECT_TRUE(asked.empty()) << "the request is an empty route";
            return data_packet(to, me, 70, c.payload);
        };
        auto record = h.run(traceroute_node(*h.mesh, session, node));
        // Exactly one request goes out, even when its answer can't be read: there is no second
        // try.
        EXPECT_EQ(session.requests, (std::vector<std::array<std::uint32_t, 3>>{{70, node, 0}}));
        if (!c.towards) {
            EXPECT_FALSE(record);
            EXPECT_TRUE(h.notes_of("traceroute").empty());
            EXPECT_TRUE(store->traceroutes(node, 10)->empty());
            continue;
        }
        ASSERT_TRUE(record) << record.error().message();
        EXPECT_EQ((*record)["towards"], *c.towards);
        EXPECT_EQ((*record)["snrTowards"], c.snr_towards);
        EXPECT_EQ(store->traceroutes(node, 10)->size(), 1u);
    }
}

// No answer is scripted, so the session's own error has to come through with its message
// unchanged, and no note of any type may be published.
TEST(Traceroute, TheRequestsErrorIsTheResult) {
    MeshHarness h;
    auto store = h.mesh->open_history(me);
    ScriptedSession session(me);
    auto record = h.run(traceroute_node(*h.mesh, session, node));
    ASSERT_FALSE(record);
    EXPECT_EQ(record.error().message(), "The connection closed while waiting for an answer");
    EXPECT_TRUE(h.take_notes().empty());
}

}  // namespace
}  // namespace zorvi::mesh
