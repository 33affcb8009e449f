// Sending and withdrawing waypoints, read back on the simulated radio with libprotobuf.
#include <gtest/gtest.h>

#include "mesh_commands/waypoint_commands.hpp"
#include "on_radio.hpp"
#include "store/store.hpp"
#include "support/fake_session.hpp"

namespace zorvi::mesh_commands {
namespace {

using namespace testing;
using nlohmann::json;
namespace pb = ::meshtastic;

// Differs from own, remote and third, so a lock on it belongs to somebody else from this radio's
// point of view. The text below repeats it in hex and has to change along with it.
constexpr std::uint32_t locker = 0xa3f2c19e;
const char* const locked_text = "This waypoint is locked to !a3f2c19e, so only that node can change it";

// A minimal waypoint that passes the checks. Coordinates are whole numbers of 1e-7 degrees, so
// this is 51.5 north, 0.12 west. An id of 0 asks for a new one.
json place(std::uint32_t id, std::string name = "Hut") {
    return {{"id", id}, {"latitudeI", 515000000}, {"longitudeI", -1200000}, {"name", std::move(name)}};
}

std::string error_of(const Result<json>& r) { return r ? "ok" : r.error().message(); }
std::string error_of(const Status& r) { return r ? "ok" : r.error().message(); }

pb::Waypoint decoded(const pb::MeshPacket& p) {
    pb::Waypoint w;
    EXPECT_TRUE(w.ParseFromString(p.decoded().payload()));
    return w;
}

// The rig's constructor waits until the history is open, so store() can be used from the first
// line of a test. The clock stands still unless a test moves it; two waypoint packets in a row
// need later() between them.
struct Waypoints : ::testing::Test {
    OnRadio rig;
    mesh::Mesh& mesh() { return *rig.h.mesh; }
    std::shared_ptr<store::Store> store() { return rig.h.mesh->history(); }

    Result<json> send(const json& waypoint, std::uint32_t channel = 0, std::optional<std::uint32_t> to = {}) {
        return run(waypoint_send(mesh(), rig.radio, channel, to, waypoint));
    }
    Status remove(std::uint32_t id) { return run(waypoint_delete(mesh(), rig.radio, id)); }
    // Past the session's 30 s window of port 8.
    void later() { rig.advance(31s); }
    std::vector<store::StoredWaypoint> rows() { return *store()->waypoints(); }
    // Writes straight to the history, so it uses up nothing of the 30 s window and can plant rows
    // that came from other nodes. A failed ASSERT leaves only this function, not the test that
    // called it.
    void store_row(std::uint32_t id, std::uint32_t from, std::uint32_t channel, json data) {
        ASSERT_TRUE(store()->upsert_waypoint({id, from, channel, std::move(data), 5}));
    }
};

// First four sends that ask for a new id, then two with the id 7. A new id must be odd and fit in
// 31 bits; a given one is used as it is.
TEST_F(Waypoints, NewOnesGetOddIdsAndAKeptIdReplacesItsRow) {
    std::vector<std::uint32_t> ids;
    for (int i = 0; i < 4; ++i) {
        later();
        auto sent = send(place(0, "New " + std::to_string(i)), 1);
        ASSERT_TRUE(sent) << sent.error().message();
        const std::uint32_t id = (*sent)["id"];
        EXPECT_EQ(id % 2, 1u);
        EXPECT_GE(id, 1u);
        EXPECT_LE(id, 2147483647u);
        EXPECT_EQ((*sent)["waypoint"]["id"], id);
        EXPECT_EQ((*sent)["fromNode"], own);
        EXPECT_EQ((*sent)["channel"], 1);
        ids.push_back(id);
    }
    auto packets = rig.wait_sent_on(pb::WAYPOINT_APP, 4);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(packets[i].to(), sim::broadcast_num);
        EXPECT_EQ(packets[i].channel(), 1u);
        EXPECT_TRUE(packets[i].want_ack());
        EXPECT_EQ(decoded(packets[i]).id(), ids[i]);
    }

    later();
    // The two sends of id 7 differ in name, channel and addressee, so the one row left shows that
    // the later send replaced the whole row, channel included.
    ASSERT_TRUE(send(place(7, "First"), 2, remote));
    later();
    auto again = send(place(7, "Second"), 3);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ((*again)["id"], 7);
    std::size_t sevens = 0;
    for (const auto& w : rows())
        if (w.id == 7) {
            ++sevens;
            EXPECT_EQ(w.channel, 3u);
            EXPECT_EQ(w.waypoint["name"], "Second");
        }
    EXPECT_EQ(sevens, 1u);
    // Four new ones plus two with id 7 make six, so indexes 4 and 5 are the two sends above.
    packets = rig.wait_sent_on(pb::WAYPOINT_APP, 6);
    EXPECT_EQ(packets[4].to(), remote);
    EXPECT_EQ(decoded(packets[5]).name(), "Second");
    EXPECT_EQ(decoded(packets[5]).latitude_i(), 515000000);
    EXPECT_EQ(decoded(packets[5]).longitude_i(), -1200000);
    // The row is announced as it was stored.
    auto notes = rig.h.notes_of("waypoint");
    ASSERT_FALSE(notes.empty());
    EXPECT_EQ(notes.back().data, *again);
}

TEST_F(Waypoints, ChecksInTheirOrder) {
    // The limit counts bytes, not characters: ten of these are 30 bytes and pass, eleven are 33
    // and don't.
    const std::string euro = "\xE2\x82\xAC";  // three bytes
    std::string ten, eleven;
    for (int i = 0; i < 10; ++i) ten += euro;
    eleven = ten + euro;
    // Breaks two rules at once, the missing longitude and a name of 40 bytes. The position error
    // it gets shows which check comes first. The zero waypoint below passes, so a position counts
    // by being there and not by its value.
    json no_longitude = {{"latitudeI", 1}, {"name", std::string(40, 'x')}};
    json zero = {{"latitudeI", 0}, {"longitudeI", 0}};
    struct Case {
        const char* what;
        json waypoint;
        std::string expected;  // "ok" or the error
    };
    const Case cases[] = {
        {"30 bytes", place(0, std::string(30, 'n')), "ok"},
        {"31 bytes", place(0, std::string(31, 'n')), "The name is too long (30 bytes at most)"},
        {"ten 3-byte characters", place(0, ten), "ok"},
        {"eleven 3-byte characters", place(0, eleven), "The name is too long (30 bytes at most)"},
        {"100-byte description", [] { auto w = place(0); w["description"] = std::string(100, 'd'); return w; }(), "ok"},
        {"101-byte description", [] { auto w = place(0); w["description"] = std::string(101, 'd'); return w; }(),
         "The description is too long (100 bytes at most)"},
        {"0/0", zero, "ok"},
        {"no longitude, long name", no_longitude, "A waypoint needs a position"},
        {"null latitude", {{"latitudeI", nullptr}, {"longitudeI", 5}}, "A waypoint needs a position"},
        {"unreadable", json::array({1}), "invalid type: sequence, expected struct meshtastic.Waypoint"},
        {"bad member", {{"name", 5}}, "invalid type: integer `5`, expected a string"},
    };
    std::size_t passed = 0;
    for (const auto& c : cases) {
        // Without this the window would refuse a valid row that follows another, and the row would
        // report the wrong error.
        later();
        EXPECT_EQ(error_of(send(c.waypoint)), c.expected) << c.what;
        passed += c.expected == "ok";
    }
    // Only the accepted ones left, and each was stored.
    EXPECT_EQ(rig.wait_sent_on(pb::WAYPOINT_APP, passed).size(), passed);
    // The accepted rows ask for a new id, so none replaces another and the number of rows equals
    // the number of sends.
    EXPECT_EQ(rows().size(), passed);
}

TEST_F(Waypoints, WithoutARadioTheReaderSpeaksFirst) {
    radio::Radio unconnected;
    auto read_first = run(waypoint_send(mesh(), unconnected, 0, {}, json::array()));
    EXPECT_EQ(error_of(read_first), "invalid type: sequence, expected struct meshtastic.Waypoint");
    EXPECT_EQ(error_of(run(waypoint_send(mesh(), unconnected, 0, {}, place(0)))), "No radio connected");
    // No waypoint 7 is stored, yet the answer is about the radio, so the connection is checked
    // before the row is looked up.
    EXPECT_EQ(error_of(run(waypoint_delete(mesh(), unconnected, 7))), "No radio connected");

    // Connected, but the radio has not told its number yet.
    radio::Radio early;
    early.set_connection({radio::TcpTarget{"127.0.0.1", 1}, std::make_shared<test_support::FakeSession>(),
                          std::make_shared<std::atomic<bool>>(false)});
    EXPECT_EQ(error_of(run(waypoint_send(mesh(), early, 0, {}, place(0)))), "The radio hasn't finished connecting");
    EXPECT_TRUE(rows().empty());
}

// The second harness has a mesh without an open history but sends through the rig's radio. The
// rig's own history must stay empty, as the row belongs to the mesh that was passed in.
TEST_F(Waypoints, WithoutAHistoryItIsSentAndAnnouncedButNotStored) {
    mesh::testing::MeshHarness closed;
    ASSERT_EQ(closed.mesh->history(), nullptr);
    auto sent = run(waypoint_send(*closed.mesh, rig.radio, 0, {}, place(11)));
    ASSERT_TRUE(sent) << sent.error().message();
    EXPECT_EQ(rig.wait_sent_on(pb::WAYPOINT_APP, 1).size(), 1u);
    auto notes = closed.notes_of("waypoint");
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].data, *sent);
    EXPECT_TRUE(rows().empty());
    // The clock has not moved since the send, so the window is still closed; the answer names the
    // history because deleting needs the stored row before anything can go to the radio.
    EXPECT_EQ(error_of(run(waypoint_delete(*closed.mesh, rig.radio, 11))), "This radio's history isn't open");
}

TEST_F(Waypoints, OneWaypointPacketPerThirtySeconds) {
    ASSERT_TRUE(send(place(21)));
    // 30 s less 10.5 s leaves 19.5 s, which the message rounds up to 20, so a retry after the
    // stated time is not too early.
    rig.advance(10500ms);
    EXPECT_EQ(error_of(send(place(22))), "The radio sends one waypoint every 30 seconds at most. Try again in 20 s.");
    // A deletion shares the window, and its row stays.
    EXPECT_EQ(error_of(remove(21)), "The radio sends one waypoint every 30 seconds at most. Try again in 20 s.");
    ASSERT_EQ(rows().size(), 1u);
    EXPECT_EQ(rows()[0].id, 21u);
    EXPECT_EQ(rig.sent_on(pb::WAYPOINT_APP).size(), 1u);
}

TEST_F(Waypoints, DeletionBroadcastsExpiredOnTheStoredChannel) {
    json stored = place(31, "Camp");
    stored["description"] = "by the lake";
    stored["icon"] = 128512;
    stored["expire"] = 4000000000u;
    store_row(31, remote, 5, stored);
    // This expiry lies in 1970, so the row counts as gone: deleting it finds nothing, and rows()
    // returns only the other one. 4000000000 above is still decades ahead.
    store_row(32, remote, 0, {{"id", 32}, {"latitudeI", 1}, {"longitudeI", 1}, {"expire", 1000}});

    EXPECT_EQ(error_of(remove(32)), "No such waypoint");
    EXPECT_EQ(error_of(remove(99)), "No such waypoint");
    ASSERT_EQ(rows().size(), 1u);

    // No later() is needed here, because the two refused deletions sent nothing and left the
    // window open.
    ASSERT_TRUE(remove(31));
    auto packets = rig.wait_sent_on(pb::WAYPOINT_APP, 1);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].to(), sim::broadcast_num);
    EXPECT_EQ(packets[0].channel(), 5u);
    EXPECT_TRUE(packets[0].want_ack());
    auto w = decoded(packets[0]);
    EXPECT_EQ(w.id(), 31u);
    // The stored expiry gives way to 1, one second into 1970, which is how other nodes learn that
    // the waypoint is over. The remaining members go out as stored, and the channel comes from the
    // row since waypoint_delete takes none.
    EXPECT_EQ(w.expire(), 1u);
    EXPECT_EQ(w.name(), "Camp");
    EXPECT_EQ(w.description(), "by the lake");
    EXPECT_EQ(w.icon(), 128512u);
    EXPECT_EQ(w.latitude_i(), 515000000);
    EXPECT_TRUE(rows().empty());
    auto notes = rig.h.notes_of("waypoint");
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].data.dump(), R"({"deleted":true,"id":31})");
}

// Sets a waypoint locked to another node beside one locked to this radio. Both changing and
// deleting are tried on each, and only the second may be touched.
TEST_F(Waypoints, ALockHeldByAnotherNodeIsKept) {
    json locked = place(41, "Theirs");
    locked["lockedTo"] = locker;
    store_row(41, locker, 0, locked);
    json mine = place(42, "Mine");
    mine["lockedTo"] = own;
    store_row(42, own, 0, mine);

    // The stored lock decides: sending it unlocked does not clear it.
    EXPECT_EQ(error_of(send(place(41, "Changed"))), locked_text);
    EXPECT_EQ(error_of(remove(41)), locked_text);
    EXPECT_TRUE(rig.sent_on(pb::WAYPOINT_APP).empty());
    ASSERT_EQ(rows().size(), 2u);

    // Goes out without later(), since the refusals above came before anything was sent. The
    // deletion that follows does need it.
    auto changed = send(place(42, "Still mine"));
    ASSERT_TRUE(changed) << changed.error().message();
    later();
    ASSERT_TRUE(remove(42));
    EXPECT_EQ(rig.wait_sent_on(pb::WAYPOINT_APP, 2).size(), 2u);
    ASSERT_EQ(rows().size(), 1u);
    EXPECT_EQ(rows()[0].waypoint["name"], "Theirs");
}

}  // namespace
}  // namespace zorvi::mesh_commands
