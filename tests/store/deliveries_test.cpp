/*
 * Pins down how delivery events are written, read and tallied, and how a store keeps deliveries
 * and the diagnostics records beside them. The first tests need no store: they compare exact JSON
 * text, error messages and counts. The rest share a fixture that opens a store in an unlocked
 * vault in a temporary directory, with a clock read from the member now, which tests move before
 * an insert to choose its timestamp. Where a row is needed in a particular raw state, such as a
 * damaged one, exec() writes it by SQL past the store's own methods.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "store/store.hpp"
#include "test_vault.hpp"
#include "support/store_access.hpp"
#include "support/delivery_rows.hpp"

namespace zorvi::store {
namespace {

using nlohmann::json;

// Too large for 32 bits, so a time narrowed on its way through the store would show up in the
// comparisons.
constexpr std::int64_t t0 = 1'700'000'000'000;

Event ev(std::int64_t t, std::string kind) { return event_at(t, std::move(kind)); }

TEST(DeliveryEvents, StoredTextKeepsMemberOrderAndNumberForms) {
    // Sets every optional member, with edge values: a negative time, a quote that needs escaping
    // and the largest u32. The via value 0x1234561a is 305419802 in the expected text.
    Event full = ev(-5, "confirmed");
    full.code = "NO_\"ROUTE";
    full.by = 4294967295u;
    full.hops = 2;
    full.relay = 26;
    full.via = 0x1234561a;
    // As a double this float is about 6.0999999, so the expected 6.1 holds only if the float's own
    // shortest form is written.
    full.snr = 6.1f;
    full.rssi = -80;
    full.free = 3;
    full.max = 16;
    full.detail = "noRepeat";
    Event whole = ev(1, "relayHeard");
    whole.snr = 7.0f;
    Event nan = ev(2, "relayHeard");
    // JSON has no NaN. It is written as null and read back as absent, so this row can't be
    // compared with its source events below.
    nan.snr = std::nanf("");

    struct Row {
        const char* name;
        std::vector<Event> events;
        const char* text;
    };
    const Row rows[] = {
        {"empty", {}, "[]"},
        {"only t and kind", {ev(t0, "handed")}, R"([{"t":1700000000000,"kind":"handed"}])"},
        {"every member in field order", {full},
         R"([{"t":-5,"kind":"confirmed","code":"NO_\"ROUTE","by":4294967295,"hops":2,"relay":26,"via":305419802,)"
         R"("snr":6.1,"rssi":-80,"free":3,"max":16,"detail":"noRepeat"}])"},
        {"a whole snr keeps a fraction", {whole}, R"([{"t":1,"kind":"relayHeard","snr":7.0}])"},
        {"a non-finite snr is null", {nan}, R"([{"t":2,"kind":"relayHeard","snr":null}])"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(serialize_delivery_events(row.events), row.text);
        // Compared as JSON values, so member order doesn't matter here, but the numbers do: the
        // view must also hold 6.1 and not the widened float.
        EXPECT_EQ(serialize_stored_delivery(StoredDelivery{.events = row.events})["events"],
                  nlohmann::json::parse(row.text))
            << "the view's events carry the same values as the stored text";
        auto back = read_delivery_events(row.text);
        ASSERT_TRUE(back) << back.error().message();
        if (std::string(row.name) == "a non-finite snr is null") {
            ASSERT_EQ(back->size(), 1u);
            EXPECT_FALSE((*back)[0].snr) << "null reads back as absent";
        } else {
            EXPECT_EQ(*back, row.events);
        }
    }
}

TEST(DeliveryEvents, ReadingObjectsArraysAndBrokenLists) {
    Event queued = ev(5, "queued");
    queued.free = 1;
    queued.max = 16;
    struct Good {
        const char* name;
        const char* text;
        std::vector<Event> events;
    };
    // The array form goes by position: t, kind, code, by, hops, relay, via, snr, rssi, free, max,
    // detail. In the second row seven nulls skip code to rssi, 1 and 16 land in free and max, and
    // the missing detail is absent.
    const Good good[] = {
        {"members in any order, unknown ones ignored, null is absent",
         R"([{"max":16,"kind":"queued","extra":[1],"free":1,"t":5,"code":null}])", {queued}},
        {"array form stops after any value", R"([[5,"queued",null,null,null,null,null,null,null,1,16]])", {queued}},
        {"array form of two values", R"([[7,"handed"]])", {ev(7, "handed")}},
    };
    for (const auto& g : good) {
        SCOPED_TRACE(g.name);
        auto r = read_delivery_events(g.text);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(*r, g.events);
    }
    struct Bad {
        const char* text;
        const char* error;
    };
    // The messages are compared in full, so rewording one breaks this test. Arrays of 1 and 13
    // values fall outside the accepted lengths, and 2147483648 is one above the largest i32.
    const Bad bad[] = {
        {R"([{"kind":"handed"}])", "missing field `t`"},
        {R"([{"t":1}])", "missing field `kind`"},
        {R"([{"t":1,"kind":"a","kind":"b"}])", "duplicate field `kind`"},
        {R"([[1]])", "invalid length 1, expected struct Event with 12 elements"},
        {R"([[1,"a",null,null,null,null,null,null,null,null,null,null,null]])",
         "invalid length 13, expected struct Event with 12 elements"},
        {R"([{"t":"1","kind":"a"}])", "invalid type: string \"1\", expected i64 for `t`"},
        {R"([{"t":1,"kind":"a","by":-1}])", "invalid value: integer `-1`, expected u32 for `by`"},
        {R"([{"t":1,"kind":"a","rssi":2147483648}])", "invalid value: integer `2147483648`, expected i32 for `rssi`"},
        {R"([5])", "invalid type: integer `5`, expected struct Event"},
        {"not json", "The delivery events aren't valid JSON"},
    };
    for (const auto& b : bad) {
        SCOPED_TRACE(b.text);
        auto r = read_delivery_events(b.text);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), b.error);
    }
    // Names are matched with their case, and an unknown name is simply not an outcome.
    EXPECT_TRUE(is_outcome_name("noConfirmation"));
    EXPECT_FALSE(is_outcome_name("NoConfirmation"));
    EXPECT_FALSE(is_outcome_name("repeated"));
}

StoredDelivery delivery(std::uint32_t id, std::uint32_t to, std::int64_t time, std::vector<Event> events) {
    return test_support::delivery_row(id, to, time, std::move(events));
}

// The time is fixed at 1, so in a list built with it the order of the entries matters, not their
// times.
Event coded(std::string kind, std::string code) {
    Event e = ev(1, std::move(kind));
    e.code = std::move(code);
    return e;
}

TEST(DeliveryTally, EachRecordLandsInOneCount) {
    // Mixed histories show which event decides: a confirmation outweighs an earlier error (3), and
    // an error's code is counted instead of the refusal's "3" (4). A failure without a code is
    // counted under its kind (5).
    const std::vector<StoredDelivery> list = {
        delivery(1, meshtastic::broadcast_address, 0, {ev(1, "handed")}),                              // not counted
        delivery(2, 5, 0, {}),                                                             // waiting
        delivery(3, 5, 0, {ev(1, "handed"), coded("error", "NO_ROUTE"), ev(2, "confirmed")}),  // confirmed
        delivery(4, 5, 0, {coded("refused", "3"), coded("error", "NO_ROUTE")}),            // failed NO_ROUTE
        delivery(5, 5, 0, {ev(1, "sendFailed")}),                                          // failed sendFailed
        delivery(6, 5, 0, {coded("error", "NO_ROUTE")}),                                   // failed NO_ROUTE
        delivery(7, 5, 0, {ev(1, "handed"), ev(2, "noConfirmation")}),                     // unconfirmed
        delivery(8, 5, 0, {ev(1, "handed"), ev(2, "queued")}),                             // waiting
    };
    auto t = tally_deliveries(list);
    // Eight records, one of them a broadcast, leave 7 sent: 1 confirmed + 1 unconfirmed + 3 failed
    // + 2 waiting. The three failures split into NO_ROUTE twice and sendFailed once.
    EXPECT_EQ(t, (Tally{7, 1, 1, 3, 2, {{"NO_ROUTE", 2}, {"sendFailed", 1}}}));
    EXPECT_EQ(tally_json(t).dump(),
              R"({"sent":7,"confirmed":1,"unconfirmed":1,"failed":3,"waiting":2,"errors":[["NO_ROUTE",2],["sendFailed",1]]})");
}

// Gives each test a fresh store whose clock it controls.
class DeliveriesFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // The lambda captures the fixture and reads now at the time of the call, so assigning now
        // takes effect on the next store operation.
        auto opened = Store::open(vault, 0x1234, {.clock = [this] { return now; }});
        ASSERT_TRUE(opened) << opened.error().message();
        store = *opened;
    }
    // The connection is held only for this one statement and released on return, before the test
    // calls the store again.
    void exec(const std::string& sql) {
        auto conn = store::ConnectionAccess::of(*store);
        ASSERT_TRUE(conn.db().exec(sql.c_str()));
    }

    // The order matters: the vault's initializer uses dir, and members are destroyed in reverse,
    // so the store is released before the vault and the directory.
    testing::TempDir dir;
    std::shared_ptr<vault::Vault> vault = testing::unlocked_vault(dir.path());
    std::shared_ptr<Store> store;
    std::int64_t now = t0;
};

TEST_F(DeliveriesFixture, AppendingSkipsRepeatsOfOnceOnlyKinds) {
    ASSERT_TRUE(store->insert_delivery(delivery(9, 5, t0, {ev(t0, "handed")})));
    // The outer result is a success and the optional inside it is empty: an unknown packet id is
    // not an error.
    EXPECT_FALSE(*store->append_delivery_event(10, ev(t0, "queued"))) << "no row, nothing";

    Event confirmed = ev(t0 + 1, "confirmed");
    confirmed.by = 5;
    confirmed.relay = 7;
    Event again = confirmed;
    again.t = t0 + 2;
    again.hops = 3;  // not compared
    Event other_relay = confirmed;
    other_relay.relay = 8;
    struct Step {
        Event event;
        bool appended;
    };
    // Only the second "confirmed" from node 5 over relay 7 is skipped, although its time and hops
    // differ; relay 8 makes it a new event. Retries and acks may repeat. Six appended steps after
    // the initial "handed" give 7 events.
    const Step steps[] = {{ev(1, "retry"), true}, {ev(2, "retry"), true}, {confirmed, true},
                          {again, false},         {other_relay, true},    {ev(3, "ack"), true},
                          {ev(4, "ack"), true}};
    std::size_t expected = 1;
    for (const auto& s : steps) {
        // Clears the dirty flag, so that the check below sees only what this step did: a skipped
        // repeat must not cause another save.
        store->save();
        auto r = store->append_delivery_event(9, s.event);
        ASSERT_TRUE(r && *r);
        EXPECT_EQ((*r)->appended, s.appended) << s.event.kind;
        EXPECT_EQ(store->dirty(), s.appended);
        if (s.appended) ++expected;
        EXPECT_EQ((*r)->delivery.events.size(), expected);
    }
    auto row = *store->delivery(9);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->events.size(), expected);
    // Events stay in the order they were appended. This ack has t 4, far below the confirmations
    // near t0, and still comes last.
    EXPECT_EQ(row->events.back().kind, "ack");
}

TEST_F(DeliveriesFixture, AnIdMetAgainNeverReplacesTheOlderRecord) {
    ASSERT_TRUE(store->insert_delivery(delivery(9, 5, t0, {ev(t0, "handed"), ev(t0 + 1, "confirmed")})));
    store->save();
    // The same id with another destination and time. The insert must fail without marking the
    // store dirty, and the checks below find node 5 and both events of the first record.
    auto again = store->insert_delivery(delivery(9, 6, t0 + 50, {ev(t0 + 50, "handed")}));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "A delivery with packet id 9 is already recorded");
    EXPECT_FALSE(store->dirty());
    auto row = *store->delivery(9);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->to_node, 5u);
    EXPECT_EQ(row->events.size(), 2u);
}

TEST_F(DeliveriesFixture, RowsAndTheHistoryQuery) {
    ASSERT_TRUE(store->insert_delivery(delivery(1, 5, t0 - 10, {ev(1, "handed")})));
    ASSERT_TRUE(store->insert_delivery(delivery(2, 6, t0 - 5, {})));
    ASSERT_TRUE(store->insert_delivery(delivery(3, 5, t0, {})));
    ASSERT_TRUE(store->insert_delivery(delivery(4, 5, t0 - 100, {})));
    // The event lacks its t, so reading this list fails while the rest of the row stays valid.
    exec("UPDATE deliveries SET events = '[{\"kind\":\"handed\"}]' WHERE packet_id = 3");

    // The window starts at t0 - 50, which leaves out packet 4 at t0 - 100; the others come back as
    // 3, 2, 1.
    auto all = store->delivery_history(std::nullopt, t0 - 50, 10);
    ASSERT_TRUE(all) << all.error().message();
    ASSERT_EQ(all->size(), 3u);
    EXPECT_EQ((*all)[0].packet_id, 3u) << "newest first";
    EXPECT_TRUE((*all)[0].events.empty()) << "a damaged list loads empty";
    EXPECT_EQ((*all)[2].events, std::vector<Event>{ev(1, "handed")});

    // Packets 1, 3 and 4 went to node 5, and the limit of 1 keeps the newest.
    auto to5 = store->delivery_history(5u, 0, 1);
    ASSERT_TRUE(to5);
    ASSERT_EQ(to5->size(), 1u);
    EXPECT_EQ((*to5)[0].packet_id, 3u);

    // This JSON object type sorts its members by name, so "kind" stands before "t" here, unlike in
    // the stored text. The time is t0 - 10.
    EXPECT_EQ(serialize_stored_delivery((*all)[2]).dump(),
              R"({"channel":0,"events":[{"kind":"handed","t":1}],"fromNode":1,"hopLimit":3,"packetId":1,"pki":false,)"
              R"("port":1,"time":1699999999990,"toNode":5})");

    // One above the largest i32. Unlike a damaged event list, which loads empty, a bad column
    // fails the query, and with it a whole history that includes the row; packet 1 on its own
    // still loads.
    exec("UPDATE deliveries SET port = 2147483648 WHERE packet_id = 2");
    EXPECT_FALSE(store->delivery(2)) << "a port out of range fails the query";
    EXPECT_FALSE(store->delivery_history(std::nullopt, 0, 10));
    EXPECT_TRUE(store->delivery(1));
}

TEST_F(DeliveriesFixture, TelemetryBucketsAndKinds) {
    // A window of 600,000 ms gives buckets of 1000 ms.
    const std::int64_t since = t0 - 600'000;
    // Telemetry is stamped by the store's clock, so now is set before each insert. A failed ASSERT
    // leaves only this lambda, not the test.
    auto at = [&](std::int64_t t, const json& data) {
        now = t;
        ASSERT_TRUE(store->insert_telemetry(7, data));
    };
    at(since + 100, {{"deviceMetrics", {{"batteryLevel", 1}}}});
    at(since + 200, {{"deviceMetrics", {{"batteryLevel", 2}}}});  // same bucket and kind: newer wins
    at(since + 300, {{"environmentMetrics", {{"temperature", 20}}}});
    at(since + 400, {{"deviceMetrics", {{"batteryLevel", 3}}}, {"environmentMetrics", json::object()}});
    at(since + 1500, {{"deviceMetrics", {{"batteryLevel", 4}}}});
    at(since - 1, {{"deviceMetrics", {{"batteryLevel", 0}}}});  // before the window
    // The window runs up to the clock, so it has to be back at t0 for the length of 600,000 ms to
    // hold.
    now = t0;
    auto rows = store->telemetry_history(7, since);
    ASSERT_TRUE(rows) << rows.error().message();
    std::vector<std::int64_t> times;
    for (const auto& r : *rows) times.push_back(r.time - since);
    // The first bucket covers offsets 0 to 999. Device metrics at 100, 200 and 400 compete there
    // and 400 wins; environment metrics at 300 are a kind of their own and stay. Offset 1500 is
    // alone in the next bucket.
    EXPECT_EQ(times, (std::vector<std::int64_t>{300, 400, 1500}));
    EXPECT_EQ((*rows)[1].data["deviceMetrics"]["batteryLevel"], 3) << "both members: counts as device metrics";

    // since equal to now: every millisecond is its own bucket.
    auto narrow = store->telemetry_history(7, t0);
    ASSERT_TRUE(narrow);
    EXPECT_TRUE(narrow->empty());
    auto nodes = store->telemetry_nodes();
    ASSERT_TRUE(nodes);
    // The node list ignores window and buckets: it counts all 6 inserts, including the one before
    // since, and gives the latest time.
    EXPECT_EQ(*nodes, (std::vector<TelemetryNode>{{7, 6, since + 1500}}));
}

TEST_F(DeliveriesFixture, PositionsTraceroutesReceiptsListeningAndSharedKeys) {
    // A missing altitude must be stored as NULL, not as 0. The second position has one, so the
    // count below has to be exactly 1.
    ASSERT_TRUE(store->insert_position(7, 51.5, -0.1, std::nullopt, 13));
    ASSERT_TRUE(store->insert_position(7, 51.6, -0.2, 40, 0));
    {
        auto conn = store::ConnectionAccess::of(*store);
        auto stmt = sql::Stmt::prepare(conn.db(), "SELECT COUNT(*) FROM positions WHERE alt IS NULL AND precision = 13");
        ASSERT_TRUE(*stmt->step());
        EXPECT_EQ(*stmt->int64(0), 1);
    }

    now = t0 + 1;
    ASSERT_TRUE(store->insert_traceroute(7, {{"to", 7}}));
    now = t0 + 2;
    ASSERT_TRUE(store->insert_traceroute(7, {{"to", 7}, {"n", 2}}));
    // Planted with time 1, so it sorts last. Its unreadable data comes back as null, and the
    // record is still listed.
    exec("INSERT INTO traceroutes(num, time, data) VALUES (7, 1, 'not json')");
    auto newest = store->traceroutes(7, 1);
    ASSERT_TRUE(newest);
    // The record reads back member for member as it was written.
    EXPECT_EQ(*newest, (std::vector<TimedData>{{t0 + 2, {{"to", 7}, {"n", 2}}}}));
    auto all = store->traceroutes(7, 10);
    ASSERT_EQ(all->size(), 3u);
    EXPECT_TRUE(all->back().data.is_null());

    Receipt r{.packet_id = 9, .from_node = 7, .time = t0, .port = 1, .pki = true, .snr = 2.5f, .hops = 1};
    ASSERT_TRUE(store->insert_receipt(r));
    // Same packet and sender, later time. The insert succeeds but changes nothing: the receipt
    // read below still has the time t0.
    Receipt changed = r;
    changed.time = t0 + 50;
    ASSERT_TRUE(store->insert_receipt(changed)) << "a repeat is ignored";
    auto receipts = store->receipts_since(7, t0 - 1);
    ASSERT_TRUE(receipts);
    Receipt read = r;
    read.port = 0;  // the diagnostics' query does not read the port
    EXPECT_EQ(*receipts, std::vector<Receipt>{read});

    exec("INSERT INTO listening(start, last, open) VALUES (10, 20, 0)");
    ASSERT_TRUE(store->open_listening_period(100));
    ASSERT_TRUE(store->extend_listening_period(150));
    ASSERT_TRUE(store->open_listening_period(200));  // closes the running one with its old last
    // The period 10 to 20 ended before 120 and is left out. The one from 100 to 150 reaches into
    // the window and is returned with its real start, and the still open one gets the second
    // argument, 999, as its end.
    auto periods = store->listening_periods(120, 999);
    ASSERT_TRUE(periods);
    EXPECT_EQ(*periods, (std::vector<ListeningPeriod>{{100, 150}, {200, 999}}));

    ASSERT_TRUE(store->upsert_node(1, {{"user", {{"publicKey", "AAAA"}}}}, false));
    ASSERT_TRUE(store->upsert_node(2, {{"user", {{"publicKey", "AAAA"}}}}, false));
    ASSERT_TRUE(store->upsert_node(3, {{"user", {{"publicKey", "BBBB"}}}}, false));
    ASSERT_TRUE(store->upsert_node(4, json::object(), false));
    // Nodes 1 and 2 have the same key; the node asked about is not in its own list. A key held by
    // one node and a node without a key both give an empty list, so missing keys don't match each
    // other.
    EXPECT_EQ(*store->nodes_sharing_key(1), std::vector<std::uint32_t>{2});
    EXPECT_TRUE(store->nodes_sharing_key(3)->empty());
    EXPECT_TRUE(store->nodes_sharing_key(4)->empty());
}

}  // namespace
}  // namespace zorvi::store
