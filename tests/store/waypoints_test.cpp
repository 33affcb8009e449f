/*
 * Checks the waypoint table through upsert, listing and delete, with a clock that the tests move
 * by hand. Each test opens a fresh store over its own temporary vault, and raw SQL serves only to
 * plant or inspect column text. A save before the step under test clears the dirty flag, so its
 * later value tells whether that step alone asks for a save.
 */
#include <gtest/gtest.h>

#include "store/store.hpp"
#include "support/store_access.hpp"
#include "test_vault.hpp"

namespace zorvi::store {
namespace {

using nlohmann::json;
using testing::TempDir;

constexpr std::int64_t t0 = 1'700'000'000'000;
// A waypoint's `expire` is compared in seconds, while the clock and `updated` count milliseconds.
constexpr std::int64_t t0_s = t0 / 1000;

class WaypointRows : public ::testing::Test {
protected:
    void SetUp() override {
        // The clock reads `now` through the fixture at each call, so assigning `now` moves the
        // store's time without reopening it.
        auto opened = Store::open(vault, 0x1234, {.clock = [this] { return now; }});
        ASSERT_TRUE(opened) << opened.error().message();
        store = *opened;
    }
    void upsert(const StoredWaypoint& w) {
        auto r = store->upsert_waypoint(w);
        ASSERT_TRUE(r) << r.error().message();
    }
    std::vector<StoredWaypoint> listed() {
        auto r = store->waypoints();
        EXPECT_TRUE(r) << r.error().message();
        return r ? *r : std::vector<StoredWaypoint>{};
    }
    std::vector<std::uint32_t> listed_ids() {
        std::vector<std::uint32_t> ids;
        for (const auto& w : listed()) ids.push_back(w.id);
        return ids;
    }
    void exec(const char* sql) {
        auto conn = ConnectionAccess::of(*store);
        ASSERT_TRUE(conn.db().exec(sql));
    }
    void save() { ASSERT_TRUE(store->save()); }

    TempDir dir;
    std::shared_ptr<vault::Vault> vault = testing::unlocked_vault(dir.path());
    std::shared_ptr<Store> store;
    std::int64_t now = t0;
};

TEST_F(WaypointRows, TheRecordReadsTheSameAsTextAndAsAValueInFieldOrder) {
    // Both numbers exceed the signed 32-bit range and must still print as positive.
    const StoredWaypoint w{4000000000u, 0xFFFFFFFF, 7, {{"id", 4000000000u}, {"name", "Hut"}}, -3};
    EXPECT_EQ(serialize_stored_waypoint(w),
              R"({"id":4000000000,"fromNode":4294967295,"channel":7,"waypoint":{"id":4000000000,"name":"Hut"},)"
              R"("updated":-3})");
    EXPECT_EQ(stored_waypoint_value(w).dump(), serialize_stored_waypoint(w));
}

TEST_F(WaypointRows, ASecondUpsertOfAnIdReplacesEveryColumnOfItsOneRow) {
    upsert({5, 9, 0, {{"id", 5}, {"name", "Camp"}}, t0});
    save();
    ASSERT_FALSE(store->dirty());
    upsert({5, 7, 2, {{"id", 5}, {"name", "Camp moved"}, {"latitudeI", 1}}, t0 + 10});
    EXPECT_TRUE(store->dirty());
    const auto rows = listed();
    ASSERT_EQ(rows.size(), 1u);
    // `nlohmann::json` keeps object keys sorted, so `latitudeI` comes before `name` whatever order
    // the upsert gave.
    EXPECT_EQ(rows[0], (StoredWaypoint{5, 7, 2, {{"id", 5}, {"latitudeI", 1}, {"name", "Camp moved"}}, t0 + 10}));
    auto conn = ConnectionAccess::of(*store);
    auto stmt = sql::Stmt::prepare(conn.db(), "SELECT data FROM waypoints WHERE id = 5");
    ASSERT_TRUE(*stmt->step());
    EXPECT_EQ(*stmt->text(0), R"({"id":5,"latitudeI":1,"name":"Camp moved"})") << "stored as compact text";
}

TEST_F(WaypointRows, TheListingDropsExpiredRowsAndPutsTheNewestFirst) {
    struct Row {
        const char* name;
        std::uint32_t id;
        json waypoint;
        std::int64_t updated;
        bool kept;
    };
    // The clock stands at `t0_s`, and a row stays only while `expire` is greater: `t0_s` is
    // dropped, `t0_s + 1` kept. The `updated` values differ from the id order, so the sort shows.
    const Row rows[] = {
        {"expired long ago", 1, {{"id", 1}, {"expire", 1}}, t0 - 5, false},
        {"expires this second", 2, {{"id", 2}, {"expire", t0_s}}, t0 - 4, false},
        {"expires next second", 3, {{"id", 3}, {"expire", t0_s + 1}}, t0 - 1, true},
        {"never expires", 4, {{"id", 4}}, t0 - 2, true},
        {"newest", 5, {{"id", 5}, {"name", "x"}}, t0, true},
    };
    for (const auto& r : rows) upsert({r.id, 1, 0, r.waypoint, r.updated});
    // Raw SQL is needed because an upsert takes a JSON value and couldn't store this text. Its
    // `updated` of 1 puts it last.
    exec("INSERT INTO waypoints(id, from_node, channel, data, updated) VALUES (6, 1, 0, 'not json', 1)");
    save();

    const auto got = listed();
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(listed_ids(), (std::vector<std::uint32_t>{5, 3, 4, 6})) << "most recently updated first";
    EXPECT_TRUE(got.back().waypoint.is_null()) << "text that isn't JSON reads as null and stays listed";
    EXPECT_FALSE(store->dirty()) << "dropping expired rows alone doesn't call for a save";

    // Now equals row 3's `expire`, so that row drops out.
    now = (t0_s + 1) * 1000;
    EXPECT_EQ(listed_ids(), (std::vector<std::uint32_t>{5, 4, 6})) << "a second later the next one has expired";
}

TEST_F(WaypointRows, ADeleteSaysWhetherARowWentAndMarksTheStoreEitherWay) {
    upsert({5, 9, 0, {{"id", 5}}, t0});
    save();
    auto gone = store->delete_waypoint(5);
    ASSERT_TRUE(gone) << gone.error().message();
    EXPECT_TRUE(*gone);
    EXPECT_TRUE(listed().empty());
    // Clears the flag left by the first delete, so the one checked at the end comes from deleting
    // a missing row.
    save();
    auto again = store->delete_waypoint(5);
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);
    EXPECT_TRUE(store->dirty());
}

}  // namespace
}  // namespace zorvi::store
