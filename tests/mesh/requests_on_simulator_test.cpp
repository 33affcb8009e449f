// Traceroutes and relays heard in the radio's log, against the real session on a simulated radio.

#include <gtest/gtest.h>

#include <mutex>

#include "mesh/traceroute.hpp"
#include "on_simulator.hpp"

namespace zorvi::mesh {
namespace {

using namespace testing;

constexpr std::uint32_t second = remote + 1;
// The last byte, 0x1a, is what the relay event is expected to hold. It differs from the last byte
// of this radio and of the two other nodes, so it resolves to this node alone.
constexpr std::uint32_t relay_num = 0x1000001a;

// The real session, with the time limits it is asked for written down, and optionally not yet
// knowing this radio's number.
class Recorded : public radio::Session {
public:
    explicit Recorded(std::shared_ptr<radio::Session> inner) : inner_(std::move(inner)) {}

    link::Outgoing frames() const override { return inner_->frames(); }
    bool shut_down() override { return inner_->shut_down(); }
    Status queue_to_radio(link::Bytes to_radio) override { return inner_->queue_to_radio(std::move(to_radio)); }
    asio::awaitable<Result<meshtastic::MeshPacket>> request(link::Bytes payload, std::uint32_t port, std::uint32_t to,
                                                            std::uint32_t channel,
                                                            std::chrono::milliseconds timeout) override {
        {
            // The lock covers just the push and is released before the co_await. A mutex held
            // across a suspension could be unlocked on another thread and would block timeouts()
            // for the whole request.
            std::lock_guard lock(mutex_);
            timeouts_.push_back(timeout);
        }
        co_return co_await inner_->request(std::move(payload), port, to, channel, timeout);
    }
    asio::awaitable<Status> send_and_await_ack(meshtastic::MeshPacket packet, std::chrono::milliseconds timeout,
                                               bool wait) override {
        co_return co_await inner_->send_and_await_ack(std::move(packet), timeout, wait);
    }
    asio::awaitable<std::uint32_t> hop_limit() override { co_return co_await inner_->hop_limit(); }
    asio::awaitable<std::optional<std::uint32_t>> my_node_num() override {
        // Answers without asking the real session, which does know the number by then.
        if (own_unknown) co_return std::nullopt;
        co_return co_await inner_->my_node_num();
    }
    asio::awaitable<radio::RadioState> snapshot() override { co_return co_await inner_->snapshot(); }
    std::optional<std::string> tcp_host() const override { return inner_->tcp_host(); }

    // Returns a copy made under the lock, so the caller can compare it while requests go on.
    std::vector<std::chrono::milliseconds> timeouts() const {
        std::lock_guard lock(mutex_);
        return timeouts_;
    }
    // Needs no lock, because tests change it between traces and run() blocks until a trace has
    // finished.
    bool own_unknown = false;

private:
    std::shared_ptr<radio::Session> inner_;
    mutable std::mutex mutex_;
    std::vector<std::chrono::milliseconds> timeouts_;
};

sim::RadioModel model_with_hop_limit(std::uint32_t hop_limit) {
    auto m = model_with(sim::make_nodes(2, remote));
    // The hop limit sits in the LoRa section of the configuration, so the other sections are
    // passed over.
    for (auto& c : m.config)
        if (c.has_lora()) c.mutable_lora()->set_hop_limit(hop_limit);
    // The relay needs a node entry of its own, or the byte heard in the log could not be resolved
    // to a full number.
    m.nodes.push_back(sim::make_nodes(1, relay_num).front());
    m.nodes.back().mutable_user()->set_long_name("Ridge relay");
    return m;
}

// The member `session` hides the base's session() on purpose of use: trace() goes through the
// recording wrapper, while the inherited send() still talks to the real session directly.
struct Traced : OnSimulator {
    explicit Traced(std::uint32_t hop_limit = 3) : OnSimulator(model_with_hop_limit(hop_limit)) {
        // Node entries pass through the mesh task, which may still be busy when the base
        // constructor returns. Without this wait, late node notes could arrive in the middle of a
        // test, or a trace could find no open history.
        EXPECT_TRUE(eventually([&] { return store() && h.notes_of("node").size() >= 4; }));
        session = std::make_shared<Recorded>(started.session);
    }
    Result<nlohmann::ordered_json> trace(std::uint32_t node) { return run(traceroute_node(*h.mesh, *session, node)); }
    // Destroyed before the base destructor runs. That matters, because the wrapper shares
    // ownership of the real session, and the base waits for tasks that end once the session is let
    // go.
    std::shared_ptr<Recorded> session;
};

TEST(TracerouteOnSimulator, TheRecordIsStoredAndPublished) {
    Traced t;
    // The lists are the hops towards the node, their SNRs, the hops back and their SNRs; the last
    // member can name a false sender. SNRs are in quarters of a decibel: 25 becomes 6.25, -40
    // becomes -10.0, and -128 means unknown and becomes null. A direction can have one SNR more
    // than hops, because the final receiver measures one too.
    t.sim.script_traceroute(remote, {sim::RouteAnswer{{second}, {25, -128}, {}, {-40}, std::nullopt}});
    // Moves the clock so that the record's time, ending in 007, can be traced to the moment of the
    // request.
    t.h.now = t0 + 7;
    t.h.take_notes();
    auto record = t.trace(remote);
    ASSERT_TRUE(record) << record.error().message();
    EXPECT_EQ(record->dump(), R"({"from":169552957,"to":268435457,"towards":[268435458],"snrTowards":[6.25,null],)"
                              R"("back":[],"snrBack":[-10.0],"time":1700000000007})");
    const auto rows = *t.store()->traceroutes(remote, 10);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], (store::TimedData{t0 + 7, *record}));
    const auto notes = t.h.notes_of("traceroute");
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].data, *record);
    EXPECT_EQ(t.sim.packets_from_client().back().decoded().portnum(), ::meshtastic::TRACEROUTE_APP);
    EXPECT_EQ(t.sim.packets_from_client().back().channel(), 0u);

    // A direct neighbour reports no hops at all; before this radio's number is known it is 0.
    t.session->own_unknown = true;
    auto direct = t.trace(second);
    ASSERT_TRUE(direct) << direct.error().message();
    EXPECT_EQ(direct->dump(), R"({"from":0,"to":268435458,"towards":[],"snrTowards":[],"back":[],"snrBack":[],)"
                              R"("time":1700000000007})");

    // An answer claiming to come from another node is not the traced node's.
    t.session->own_unknown = false;
    // Both answers go to the same request. The first claims to be from `second` and lists hop 9,
    // so it must be passed over while the request goes on waiting for the next.
    t.sim.script_traceroute(remote, {sim::RouteAnswer{{9}, {}, {}, {}, second},
                                     sim::RouteAnswer{{second, 3}, {1, 2, 3}, {}, {}, std::nullopt}});
    auto genuine = t.trace(remote);
    ASSERT_TRUE(genuine) << genuine.error().message();
    EXPECT_EQ((*genuine)["towards"], nlohmann::json::array({second, 3}));
    EXPECT_EQ((*genuine)["snrTowards"], nlohmann::json::array({0.25, 0.5, 0.75}));

    // With the history closed it is published all the same, and nothing is written.
    auto closed = t.h.mesh->storage_side()->take_history();
    t.h.take_notes();
    auto unstored = t.trace(remote);
    ASSERT_TRUE(unstored) << unstored.error().message();
    EXPECT_EQ(t.h.notes_of("traceroute").size(), 1u);
    // The two rows are the first trace and the genuine one. The trace of `second` belongs to
    // another node, and the last trace was not written.
    EXPECT_EQ(closed->traceroutes(remote, 10)->size(), 2u);
}

TEST(TracerouteOnSimulator, TheTimeLimitFollowsTheHopLimit) {
    struct Case {
        std::uint32_t radio_hop_limit;
        std::chrono::milliseconds waits;
    };
    // The radio's 0 stands for its default of 3.
    for (const auto& c : {Case{7, 90s}, Case{0, 50s}}) {
        SCOPED_TRACE(c.radio_hop_limit);
        Traced t(c.radio_hop_limit);
        ASSERT_TRUE(t.trace(remote));
        // A list of exactly one entry also shows that the trace made a single request.
        EXPECT_EQ(t.session->timeouts(), std::vector<std::chrono::milliseconds>{c.waits});
    }
}

TEST(RelayHeardOnSimulator, TheRadiosLineNamesTheRelayAsAConsoleLineOrALogRecord) {
    Traced t;
    for (auto form : {sim::LogForm::console, sim::LogForm::log_record}) {
        SCOPED_TRACE(form == sim::LogForm::console ? "console line" : "log record");
        t.sim.script_ack(remote, sim::AckScript::repeated());
        // Each form gets a new message with its own packet id, so the second pass doesn't see the
        // events of the first.
        auto sent = t.send("dm:" + std::to_string(remote), "over the ridge");
        ASSERT_TRUE(sent) << sent.error().message();
        // The repeat must be recorded before the log line is injected, since the next check relies
        // on the order of the two events.
        ASSERT_TRUE(t.ends_with(sent->packet_id, {"repeated"}));
        t.sim.inject_relay_heard(sent->packet_id, relay_num, form);
        ASSERT_TRUE(t.ends_with(sent->packet_id, {"repeated", "relayHeard"}));
        const auto events = (*t.store()->delivery(sent->packet_id))->events;
        // The event keeps both forms of the relay: the bare byte, and in `via` the full number it
        // was resolved to.
        EXPECT_EQ(events.back().relay, 0x1au);
        EXPECT_EQ(events.back().via, relay_num);
        EXPECT_EQ(events.back().snr, 6.5f);
        EXPECT_EQ(events.back().rssi, -90);
    }
}

}  // namespace
}  // namespace zorvi::mesh
