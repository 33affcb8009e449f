/*
 * Passes waypoint packets to handle_mesh_packet and compares both results: the rows in the history
 * and the "waypoint" notes published. A received version replaces the row with its id, or deletes
 * it when its expiry has been reached, unless the stored version is locked to another node.
 * Without an open history a version is just published. Reading the notes also takes them away, so
 * a test has to clear those of its preparation before the step it checks.
 */
#include <gtest/gtest.h>

#include "mesh/received.hpp"
#include "mesh/waypoints.hpp"
#include "mesh_harness.hpp"
#include "meshtastic/mesh_payloads.json.hpp"
#include "store/store.hpp"

namespace zorvi::mesh {
namespace {

using namespace testing;
using nlohmann::json;

constexpr std::uint32_t me = 1;
// Expiry times are in seconds, while the harness clock counts milliseconds.
constexpr std::int64_t now_s = t0 / 1000;

// An expire or locked_to of 0 means not set, and the waypoint's JSON then leaves the member out.
// The position is fixed, in units of 1e-7 degrees: 523700000 is 52.37.
meshtastic::Waypoint waypoint(std::uint32_t id, std::string name, std::uint32_t expire = 0,
                              std::uint32_t locked_to = 0) {
    meshtastic::Waypoint w;
    w.id = id;
    w.latitude_i = 523700000;
    w.longitude_i = 48900000;
    w.name = std::move(name);
    w.expire = expire;
    w.locked_to = locked_to;
    return w;
}

// A waypoint as the mesh task hands it over: a packet on port 8 from `from` on `channel`.
meshtastic::MeshPacket waypoint_packet(std::uint32_t from, std::uint32_t channel, const meshtastic::Waypoint& w) {
    // Every packet gets the same id, 77, so these tests rely on the handler not dropping a later
    // version as a repeat of an earlier packet.
    auto p = data_packet(from, 0xFFFFFFFF, 8, meshtastic::waypoint_encode(w), 77);
    p.channel = channel;
    return p;
}

class Waypoints : public ::testing::Test {
protected:
    void SetUp() override {
        store = h.mesh->open_history(me);
        ASSERT_TRUE(store);
    }
    // The check covers handling only: a version turned away by a lock counts as handled too, so
    // the tests look at rows and notes to see whether it was taken.
    void receive(std::uint32_t from, std::uint32_t channel, const meshtastic::Waypoint& w) {
        auto handled = handle_mesh_packet(*h.mesh, me, waypoint_packet(from, channel, w));
        ASSERT_TRUE(handled) << handled.error().message();
    }
    // Takes the notes of all types and drops the others, so a second call returns only what was
    // published in between.
    std::vector<json> waypoint_notes() {
        std::vector<json> out;
        for (const auto& n : h.take_notes())
            if (n.type == "waypoint") out.push_back(n.data);
        return out;
    }
    std::vector<store::StoredWaypoint> rows() { return *store->waypoints(); }

    MeshHarness h;
    std::shared_ptr<store::Store> store;
};

TEST_F(Waypoints, AWaypointIsStoredAndASecondVersionUpdatesItsRow) {
    receive(9, 0, waypoint(5, "Camp"));
    // Neither "expire" nor "lockedTo" appears, as both are 0 in the packet.
    const json first = {{"id", 5}, {"latitudeI", 523700000}, {"longitudeI", 48900000}, {"name", "Camp"}};
    ASSERT_EQ(rows(), (std::vector<store::StoredWaypoint>{{5, 9, 0, first, t0}}));
    EXPECT_EQ(waypoint_notes(), (std::vector<json>{{{"id", 5}, {"fromNode", 9}, {"channel", 0}, {"waypoint", first},
                                                    {"updated", t0}}}));

    h.now = t0 + 5000;
    // Sender and channel differ from the first version, and the row has to take both over along
    // with the new content: it is found by the waypoint's id alone.
    receive(12, 2, waypoint(5, "Camp moved", static_cast<std::uint32_t>(now_s + 3600)));
    const auto second = meshtastic::waypoint_to_json(waypoint(5, "Camp moved", static_cast<std::uint32_t>(now_s + 3600)));
    ASSERT_EQ(rows(), (std::vector<store::StoredWaypoint>{{5, 12, 2, *second, t0 + 5000}}))
        << "a later expiry is a version like any other";
    EXPECT_EQ(waypoint_notes().size(), 1u);
}

// Any expiry other than 0 that is not later than the current second deletes. The note then carries
// just the id and "deleted", and it is published for id 404 as well, which never had a row.
TEST_F(Waypoints, AnExpiredVersionDeletesTheRowAndIsPublishedWithOrWithoutOne) {
    receive(9, 0, waypoint(5, "Camp"));
    h.take_notes();
    struct Case {
        const char* name;
        std::uint32_t id;
        std::uint32_t expire;
    };
    const Case cases[] = {
        {"the deletion a waypoint_delete sends", 5, 1},
        {"expiring this very second", 6, static_cast<std::uint32_t>(now_s)},
        {"no row to delete", 404, 1},
    };
    receive(9, 0, waypoint(6, "Hut"));
    h.take_notes();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        receive(9, 0, waypoint(c.id, "gone", c.expire));
        EXPECT_EQ(waypoint_notes(), (std::vector<json>{{{"id", c.id}, {"deleted", true}}}));
    }
    EXPECT_TRUE(rows().empty());
}

// The lock that counts is the one in the stored version. The version received next carries none,
// so the sender of its packet decides whether it is taken.
TEST_F(Waypoints, AVersionOfALockedWaypointComesOnlyFromItsOwner) {
    struct Case {
        const char* name;
        std::uint32_t locked_to;  // of the stored version
        std::uint32_t from;
        std::uint32_t expire;     // of the received version
        bool taken;
    };
    const Case cases[] = {
        {"locked to 7, a move from 9", 7, 9, 0, false},
        {"locked to 7, a deletion from 9", 7, 9, 1, false},
        {"locked to 7, a move from 7", 7, 7, 0, true},
        {"locked to 7, a deletion from 7", 7, 7, 1, true},
        {"not locked, a move from 9", 0, 9, 0, true},
        {"not locked, a deletion from 9", 0, 9, 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        (void)store->delete_waypoint(5);
        receive(7, 0, waypoint(5, "Summit", 0, c.locked_to));
        const auto before = rows();
        h.take_notes();
        // With the clock moved on, a refused version that still touched the row's time would make
        // it differ from the copy taken before.
        h.now += 1000;
        receive(c.from, 1, waypoint(5, "Elsewhere", c.expire));
        if (!c.taken) {
            EXPECT_EQ(rows(), before) << "nothing changed";
            EXPECT_TRUE(waypoint_notes().empty()) << "nothing published";
        } else if (c.expire) {
            EXPECT_TRUE(rows().empty());
            EXPECT_EQ(waypoint_notes().size(), 1u);
        } else {
            ASSERT_EQ(rows().size(), 1u);
            EXPECT_EQ(rows()[0].from_node, c.from);
            EXPECT_EQ(rows()[0].waypoint["name"], "Elsewhere");
        }
    }

    // A lock that isn't a node number does not hold anyone off.
    for (const json& odd : {json(-7), json("7"), json(7.5)}) {
        SCOPED_TRACE(odd.dump());
        // Written straight to the store, because the integer locked_to of a waypoint packet could
        // not carry these values. It also gives the row back to node 7 after the round before let
        // node 9 take it.
        ASSERT_TRUE(store->upsert_waypoint({8, 7, 0, {{"id", 8}, {"lockedTo", odd}}, t0}));
        receive(9, 0, waypoint(8, "taken over"));
        EXPECT_EQ(rows().front().from_node, 9u);
    }
}

TEST_F(Waypoints, WithStorageLockedAWaypointIsPublishedWithoutUpdatedAndNotStored) {
    h.mesh->storage_side()->take_history();
    receive(9, 3, waypoint(5, "Camp"));
    // An expiry of 1 is long past and would delete with a history open; here the version is
    // published in full, with its "expire" and without "deleted".
    receive(9, 3, waypoint(6, "Hut", 1));
    const auto notes = waypoint_notes();
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_EQ(notes[0], (json{{"id", 5}, {"fromNode", 9}, {"channel", 3},
                              {"waypoint", *meshtastic::waypoint_to_json(waypoint(5, "Camp"))}}));
    EXPECT_EQ(notes[1]["waypoint"]["expire"], 1) << "a deleting version is published the same way";
    EXPECT_FALSE(notes[1].contains("deleted"));
    // Reads through the fixture's own pointer, which still reaches the store after the mesh has
    // given its history up.
    EXPECT_TRUE(rows().empty());
}

// The handler reports success, so a payload it can't read is no error for its caller and leaves
// neither a note nor a row.
TEST_F(Waypoints, APayloadThatDoesNotDecodeIsIgnored) {
    auto p = data_packet(9, 0xFFFFFFFF, 8, {0x0A, 0x05}, 78);
    EXPECT_TRUE(handle_mesh_packet(*h.mesh, me, p));
    EXPECT_TRUE(waypoint_notes().empty());
    EXPECT_TRUE(rows().empty());
}

}  // namespace
}  // namespace zorvi::mesh
