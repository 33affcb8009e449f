// The node list and history commands on a real store, and the node actions, requests and
// traceroutes against the real session on a simulated radio.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <mutex>

#include "mesh_commands/node_commands.hpp"
#include "on_radio.hpp"
#include "store/store.hpp"
#include "radio/state.hpp"
#include "store/stored_node.hpp"
#include "support/fake_session.hpp"

namespace zorvi::mesh_commands {
namespace {

using namespace testing;
using nlohmann::json;
namespace pb = ::meshtastic;

constexpr std::uint32_t stranger = 0x2000abcd;  // in no node list
const char* const history_text = "This radio's history isn't open (locked, or not connected)";

std::string error_of(const Result<json>& r) { return r ? "ok" : r.error().message(); }
std::string error_of(const Status& r) { return r ? "ok" : r.error().message(); }

// --- the history commands, on a store the test fills itself

struct History : ::testing::Test {
    mesh::testing::MeshHarness h;
    // Opening the history needs the harness, so h has to stay declared above this member: members
    // are initialised in the order of their declaration.
    std::shared_ptr<store::Store> store = h.mesh->open_history(own);

    void telemetry_at(std::uint32_t node, std::int64_t time, json data) {
        // insert_telemetry takes no time, so the harness clock is set first. It stays there
        // afterwards, and a test that needs another "now" must set it again.
        h.now = time;
        ASSERT_TRUE(store->insert_telemetry(node, data));
    }
    void traceroute_at(std::uint32_t node, std::int64_t time) {
        h.now = time;
        // The time is written into the record as well, since the list command gives back the
        // record as it was stored.
        ASSERT_TRUE(store->insert_traceroute(node, {{"time", time}, {"to", node}}));
    }
};

TEST_F(History, TelemetryIsThinnedIntoBucketsPerMetricsKind) {
    using mesh::testing::t0;
    ASSERT_NE(store, nullptr);
    // A span of one hour: buckets of 6 s. Two device reports and one environment report share one.
    telemetry_at(remote, t0 + 1000, {{"deviceMetrics", {{"batteryLevel", 80}}}});
    telemetry_at(remote, t0 + 2000, {{"environmentMetrics", {{"temperature", 11.5}}}});
    telemetry_at(remote, t0 + 3000, {{"deviceMetrics", {{"batteryLevel", 79}}}});
    telemetry_at(third, t0 + 3000, {{"deviceMetrics", {{"batteryLevel", 5}}}});
    // The query runs from its start time to the clock, so this sets the span: 3,600,000 ms at
    // 6,000 ms a bucket makes 600 buckets.
    h.now = t0 + 3'600'000;
    auto points = telemetry(*h.mesh, remote, t0);
    ASSERT_TRUE(points) << points.error().message();
    // The newest report of each kind wins its bucket: battery 79 at 3000 ms replaces 80 at 1000
    // ms, while the temperature stays because it is another kind. The report of the third node,
    // made at the same moment, must not leak in.
    EXPECT_EQ(points->dump(), R"([{"time":1700000002000,"data":{"environmentMetrics":{"temperature":11.5}}},)"
                              R"({"time":1700000003000,"data":{"deviceMetrics":{"batteryLevel":79}}}])");

    // Under 1200 ms the width is 1 ms, so every report stands alone.
    h.now = t0 + 3100;
    // The three are the remote node's own reports, now including the battery level of 80 that the
    // wider buckets had dropped.
    EXPECT_EQ(telemetry(*h.mesh, remote, t0)->size(), 3u);
    // A start in the future holds nothing.
    EXPECT_EQ(*telemetry(*h.mesh, remote, t0 + 10'000), json::array());
}

TEST_F(History, TracerouteListIsTheTenNewestRecords) {
    using mesh::testing::t0;
    EXPECT_EQ(*traceroutes(*h.mesh, remote), json::array());
    // Records run from t0 to t0 + 11000. Keeping the ten newest drops i = 0 and i = 1, so the last
    // entry in the list is i = 2, at t0 + 2000.
    for (int i = 0; i < 12; ++i) traceroute_at(remote, t0 + i * 1000);
    auto list = traceroutes(*h.mesh, remote);
    ASSERT_TRUE(list) << list.error().message();
    ASSERT_EQ(list->size(), 10u);
    EXPECT_EQ((*list)[0], json({{"time", t0 + 11000}, {"to", remote}})) << "only the stored record, newest first";
    EXPECT_EQ((*list)[9]["time"], t0 + 2000);
}

TEST_F(History, ForgettingANodeClearsItFromEveryList) {
    using mesh::testing::t0;
    ASSERT_TRUE(store->upsert_node(remote, {{"user", {{"longName", "Hill"}}}}, true));
    ASSERT_TRUE(store->upsert_node(third, json::object(), true));
    h.now = t0 + 5;
    // The node gets a position, telemetry and a traceroute besides its row, so that forgetting it
    // has something to clear in each place.
    ASSERT_TRUE(store->insert_position(remote, 52.1, 4.3, std::nullopt, 32));
    telemetry_at(remote, t0 + 10, {{"deviceMetrics", {{"batteryLevel", 80}}}});
    traceroute_at(remote, t0 + 20);

    EXPECT_EQ(error_of(forget_node(*h.mesh, stranger)), "ok") << "an unstored node is no error";
    ASSERT_TRUE(forget_node(*h.mesh, remote));
    auto nodes = list_nodes(*h.mesh);
    ASSERT_TRUE(nodes);
    ASSERT_EQ(nodes->size(), 1u);
    EXPECT_EQ((*nodes)[0]["num"], third);
    EXPECT_EQ(*traceroutes(*h.mesh, remote), json::array());
    EXPECT_EQ(*telemetry(*h.mesh, remote, 0), json::array());
    // The store is asked directly here, as no command in this test lists the nodes that have
    // telemetry.
    auto reporting = store->telemetry_nodes();
    ASSERT_TRUE(reporting);
    for (const auto& n : *reporting) EXPECT_NE(n.num, remote);
}

TEST(HistoryLocked, EveryCommandGivesTheHistorySentence) {
    mesh::testing::MeshHarness locked;
    // A harness has no history until open_history is called, which is all it takes to stand for
    // locked storage.
    ASSERT_EQ(locked.mesh->history(), nullptr);
    EXPECT_EQ(error_of(list_nodes(*locked.mesh)), history_text);
    EXPECT_EQ(error_of(forget_node(*locked.mesh, remote)), history_text);
    EXPECT_EQ(error_of(traceroutes(*locked.mesh, remote)), history_text);
    EXPECT_EQ(error_of(telemetry(*locked.mesh, remote, 0)), history_text);
}

// --- acting on nodes through the simulated radio

using sim::AdminRecord;

struct Nodes : ::testing::Test {
    OnRadio rig;
    // The node list of the handshake is recorded first, so later notes are the actions' own.
    Nodes() { EXPECT_TRUE(eventually([&] { return rig.h.notes_of("node").size() >= 3; }, 20s)); }
    mesh::Mesh& mesh() { return *rig.h.mesh; }
    std::shared_ptr<store::Store> store() { return rig.h.mesh->history(); }
    // Passing another mesh runs the action against that mesh's storage while the radio stays the
    // same, which is how the locked case is tested. Null means the rig's own mesh.
    Status act(std::uint32_t node, std::string_view action, mesh::Mesh* on = nullptr) {
        return run(node_action(on ? *on : mesh(), rig.radio, node, action));
    }
    // Admin messages that name a node, as the radio received them.
    std::vector<AdminRecord> node_admin() const {
        // The log may hold other admin messages too. Filtering by payload lets the tests count and
        // index the node actions alone, in the order they arrived.
        std::vector<AdminRecord> out;
        for (auto& r : rig.sim.admin_log()) {
            const auto c = r.message.payload_variant_case();
            if (c == pb::AdminMessage::kRemoveByNodenum || c == pb::AdminMessage::kSetFavoriteNode ||
                c == pb::AdminMessage::kRemoveFavoriteNode || c == pb::AdminMessage::kSetIgnoredNode ||
                c == pb::AdminMessage::kRemoveIgnoredNode)
                out.push_back(r);
        }
        return out;
    }
    // Past the session's 30 s window of the rate-limited ports.
    void later() { rig.advance(31s); }
};

TEST_F(Nodes, EachActionSendsItsPayloadAndMirrorsIntoTheHistory) {
    struct Case {
        const char* action;
        int field;
        json info;  // merged members; null: the node is gone
    };
    // The numbers are protobuf field numbers of AdminMessage. Each action is paired with its
    // opposite, so the flag is first set and then cleared on the same row, and the removal comes
    // last because it deletes that row.
    const Case cases[] = {
        {"favorite", 39, {{"isFavorite", true}}},   {"unfavorite", 40, {{"isFavorite", false}}},
        {"ignore", 47, {{"isIgnored", true}}},       {"unignore", 48, {{"isIgnored", false}}},
        {"remove", 38, nullptr},
    };
    std::size_t sent = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action);
        // Notes from the handshake and from the previous action are thrown away, so that the
        // single note expected below belongs to this action.
        rig.h.take_notes();
        ASSERT_EQ(error_of(act(remote, c.action)), "ok");
        ASSERT_TRUE(eventually([&] { return node_admin().size() > sent; }, 20s));
        // The log grows over the whole loop, so sent is both the number already checked and the
        // index of the new record.
        const auto record = node_admin().at(sent++);
        // The message is addressed to our own radio, which keeps the node list. The node acted on
        // appears only in the payload.
        EXPECT_EQ(record.to, own);
        EXPECT_EQ(static_cast<int>(record.message.payload_variant_case()), c.field);
        // Reflection reads the field by its number, so one check serves all five payloads. It
        // relies on each of them being a uint32 holding the node number.
        const auto* field = pb::AdminMessage::descriptor()->FindFieldByNumber(c.field);
        EXPECT_EQ(record.message.GetReflection()->GetUInt32(record.message, field), remote);

        auto row = store()->node(remote);
        ASSERT_TRUE(row);
        auto notes = rig.h.take_notes();
        std::erase_if(notes, [](const mesh::testing::Note& n) { return n.type != "node" && n.type != "nodeRemoved"; });
        ASSERT_EQ(notes.size(), 1u);
        if (c.info.is_null()) {
            EXPECT_FALSE(row->has_value());
            EXPECT_EQ(notes[0].type, "nodeRemoved");
            EXPECT_EQ(notes[0].data, json({{"num", remote}}));
        } else {
            ASSERT_TRUE(row->has_value());
            // Only the merged members are compared, since the row also keeps what the handshake
            // stored about the node.
            for (const auto& [key, value] : c.info.items()) EXPECT_EQ((*row)->info[key], value);
            EXPECT_EQ(notes[0].type, "node");
            // The announced value must be the stored row in its outward form, so that a listener
            // and a later reader of the store see the same node.
            EXPECT_EQ(notes[0].data, store::stored_node_value(**row));
        }
    }
}

TEST_F(Nodes, UnstoredNodesAreCreatedOrAnnouncedAsRemoved) {
    ASSERT_TRUE(act(stranger, "favorite"));
    auto row = store()->node(stranger);
    ASSERT_TRUE(row && *row);
    // The whole object is compared: a row created by an action holds the flag and the number and
    // makes up nothing else.
    EXPECT_EQ((*row)->info, json({{"isFavorite", true}, {"num", stranger}}));
    auto nodes = rig.h.notes_of("node");
    ASSERT_FALSE(nodes.empty());
    EXPECT_EQ(nodes.back().data, store::stored_node_value(**row));

    // Removing a node that was never stored is still sent and announced, with its number as the
    // only data.
    ASSERT_TRUE(act(0x2000beef, "remove"));
    auto removed = rig.h.notes_of("nodeRemoved");
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_EQ(removed[0].data, json({{"num", 0x2000beef}}));
}

TEST_F(Nodes, BadActionsAndMissingRadioSendNothing) {
    // Action names are matched by exact case, and an empty name is quoted as it is, which leaves
    // the sentence ending in a space.
    EXPECT_EQ(error_of(act(remote, "Favorite")), "Unknown action Favorite");
    EXPECT_EQ(error_of(act(remote, "")), "Unknown action ");
    radio::Radio none;
    // The misspelled action is in this list on purpose: without a radio it gets the radio error,
    // so the connection is checked before the name.
    for (const char* action : {"favorite", "unfavorite", "ignore", "unignore", "remove", "Favorite"})
        EXPECT_EQ(error_of(run(node_action(mesh(), none, remote, action))), "No radio connected") << action;
    EXPECT_EQ(error_of(run(request_info(mesh(), none, remote, "position"))), "No radio connected");
    EXPECT_EQ(error_of(run(traceroute(mesh(), none, remote))), "No radio connected");
    // Connected, but the radio has not told its number yet: nothing is stored either.
    radio::Radio early;
    // This session is connected but has no node info filled in, which is the state between
    // connecting and the end of the handshake.
    early.set_connection({radio::TcpTarget{"127.0.0.1", 1}, std::make_shared<test_support::FakeSession>(),
                          std::make_shared<std::atomic<bool>>(false)});
    EXPECT_EQ(error_of(run(node_action(mesh(), early, stranger, "favorite"))),
              "The radio hasn't finished connecting yet");
    EXPECT_FALSE(store()->node(stranger)->has_value());
    // One action that does go out, and then only it.
    ASSERT_TRUE(act(remote, "ignore"));
    ASSERT_TRUE(eventually([&] { return !node_admin().empty(); }, 20s));
    // The count of one also covers everything refused above: had any of those been sent, it would
    // be in the log too.
    EXPECT_EQ(node_admin().size(), 1u);
}

TEST_F(Nodes, WithStorageLockedActionsReachTheRadioAndAnnounceNothing) {
    // The radio is the rig's and only the storage is locked, so the admin messages are looked for
    // in the rig's simulator and the notes in this harness.
    mesh::testing::MeshHarness locked;
    ASSERT_EQ(locked.mesh->history(), nullptr);
    std::size_t i = 0;
    for (const char* action : {"favorite", "unfavorite", "ignore", "unignore", "remove"}) {
        EXPECT_EQ(error_of(act(remote, action, locked.mesh.get())), "ok") << action;
        ++i;
        EXPECT_TRUE(eventually([&] { return node_admin().size() >= i; }, 20s)) << action;
    }
    EXPECT_TRUE(locked.take_notes().empty());
}

TEST_F(Nodes, RequestedInfoIsRecordedFromTheNodesAnswer) {
    EXPECT_EQ(error_of(run(request_info(mesh(), rig.radio, remote, "device"))), "Unknown request device");
    EXPECT_TRUE(rig.sent_on(pb::TELEMETRY_APP).empty());

    // The handshake may already have stored telemetry, so the test waits for the number of
    // reporting nodes to grow instead of expecting a fixed one.
    const auto before = store()->telemetry_nodes()->size();
    ASSERT_EQ(error_of(run(request_info(mesh(), rig.radio, remote, "telemetry"))), "ok");
    auto asked = rig.wait_sent_on(pb::TELEMETRY_APP, 1);
    pb::Telemetry request;
    ASSERT_TRUE(request.ParseFromString(asked[0].decoded().payload()));
    EXPECT_TRUE(request.has_device_metrics());
    EXPECT_TRUE(asked[0].decoded().want_response());
    EXPECT_EQ(asked[0].to(), remote);
    // The mesh task records the answer it also received.
    EXPECT_TRUE(eventually([&] { return store()->telemetry_nodes()->size() > before; }, 20s));

    // Counts the "node" notes about the remote node. The comparison gives 0 or 1, which is added
    // up, and a rise after the request shows that the answer was recorded.
    const auto heard = [&] {
        std::size_t n = 0;
        for (const auto& note : rig.h.notes_of("node")) n += note.data["num"] == remote;
        return n;
    };
    const auto heard_before = heard();
    ASSERT_EQ(error_of(run(request_info(mesh(), rig.radio, remote, "position"))), "ok");
    EXPECT_EQ(rig.wait_sent_on(pb::POSITION_APP, 1)[0].to(), remote);
    EXPECT_TRUE(eventually([&] { return heard() > heard_before; }, 20s)) << "the answer updates the node";

    // A second position request within 30 s is refused before sending.
    rig.advance(500ms);
    // The limit belongs to the radio and not to the node asked, so a request to the third node is
    // refused too. With 500 ms gone, the remaining 29.5 s is told as 30 s.
    EXPECT_EQ(error_of(run(request_info(mesh(), rig.radio, third, "position"))),
              "The radio sends one position every 30 seconds at most. Try again in 30 s.");
    EXPECT_EQ(rig.sent_on(pb::POSITION_APP).size(), 1u);
}

// The page reads the node as soon as its request answers, so the answer must be stored by then,
// also when the mesh task is busy: here it is held on the answer until the request has answered,
// or for a second at most.
TEST_F(Nodes, RequestedInfoIsStoredBeforeTheRequestAnswers) {
    // Atomic because the test sets it while the forwarder below, called from the mesh task, polls
    // it.
    std::atomic<bool> answered{false};
    rig.h.forward_to([&answered](std::string_view type, const nlohmann::ordered_json& data) {
        // The type is tested first because other notes need not have these keys, and reading a
        // missing key from a const JSON object isn't allowed.
        if (type == "heard" && data["from"] == remote && data["port"] != nullptr &&
            (data["port"] == pb::POSITION_APP || data["port"] == pb::TELEMETRY_APP))
            eventually([&] { return answered.load(); }, 1s);
    });
    rig.sim.edit_model([](sim::RadioModel& m) {
        for (auto& n : m.nodes) {
            if (n.num() != remote) continue;
            // These values are set after the handshake, so finding them in the store proves that
            // they came with the answer to the request and not with the node list.
            n.mutable_position()->set_latitude_i(515000000);
            n.mutable_position()->set_longitude_i(-1250000);
            n.mutable_device_metrics()->set_battery_level(42);
        }
    });
    struct Case {
        const char* what;
        std::function<bool()> stored;
    };
    const Case cases[] = {
        {"position",
         [&] {
             auto row = store()->node(remote);
             return row && *row && (**row).info["position"]["latitudeI"] == 515000000;
         }},
        {"telemetry",
         [&] {
             auto row = store()->node(remote);
             return row && *row && (**row).info["deviceMetrics"]["batteryLevel"] == 42;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Cleared before the request, so that the mesh task is held on this answer too and can't
        // be the one that stores it in time.
        answered = false;
        ASSERT_EQ(error_of(run(request_info(mesh(), rig.radio, remote, c.what))), "ok");
        // Checked once and without waiting: a retry would also accept an answer stored after the
        // request returned, which is the very thing this test rules out.
        EXPECT_TRUE(c.stored());
        answered = true;
        later();
    }
    // The forwarder refers to a local of this test, while the rig is a member of the fixture and
    // outlives it, so it is taken off before the local goes away.
    rig.h.forward_to({});
}

TEST_F(Nodes, TracesAreReadStoredAndAnnouncedAndLimitedToOneEveryThirtySeconds) {
    auto direct = run(traceroute(mesh(), rig.radio, remote));
    ASSERT_TRUE(direct) << direct.error().message();
    // No node relayed the trace, so both paths are empty lists. They are present all the same, and
    // readers needn't handle missing keys.
    EXPECT_EQ((*direct)["towards"], json::array());
    EXPECT_EQ((*direct)["back"], json::array());
    EXPECT_EQ((*direct)["from"], own);
    EXPECT_EQ((*direct)["to"], remote);

    rig.advance(500ms);
    // A refused trace never reaches the radio, so the count below stays at the one packet of the
    // first trace.
    EXPECT_EQ(error_of(run(traceroute(mesh(), rig.radio, third))),
              "The radio sends one trace route every 30 seconds at most. Try again in 30 s.");
    EXPECT_EQ(rig.sent_on(pb::TRACEROUTE_APP).size(), 1u);

    later();
    // Signal values come in quarters of a dB: 25 reads as 6.25, -40 as -10.0 and 3 as 0.75. The
    // value -128 means unknown and becomes null.
    rig.sim.script_traceroute(third, {sim::RouteAnswer{{remote}, {25, -128}, {remote}, {-40, 3}, std::nullopt}});
    auto relayed = run(traceroute(mesh(), rig.radio, third));
    ASSERT_TRUE(relayed) << relayed.error().message();
    EXPECT_EQ((*relayed)["towards"], json({remote}));
    EXPECT_EQ((*relayed)["snrTowards"], json::parse("[6.25, null]"));
    EXPECT_EQ((*relayed)["snrBack"], json::parse("[-10.0, 0.75]"));
    std::vector<std::string> names;
    for (const auto& [name, value] : relayed->items()) names.push_back(name);
    // The order of the members is part of the result, so the names are collected as they come and
    // compared as a list.
    EXPECT_EQ(names, (std::vector<std::string>{"from", "to", "towards", "snrTowards", "back", "snrBack", "time"}));
    auto stored = traceroutes(mesh(), third);
    ASSERT_TRUE(stored);
    // Comparing the dumped text and not the values also checks that the stored record kept its
    // member order.
    EXPECT_EQ(stored->dump(), nlohmann::ordered_json::array({*relayed}).dump());
    auto notes = rig.h.notes_of("traceroute");
    // One note for each trace that was answered. The refused one in between announced nothing.
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_EQ(notes[1].data, *relayed);
}

// A session that never hears an answer: how long a traceroute waits follows the hop limit.
class Unanswered : public test_support::FakeSession {
public:
    // A session with node info, even an empty one, passes for a radio that has finished
    // connecting, so the traceroute gets as far as its request.
    explicit Unanswered(std::uint32_t hops) : hops_(hops) { state.my_info = meshtastic::MyNodeInfo{}; }
    asio::awaitable<Result<meshtastic::MeshPacket>> request(link::Bytes, std::uint32_t, std::uint32_t to,
                                                            std::uint32_t,
                                                            std::chrono::milliseconds timeout) override {
        {
            // The command may run on another thread than the test that reads the waits, so both
            // sides take the lock. The inner block lets go of it before the error is built.
            std::lock_guard lock(mutex_);
            waits_.push_back(timeout);
        }
        // Fails at once with the sentence of a real time-out, so a limit of 90 s can be tested
        // without waiting for it.
        co_return fail(fmt::format("No answer from {} within {}s (out of range, asleep, or busy?)",
                                   radio::node_id_text(to),
                                   std::chrono::duration_cast<std::chrono::seconds>(timeout).count()));
    }
    asio::awaitable<std::uint32_t> hop_limit() override { co_return hops_; }
    // Returns a copy made under the lock, so the caller can compare it without holding anything.
    std::vector<std::chrono::milliseconds> waits() const {
        std::lock_guard lock(mutex_);
        return waits_;
    }

private:
    std::uint32_t hops_;
    mutable std::mutex mutex_;
    std::vector<std::chrono::milliseconds> waits_;
};

TEST(TracerouteWait, TheLimitIsTenSecondsAHopAndTwentyMore) {
    struct Case {
        std::uint32_t hops;
        std::chrono::milliseconds wait;
        const char* text;
    };
    // 20 s plus 10 s a hop: 7 hops give 70 + 20 = 90 s, and 3 hops give 30 + 20 = 50 s.
    const Case cases[] = {
        {7, 90s, "No answer from !10000001 within 90s (out of range, asleep, or busy?)"},
        {3, 50s, "No answer from !10000001 within 50s (out of range, asleep, or busy?)"},
    };
    for (const auto& c : cases) {
        mesh::testing::MeshHarness h;
        auto session = std::make_shared<Unanswered>(c.hops);
        radio::Radio radio;
        radio.set_connection({radio::TcpTarget{"127.0.0.1", 1}, session, std::make_shared<std::atomic<bool>>(false)});
        EXPECT_EQ(error_of(run(traceroute(*h.mesh, radio, remote))), c.text);
        // The list must hold exactly one wait, so this also shows that an unanswered trace isn't
        // tried again.
        EXPECT_EQ(session->waits(), std::vector<std::chrono::milliseconds>{c.wait});
        EXPECT_TRUE(h.notes_of("traceroute").empty());
    }
}

}  // namespace
}  // namespace zorvi::mesh_commands
