/*
 * Runs the store's node operations against a real in-process store over a temporary vault. Reports
 * go in through upsert_node, which merges partial JSON into the stored object and also derives
 * first_seen, last_heard and the pinned public key. The tests then read the result back through
 * node, list_nodes or the raw connection. Table-driven cases reuse one node, so their rows depend
 * on the state left by the rows before them. Raw SQL puts in states that the store's own calls
 * would not produce, such as unreadable JSON or a wrongly typed column.
 */
#include <gtest/gtest.h>

#include "test_vault.hpp"
#include "store/store.hpp"
#include "support/store_access.hpp"

namespace zorvi::store {
namespace {

using nlohmann::json;
using testing::TempDir;

// The fixture's clock counts milliseconds, while lastHeard in a report counts seconds. A report of
// 1'700'000'100 is therefore 100 seconds after t0 and is stored as 1'700'000'100'000.
constexpr std::int64_t t0 = 1'700'000'000'000;

// Member order matters: dir must exist before vault, which is built from its path, and is
// destroyed after both vault and store have been released.
class NodesFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // The clock reads now through this on each call, so a test moves the store's time by
        // assigning the member.
        auto opened = Store::open(vault, 0x1234, {.clock = [this] { return now; }});
        ASSERT_TRUE(opened) << opened.error().message();
        store = *opened;
    }
    StoredNode upsert(std::uint32_t num, const json& info, bool heard_now = false) {
        auto r = store->upsert_node(num, info, heard_now);
        EXPECT_TRUE(r) << r.error().message();
        // On failure the test is already marked failed; the empty node lets it run on instead of
        // dereferencing an error.
        return r ? *r : StoredNode{};
    }
    // Reads the key column directly, because the pinned key is a separate column from the key
    // inside the info JSON. The row must exist, while a NULL column comes back as an empty
    // optional.
    std::optional<std::string> pinned(std::uint32_t num) {
        auto conn = store::ConnectionAccess::of(*store);
        auto stmt = sql::Stmt::prepare(conn.db(), "SELECT public_key FROM nodes WHERE num = ?1");
        (void)stmt->bind(1, std::int64_t{num});
        EXPECT_TRUE(*stmt->step());
        return *stmt->optional_text(0);
    }

    TempDir dir;
    std::shared_ptr<vault::Vault> vault = testing::unlocked_vault(dir.path());
    std::shared_ptr<Store> store;
    std::int64_t now = t0;
};

// With neither a lastHeard member nor heard_now, last_heard starts at 0 while first_seen takes the
// clock. The store also adds num to the info by itself.
TEST_F(NodesFixture, FirstSeenAndLastHeard) {
    auto first = upsert(7, {{"snr", 5}});
    EXPECT_EQ(first.first_seen, t0);
    EXPECT_EQ(first.last_heard, 0);
    EXPECT_EQ(first.info, (json{{"num", 7}, {"snr", 5}}));

    struct Row {
        const char* name;
        json info;
        bool heard_now;
        std::int64_t expect;
    };
    // The rows run in order on node 7. The first stores 1'700'000'100'000, and the four after it
    // must leave that value alone, so moving or dropping the first row breaks them.
    const Row rows[] = {
        {"seconds become milliseconds", {{"lastHeard", 1'700'000'100}}, false, 1'700'000'100'000},
        {"an older report keeps the stored value", {{"lastHeard", 1'600'000'000}}, false, 1'700'000'100'000},
        {"a fraction is ignored", {{"lastHeard", 1'800'000'000.5}}, false, 1'700'000'100'000},
        {"a string is ignored", {{"lastHeard", "1800000000"}}, false, 1'700'000'100'000},
        {"too large to fit is ignored", {{"lastHeard", std::numeric_limits<std::uint64_t>::max()}}, false,
         1'700'000'100'000},
        {"heard now wins over a newer report", {{"lastHeard", 1'900'000'000}}, true, t0 + 5},
        {"heard now wins over an older one", {{"lastHeard", 1}}, true, t0 + 6},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Only rows heard now move the clock, setting it to the expected value. The first of them
        // gives t0 + 5, which is below the stored 1'700'000'100'000 and still replaces it, so the
        // rule that older reports lose applies to reported times only.
        now += row.heard_now ? (row.expect - now) : 0;
        auto n = upsert(7, row.info, row.heard_now);
        EXPECT_EQ(n.last_heard, row.expect);
        EXPECT_EQ(n.first_seen, t0) << "first_seen never changes";
        // The ignored values are ignored for last_heard only; the merged JSON keeps them as sent.
        // Each row needs a lastHeard member, since indexing a const json with a missing key is
        // undefined.
        EXPECT_EQ(n.info["lastHeard"], row.info["lastHeard"]) << "the member itself stays as merged";
    }
}

// Objects merge member by member, so a new longName leaves shortName and publicKey in place, while
// arrays and plain values replace what was there. An explicit null is stored as null and does not
// remove the member. The num of 12345 in the report loses to the number passed in the call.
TEST_F(NodesFixture, PartialInfoMergesIntoTheStoredObject) {
    upsert(9, {{"user", {{"longName", "Old"}, {"shortName", "OL"}, {"publicKey", "S0VZ"}}},
               {"position", {{"latitudeI", 1}}},
               {"num", 12345}});
    upsert(9, {{"snr", 4.5}});
    auto n = upsert(9, {{"user", {{"longName", "New"}}}, {"position", nullptr}, {"hopsAway", json::array({1})}});
    EXPECT_EQ(n.info, (json{{"num", 9},
                            {"snr", 4.5},
                            {"user", {{"longName", "New"}, {"shortName", "OL"}, {"publicKey", "S0VZ"}}},
                            {"position", nullptr},
                            {"hopsAway", {1}}}));
    EXPECT_EQ(*store->node(9), n);
    // The outer result reports success and the optional inside it says whether there is a row,
    // hence the dereference before the check.
    EXPECT_FALSE(*store->node(10)) << "no row is none, not an error";
    EXPECT_FALSE(store->upsert_node(9, json::array(), false));
}

// Follows one node through its key states. A change moves the old key to previous_key and pins the
// new one at once; the mark then stays until accept_key clears it.
TEST_F(NodesFixture, ChangedPublicKeyIsDetectedAndAccepted) {
    auto key = [](const char* k) { return json{{"user", {{"publicKey", k}}}}; };
    auto n = upsert(3, {{"user", {{"longName", "no key yet"}}}});
    EXPECT_FALSE(pinned(3));

    struct Step {
        const char* name;
        json info;
        bool key_changed;
        std::optional<std::string> previous;
        std::string pinned;
    };
    // Each step builds on the last. After QUFB is replaced by QkJC, a report without a key still
    // shows the change, and Q0ND then makes QkJC the previous key, so only one step of key history
    // is kept.
    const Step steps[] = {
        {"first key is pinned without a mark", key("QUFB"), false, std::nullopt, "QUFB"},
        {"the same key again", key("QUFB"), false, std::nullopt, "QUFB"},
        {"an empty key keeps the pinned one", key(""), false, std::nullopt, "QUFB"},
        {"a non-string key is ignored", json{{"user", {{"publicKey", 5}}}}, false, std::nullopt, "QUFB"},
        {"a different key is a change", key("QkJC"), true, "QUFB", "QkJC"},
        {"info without a key keeps the mark", json{{"snr", 1}}, true, "QUFB", "QkJC"},
        {"a further change replaces previous", key("Q0ND"), true, "QkJC", "Q0ND"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        n = upsert(3, step.info);
        EXPECT_EQ(n.key_changed, step.key_changed);
        EXPECT_EQ(n.previous_key, step.previous);
        EXPECT_EQ(pinned(3), step.pinned);
        EXPECT_EQ(*store->node(3), n);
    }
    auto value = stored_node_value(n);
    EXPECT_EQ(value["keyChanged"], true);
    EXPECT_EQ(value["previousKey"], "QkJC");

    ASSERT_TRUE(store->accept_key(3));
    auto accepted = **store->node(3);
    EXPECT_FALSE(accepted.key_changed);
    EXPECT_FALSE(accepted.previous_key);
    EXPECT_EQ(pinned(3), "Q0ND") << "the key in force stays pinned";
    // Comparing the dumped text also fixes the member order of the outer object, which comparing
    // parsed JSON would not do.
    EXPECT_EQ(stored_node_value(accepted).dump(),
              R"({"num":3,"info":{"num":3,"snr":1,"user":{"longName":"no key yet","publicKey":"Q0ND"}},)"
              R"("firstSeen":1700000000000,"lastHeard":0,"keyChanged":false,"previousKey":null})");
    EXPECT_TRUE(store->accept_key(404)) << "no row is no error";
}

// Listing goes by last_heard, newest first: 30, 20, 10 gives nodes 2, 3, 1. Node 3 keeps its place
// although its info can't be parsed, because the order comes from the column and not from the
// JSON.
TEST_F(NodesFixture, ListingOrderUnreadableInfoAndForgetting) {
    upsert(1, {{"lastHeard", 10}});
    upsert(2, {{"lastHeard", 30}});
    upsert(3, {{"lastHeard", 20}});
    {
        // The inner block gives up the raw connection before the store is called again.
        auto conn = store::ConnectionAccess::of(*store);
        ASSERT_TRUE(conn.db().exec("UPDATE nodes SET info = 'not json' WHERE num = 3;"
                                   "INSERT INTO positions VALUES (2, 1, 0.5, 0.5, NULL, NULL);"
                                   "INSERT INTO telemetry VALUES (2, 1, '{}');"
                                   "INSERT INTO traceroutes(num, time, data) VALUES (2, 1, '{}');"));
    }
    auto list = *store->list_nodes();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].num, 2u);
    EXPECT_EQ(list[1].num, 3u);
    EXPECT_TRUE(list[1].info.is_null()) << "unreadable info lists as null";
    EXPECT_EQ(list[2].num, 1u);
    // Unreadable stored info merges as an empty object.
    EXPECT_EQ(upsert(3, {{"snr", 2}}).info, (json{{"num", 3}, {"snr", 2}}));

    ASSERT_TRUE(store->forget_node(2));
    EXPECT_FALSE(*store->node(2));
    auto conn = store::ConnectionAccess::of(*store);
    // Forgetting a node must also take its rows in these tables; each got one row for node 2
    // above, so a count of 0 proves the removal.
    for (const char* table : {"positions", "telemetry", "traceroutes"}) {
        auto stmt = sql::Stmt::prepare(conn.db(), std::string("SELECT COUNT(*) FROM ") + table);
        ASSERT_TRUE(*stmt->step());
        EXPECT_EQ(*stmt->int64(0), 0) << table;
    }
}

TEST_F(NodesFixture, WrongColumnTypeEndsTheListing) {
    upsert(1, json::object());
    {
        auto conn = store::ConnectionAccess::of(*store);
        // SQLite keeps text that can't be converted even in an integer column, so this update
        // succeeds and the mismatch shows only on reading.
        ASSERT_TRUE(conn.db().exec("UPDATE nodes SET last_heard = 'soon' WHERE num = 1"));
    }
    auto list = store->list_nodes();
    ASSERT_FALSE(list);
    // The index counts from 0, and one bad row fails the whole listing instead of being skipped.
    EXPECT_EQ(list.error().message(), "Invalid column type Text at index: 3, name: last_heard");
}

}  // namespace
}  // namespace zorvi::store
