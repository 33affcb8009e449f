/*
 * Checks what the store does with surveys, their samples, node positions and chat when they are
 * read, deleted or wiped. Setup rows go in as raw SQL through `exec`, past the store's own
 * methods, and are read back through its typed calls. Deletes and wipes are judged twice: by
 * counts in the open database and by searching the decrypted saved file for marker text. Where the
 * dirty flag is under test, the store is saved or marked first, so that the flag seen afterwards
 * comes from the call in question.
 */
#include <gtest/gtest.h>

#include <string_view>

#include "store/store.hpp"
#include "support/store_access.hpp"
#include "test_vault.hpp"

namespace zorvi::store {
namespace {

using testing::TempDir;

constexpr std::int64_t t0 = 1'700'000'000'000;

void exec(Store& store, const std::string& sql) {
    auto conn = ConnectionAccess::of(store);
    ASSERT_TRUE(conn.db().exec(sql.c_str())) << sql;
}

// Needs a query that yields a row; COUNT(*) gives one even over an empty table.
std::int64_t count(Store& store, const char* sql) {
    auto conn = ConnectionAccess::of(store);
    auto stmt = sql::Stmt::prepare(conn.db(), sql);
    EXPECT_TRUE(stmt && *stmt->step());
    return *stmt->int64(0);
}

// Members are built in this order and destroyed in reverse: the vault needs the directory's path,
// and the store needs the vault.
struct SurveyRows : ::testing::Test {
    TempDir dir;
    std::shared_ptr<vault::Vault> vault = testing::unlocked_vault(dir.path());
    std::shared_ptr<Store> store = *Store::open(vault, 0x1234, StoreOptions{.clock = [] { return t0 + 5000; }});

    // The file as it is on disk, decrypted.
    std::string saved_image() {
        auto plain = vault->read(store->path());
        EXPECT_TRUE(plain && *plain);
        // The length is passed explicitly because a database image holds zero bytes, which would
        // otherwise end the string early.
        return std::string(reinterpret_cast<const char*>((*plain)->data()), (*plain)->size());
    }
};

TEST_F(SurveyRows, ListsWithCountsAndReadsSamplesInTimeOrder) {
    exec(*store, "INSERT INTO surveys(id, kind, name, started, ended) VALUES (1, 'rangeTest', 'Hill', 100, 900), "
                 "(2, 'wardrive', 'Town', 200, NULL), (3, 'rangeTest', 'Empty', 50, 60)");
    // Survey 2 gets its later sample first, so insertion order can't pass for time order. Only one
    // of its two samples has coordinates, hence the counts 2 and 1 below.
    exec(*store, "INSERT INTO survey_samples(survey, time, from_node, snr, rssi, hops, lat, lon, source) VALUES "
                 "(2, 300, 4294967297, -7.5, -110, 2, 52.5, 13.4, 'usb'), (2, 250, 5, NULL, NULL, NULL, NULL, NULL, NULL), "
                 "(1, 150, 6, 1, -90, 0, NULL, NULL, NULL), (1, 160, 6, 2, -91, 0, NULL, NULL, NULL)");
    auto all = store->list_surveys();
    ASSERT_TRUE(all) << all.error().message();
    // Latest start first: 200, 100, 50. A survey without samples is still listed, with zero
    // counts.
    EXPECT_EQ(*all, (std::vector<StoredSurvey>{{2, "wardrive", "Town", 200, std::nullopt, 2, 1},
                                               {1, "rangeTest", "Hill", 100, 900, 2, 0},
                                               {3, "rangeTest", "Empty", 50, 60, 0, 0}}));
    EXPECT_EQ(to_json((*all)[0]).dump(),
              R"({"id":2,"kind":"wardrive","name":"Town","started":200,"ended":null,"samples":2,"withPosition":1})");
    EXPECT_EQ(**store->survey(1), (*all)[1]);
    EXPECT_EQ(*store->survey(99), std::nullopt);

    auto samples = store->survey_samples(2);
    ASSERT_TRUE(samples) << samples.error().message();
    ASSERT_EQ(samples->size(), 2u);
    EXPECT_EQ((*samples)[0].time, 250);
    // The stored sender 4294967297 is 2^32 + 1, and its low 32 bits read back as 1. Unset columns
    // appear as null members instead of being left out.
    EXPECT_EQ(to_json((*samples)[1]).dump(),
              R"({"time":300,"fromNode":1,"snr":-7.5,"rssi":-110,"hops":2,"port":null,"seq":null,"lat":52.5,)"
              R"("lon":13.4,"alt":null,"accuracy":null,"source":"usb","distance":null})");
    EXPECT_TRUE(store->survey_samples(3)->empty());

    // Survey 3 has just been read as empty without error, so this row alone causes the failure.
    exec(*store, "INSERT INTO survey_samples(survey, time, from_node, hops) VALUES (3, 70, 1, -1)");
    EXPECT_FALSE(store->survey_samples(3)) << "a negative hop count ends the read";
}

TEST_F(SurveyRows, AnInsertedSampleReadsBackAndMarksTheHistoryChanged) {
    exec(*store, "INSERT INTO surveys(id, kind, name, started) VALUES (1, 'wardrive', 'Walk', 1)");
    ASSERT_TRUE(store->save());
    // The sender and `seq` lie above 2147483647, so a signed 32-bit step would change them. The
    // fractions are exact in binary, which lets the comparison below use plain equality.
    SurveySample full{.time = t0, .from_node = 0xfffffffe, .snr = -7.25f, .rssi = -120, .hops = 3, .port = 66,
                      .seq = 4'000'000'000u, .lat = 47.5, .lon = -8.25, .alt = 410, .accuracy = 3.5, .source = "usb",
                      .distance = 1234.5};
    SurveySample bare{.time = t0 + 1, .from_node = 7};
    ASSERT_TRUE(store->insert_survey_sample(1, full));
    ASSERT_TRUE(store->insert_survey_sample(1, bare));
    EXPECT_TRUE(store->dirty());
    EXPECT_EQ(*store->survey_samples(1), (std::vector<SurveySample>{full, bare}));
}

TEST_F(SurveyRows, ANodesPositionIsReadByItsNumberAndOnlyFromNumbers) {
    // Only node 1 has both coordinates as numbers: 473000000 / 10^7 = 47.3. The others have a text
    // latitude, no longitude and no position at all; node 5 has no row.
    exec(*store, R"(INSERT INTO nodes(num, info, first_seen, last_heard) VALUES
        (1, '{"position":{"latitudeI":473000000,"longitudeI":-85000000}}', 1, 1),
        (2, '{"position":{"latitudeI":"47","longitudeI":85000000}}', 1, 1),
        (3, '{"position":{"latitudeI":473000000}}', 1, 1),
        (4, '{"user":{"longName":"No fix"}}', 1, 1))");
    auto at = [&](std::uint32_t num) { return *store->node_position(num); };
    ASSERT_TRUE(at(1));
    EXPECT_DOUBLE_EQ(at(1)->first, 47.3);
    EXPECT_DOUBLE_EQ(at(1)->second, -8.5);
    for (std::uint32_t num : {2u, 3u, 4u, 5u}) EXPECT_EQ(at(num), std::nullopt) << num;
    auto node = store->node(4);
    ASSERT_TRUE(node && *node);
    EXPECT_EQ((*node)->info["user"]["longName"], "No fix");
    EXPECT_EQ(*store->node(5), std::nullopt);
}

TEST_F(SurveyRows, DeletingVacuumsAndSavesAlsoForAnUnknownId) {
    exec(*store, "INSERT INTO surveys(id, kind, name, started) VALUES (1, 'rangeTest', 'MARKER-SURVEY', 1)");
    exec(*store, "INSERT INTO survey_samples(survey, time, from_node) VALUES (1, 2, 3)");
    ASSERT_TRUE(store->save());
    ASSERT_TRUE(store->delete_survey(1));
    EXPECT_FALSE(store->dirty());
    // SQLite can leave a deleted row's bytes in free pages until a vacuum, so the whole image is
    // searched, not just the table.
    EXPECT_EQ(saved_image().find("MARKER-SURVEY"), std::string::npos);
    EXPECT_EQ(count(*store, "SELECT COUNT(*) FROM survey_samples"), 0);
    // An id without a row counts as success, not as an error.
    ASSERT_TRUE(store->delete_survey(42));
    EXPECT_FALSE(store->dirty()) << "saved at once";
}

struct WipeCase {
    const char* name;
    bool location;
    bool chat;
    // Chat counts the two messages but not the `reads` row that goes with them. The 1 and 4 for
    // location add up to node 2's position, two `positions` rows, a waypoint and a survey.
    WipeCounts counts;
};

struct Wipes : SurveyRows, ::testing::WithParamInterface<WipeCase> {};

TEST_P(Wipes, EraseTheirCategoryFromTheSavedFile) {
    const auto& c = GetParam();
    exec(*store, "INSERT INTO messages(conv, packet_id, from_node, to_node, channel, text, time, outgoing, status) "
                 "VALUES ('ch:0', 1, 2, 3, 0, 'MARKER-CHAT', 1, 0, 'received'), ('ch:0', 2, 2, 3, 0, 'b', 1, 0, 'x')");
    exec(*store, "INSERT INTO reads(conv, last_id) VALUES ('ch:0', 1)");
    // The place marker sits inside node 2's JSON beside its name, so a location wipe has to edit
    // the record and keep the row.
    exec(*store, "INSERT INTO nodes(num, info, first_seen, last_heard) VALUES "
                 "(2, '{\"num\":2,\"user\":{\"longName\":\"Base\"},\"position\":{\"note\":\"MARKER-PLACE\"}}', 1, 1), "
                 "(3, '{\"num\":3}', 1, 1)");
    exec(*store, "INSERT INTO positions(num, time, lat, lon) VALUES (2, 1, 1.5, 2.5), (2, 2, 1.5, 2.5)");
    exec(*store, "INSERT INTO waypoints(id, from_node, channel, data, updated) VALUES (9, 2, 0, '{}', 1)");
    exec(*store, "INSERT INTO surveys(kind, name, started) VALUES ('wardrive', 's', 1)");
    exec(*store, "INSERT INTO telemetry(num, time, data) VALUES (2, 1, '{}')");
    store->mark_dirty();

    auto counts = store->wipe(c.location, c.chat);
    ASSERT_TRUE(counts) << counts.error().message();
    EXPECT_EQ(*counts, c.counts);
    EXPECT_FALSE(store->dirty());
    const std::string image = saved_image();
    // Each comparison works both ways: the marker must be gone if its category was wiped and
    // present if not. With neither chosen, finding both markers shows that the wipe still saved.
    EXPECT_EQ(image.find("MARKER-CHAT") == std::string::npos, c.chat);
    EXPECT_EQ(image.find("MARKER-PLACE") == std::string::npos, c.location);
    EXPECT_EQ(count(*store, "SELECT COUNT(*) FROM nodes"), 2);
    EXPECT_EQ(count(*store, "SELECT COUNT(*) FROM telemetry"), 1);
    EXPECT_EQ(count(*store, "SELECT COUNT(*) FROM reads"), c.chat ? 0 : 1);
    if (c.location)
        EXPECT_EQ(count(*store, "SELECT COUNT(*) FROM nodes WHERE json_extract(info, '$.user.longName') = 'Base'"), 1);
}

INSTANTIATE_TEST_SUITE_P(Categories, Wipes,
                         ::testing::Values(WipeCase{"neither", false, false, {0, 0, 0}},
                                           WipeCase{"chat", false, true, {2, 0, 0}},
                                           WipeCase{"location", true, false, {0, 1, 4}},
                                           WipeCase{"both", true, true, {2, 1, 4}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SurveyRows, AFailedSaveAfterAWipeIsReportedAndTheNextFlushWritesTheWipedImage) {
    exec(*store, "INSERT INTO messages(conv, packet_id, from_node, to_node, channel, text, time, outgoing, status) "
                 "VALUES ('ch:0', 1, 2, 3, 0, 'MARKER-CHAT', 1, 0, 'received')");
    store->mark_dirty();
    ASSERT_TRUE(store->save());
    // The file has to go before a directory can take its name.
    std::filesystem::remove(store->path());
    std::filesystem::create_directories(store->path());  // the rename over it fails
    auto counts = store->wipe(false, true);
    ASSERT_FALSE(counts);
    // The rows are already gone from the open database, so the flag must stay set for a later save
    // to carry that to disk.
    EXPECT_TRUE(store->dirty());
    // Removes the empty directory, so the save can succeed; no second wipe is needed.
    std::filesystem::remove(store->path());
    ASSERT_TRUE(store->save());
    EXPECT_EQ(saved_image().find("MARKER-CHAT"), std::string::npos);
}

}  // namespace
}  // namespace zorvi::store
