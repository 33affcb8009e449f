/*
 * Fills a history store with telemetry and delivery rows of chosen ages, then runs
 * gather_radio_facts against a fake session and compares the facts it returns. The harness
 * supplies the store and runs the coroutine, the session supplies the radio's live state, and the
 * clock lambda fixes the moment from which ages are measured. Rows have to be in the store before
 * the call.
 */
#include <gtest/gtest.h>

#include "checks/radio_checks.hpp"
#include "mesh/mesh_harness.hpp"

namespace zorvi::checks {
namespace {

using mesh::testing::MeshHarness;
using mesh::testing::t0;

constexpr std::uint32_t own = 0x0a1b2c3d;
constexpr std::int64_t minute = 60'000;

struct Telemetry {
    std::int64_t ago;
    nlohmann::json metrics;
};

// The two figures are taken as a pair where possible: a newest row with airtime 3 but no channel
// use gives way to the own entry's 30 and 4, and the 90 minute row with 50 and 9 is not searched.
// Without an own entry the row's 3 is kept and channel use stays empty.
TEST(RadioFacts, ComeFromTheNewestTelemetryOrElseTheRadiosOwnEntry) {
    const struct {
        std::string name;
        std::vector<Telemetry> rows;
        bool history;
        bool own_metrics;
        std::optional<double> channel;
        std::optional<double> air;
    } cases[] = {
        {"the newest row with both", {{90 * minute, {{"channelUtilization", 50}, {"airUtilTx", 9}}},
                                      {10 * minute, {{"channelUtilization", 12.5}, {"airUtilTx", 3}}}},
         true, true, 12.5, 3.0},
        {"the newest row lacks channel use", {{90 * minute, {{"channelUtilization", 50}, {"airUtilTx", 9}}},
                                              {10 * minute, {{"airUtilTx", 3}}}},
         true, true, 30.0, 4.0},
        {"no own entry keeps the row's airtime", {{10 * minute, {{"airUtilTx", 3}}}}, true, false, std::nullopt, 3.0},
        {"rows older than two hours", {{150 * minute, {{"channelUtilization", 50}, {"airUtilTx", 9}}}}, true, true,
         30.0, 4.0},
        {"no history", {}, false, true, 30.0, 4.0},
        {"nothing known", {}, true, false, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MeshHarness h;
        auto store = h.mesh->open_history(own);
        ASSERT_TRUE(store);
        const std::int64_t now = t0 + 1000 * minute;
        for (const auto& row : c.rows) {
            // insert_telemetry takes no time, so the harness clock is moved to the row's moment
            // first.
            h.now = now - row.ago;
            ASSERT_TRUE(store->insert_telemetry(own, {{"deviceMetrics", row.metrics}}));
        }
        test_support::FakeSession session;
        session.state.my_info = meshtastic::MyNodeInfo{.my_node_num = own};
        session.state.metadata.emplace().firmware_version = "2.6.1";
        auto& me = session.state.nodes[own];
        me.num = own;
        if (c.own_metrics) {
            me.device_metrics.emplace();
            me.device_metrics->channel_utilization = 30.0f;
            me.device_metrics->air_util_tx = 4.0f;
        }
        session.state.nodes[own + 1].num = own + 1;
        // A null store stands for no history.
        auto got = h.run(gather_radio_facts(session, c.history ? store : nullptr, [&] { return now; }));
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(got->facts.channel_utilization, c.channel);
        EXPECT_EQ(got->facts.air_util_tx, c.air);
        EXPECT_EQ(got->facts.firmware, "2.6.1");
        EXPECT_EQ(got->facts.node_count, 2u);
        EXPECT_EQ(got->state, session.state);
    }
}

TEST(RadioFacts, TakeTheLastDaysDeliveriesAndTheNewestQueueReport) {
    MeshHarness h;
    auto store = h.mesh->open_history(own);
    ASSERT_TRUE(store);
    // 3000 minutes leave room for the 25 hour row, 1500 minutes back, to fall after t0.
    const std::int64_t now = t0 + 3000 * minute;
    auto add = [&](std::uint32_t id, std::int64_t ago, std::vector<store::Event> events) {
        store::StoredDelivery d;
        d.packet_id = id;
        d.to_node = 5;
        d.time = now - ago;
        d.events = std::move(events);
        ASSERT_TRUE(store->insert_delivery(d));
    };
    auto queued = [](std::optional<std::uint32_t> free, std::optional<std::uint32_t> max) {
        auto e = store::event_at(t0, "queued");
        e.free = free;
        e.max = max;
        return e;
    };
    add(1, 25 * 60 * minute, {queued(1, 16)});                    // older than a day
    add(2, 120 * minute, {queued(2, 16), queued(3, 16)});         // the last event of an older row
    // This report has no maximum and so can't give a pair; the queue comes from delivery 2, where
    // the later event's 3 of 16 wins over 2 of 16.
    add(3, 60 * minute, {queued(9, std::nullopt), store::event_at(t0, "confirmed")});
    test_support::FakeSession session;
    auto got = h.run(gather_radio_facts(session, store, [&] { return now; }));
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->facts.deliveries.size(), 2u);
    // Deliveries come newest first.
    EXPECT_EQ(got->facts.deliveries[0].packet_id, 3u);
    EXPECT_EQ(got->facts.queue, (std::pair<std::uint32_t, std::uint32_t>{3, 16}));
    EXPECT_EQ(got->facts.firmware, "");
}

}  // namespace
}  // namespace zorvi::checks
