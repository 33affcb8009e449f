/*
 * Tests the commands that tell the page about sent messages: one record with its verdict, the
 * history per recipient, the nodes with telemetry and the packet counts. Each test has a
 * `MeshHarness` of its own, opens the history unless its absence is the point, inserts rows made
 * by `row` and compares the reply, often as exact text. Since the text is compared, key order and
 * number format count as part of the reply.
 */
#include <gtest/gtest.h>

#include "app/page/delivery_commands.hpp"
#include "mesh_harness.hpp"
#include "store/store.hpp"
#include "support/delivery_rows.hpp"

namespace zorvi::mesh {
namespace {

namespace commands = page;

using namespace testing;
using nlohmann::json;

constexpr std::int64_t day = 86'400'000;
constexpr std::int64_t midnight = 19'675 * day;  // a UTC day start near t0

store::StoredDelivery row(std::uint32_t id, std::uint32_t to, std::int64_t time, std::vector<std::string> kinds) {
    std::vector<store::Event> events;
    for (auto& k : kinds) {
        // All events of a record get the record's own time, so only kind and order tell them
        // apart. An error carries the code that the tallies below count.
        auto e = store::event_at(time, k);
        if (k == "error") e.code = "NO_ROUTE";
        events.push_back(e);
    }
    return test_support::delivery_row(id, to, time, std::move(events));
}

TEST(DeliveryCommands, WithoutAnOpenHistory) {
    MeshHarness h;
    // A missing history is a null here, like an unknown id in the next test, whereas the two list
    // commands answer with an error.
    EXPECT_TRUE(commands::delivery(*h.mesh, 5)->is_null());
    EXPECT_EQ(commands::delivery_history(*h.mesh, 7).error().message(),
              "This radio's history isn't open (locked, or not connected)");
    EXPECT_EQ(commands::telemetry_nodes(*h.mesh).error().message(),
              "This radio's history isn't open (locked, or not connected)");
    EXPECT_EQ(commands::packet_stats(*h.mesh),
              R"({"since":1700000000000,"total":0,"encrypted":0,"viaMqtt":0,"byPort":{},"perMinute":[]})");
}

TEST(DeliveryCommands, OneRecordWithItsVerdict) {
    MeshHarness h;
    auto store = h.mesh->open_history(1);
    ASSERT_TRUE(store->insert_delivery(row(9, 5, t0, {"handed", "queued"})));
    EXPECT_TRUE(commands::delivery(*h.mesh, 10)->is_null());
    auto reply = commands::delivery(*h.mesh, 9);
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["delivery"]["packetId"], 9);
    EXPECT_EQ((*reply)["verdict"]["detail"], "Your radio has queued it.");
}

// The text this reply had before it moved to the page layer.
TEST(DeliveryCommands, OneRecordKeepsItsText) {
    MeshHarness h;
    auto store = h.mesh->open_history(1);
    ASSERT_TRUE(store->insert_delivery(row(9, 5, t0, {"handed", "queued"})));
    // The JSON library sorts the keys, so this text does not depend on the order in which the
    // reply is built.
    EXPECT_EQ(commands::delivery(*h.mesh, 9)->dump(),
              R"({"delivery":{"channel":0,"events":[{"kind":"handed","t":1700000000000},{"kind":"queued",)"
              R"("t":1700000000000}],"fromNode":1,"hopLimit":3,"packetId":9,"pki":false,"port":1,)"
              R"("time":1700000000000,"toNode":5},"verdict":{"causes":[],"detail":"Your radio has queued it.",)"
              R"("outcome":"waiting","steps":[],"title":"Sending"}})");
}

TEST(DeliveryCommands, HistoryPerRecipient) {
    MeshHarness h;
    // One second past a UTC midnight, so today's rows, the latest at 30 ms, all lie in the past.
    h.now = midnight + 10 * day + 1000;
    auto store = h.mesh->open_history(1);
    // Node 5: heard directly and clearly, yet only 1 of 3 concluded messages confirmed.
    ASSERT_TRUE(store->upsert_node(5, {{"hopsAway", 0}, {"snr", -3.5}}, false));
    // Node 6 has the same 1 in 3 confirmed as node 5, so the SNR, -5.0 against -3.5, is what keeps
    // it from being one-way.
    ASSERT_TRUE(store->upsert_node(6, {{"hopsAway", 0}, {"snr", -5.0}}, false));
    const std::int64_t today = midnight + 10 * day;
    const store::StoredDelivery rows[] = {
        row(1, 5, today - 1, {"handed", "confirmed"}),         // yesterday's last millisecond
        row(2, 5, today, {"handed", "error"}),                 // midnight
        row(3, 5, today + 10, {"handed", "noConfirmation"}),
        row(4, 5, today + 20, {"handed"}),
        row(5, 6, today + 5, {"confirmed"}),
        row(6, 6, today + 6, {"error"}),
        row(7, 6, today + 7, {"error"}),
        row(8, 7, today + 20, {}),
        row(9, 0xFFFFFFFF, today + 30, {"repeated"}),
        row(10, 7, today - 2 * day, {"confirmed"}),  // outside a one-day window
    };
    for (const auto& r : rows) ASSERT_TRUE(store->insert_delivery(r));

    // A window of 0 days works as one day: row 1 of yesterday is in, row 10 is out. Each `days`
    // entry is the day's start, messages sent and messages confirmed, so node 5 has 1 and 1
    // yesterday, 3 and 0 today. The broadcast in row 9 gets no entry, and row 8 without events
    // counts as waiting.
    auto one_day = commands::delivery_history(*h.mesh, 0);
    ASSERT_TRUE(one_day) << one_day.error().message();
    const auto t = std::to_string(today);
    const auto y = std::to_string(today - day);
    EXPECT_EQ(*one_day,
              "[{\"node\":5,\"tally\":{\"sent\":4,\"confirmed\":1,\"unconfirmed\":1,\"failed\":1,\"waiting\":1,"
              "\"errors\":[[\"NO_ROUTE\",1]]},\"lastSent\":" + std::to_string(today + 20) + ",\"days\":[[" + y +
                  ",1,1],[" + t + ",3,0]],\"hopsAway\":0,\"snr\":-3.5,\"oneWay\":true},"
              "{\"node\":7,\"tally\":{\"sent\":1,\"confirmed\":0,\"unconfirmed\":0,\"failed\":0,\"waiting\":1,"
              "\"errors\":[]},\"lastSent\":" + std::to_string(today + 20) + ",\"days\":[[" + t +
                  ",1,0]],\"hopsAway\":null,\"snr\":null,\"oneWay\":false},"
              "{\"node\":6,\"tally\":{\"sent\":3,\"confirmed\":1,\"unconfirmed\":0,\"failed\":2,\"waiting\":0,"
              "\"errors\":[[\"NO_ROUTE\",2]]},\"lastSent\":" + std::to_string(today + 7) + ",\"days\":[[" + t +
                  ",3,1]],\"hopsAway\":0,\"snr\":-5.0,\"oneWay\":false}]")
        << "newest first; equal times keep node order; an SNR of exactly -5 is not one-way";

    auto long_window = json::parse(*commands::delivery_history(*h.mesh, 365));
    // Row 10 raises node 7's count but not its last sent time, so node 7 stays at index 1.
    ASSERT_EQ(long_window.size(), 3u);
    EXPECT_EQ(long_window[1]["tally"]["sent"], 2) << "node 7's older message counts within 90 days";

    ASSERT_TRUE(store->insert_telemetry(5, {{"deviceMetrics", json::object()}}));
    // The entry is stamped with the harness clock, which is why `latest` equals `h.now`.
    EXPECT_EQ(*commands::telemetry_nodes(*h.mesh), "[{\"num\":5,\"count\":1,\"latest\":" + std::to_string(h.now) + "}]");
}

}  // namespace
}  // namespace zorvi::mesh
