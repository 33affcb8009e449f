/*
 * Feeds notifications to the callback built by mesh_notifications and checks where they end up: as
 * a page event, a row of the running survey, a script run or a fix for the radio's position
 * source. The fixture joins Mesh, Positions, Surveys and Engine to one FakeApp, whose event list
 * shows what the page would get. The clocks it hands them stand still, so ages follow from
 * `start_time` and `now`. Script runs finish in their own time, so tests read their lines through
 * `fired`, which waits for them.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "app/dispatch/notifications.hpp"
#include "engine_support.hpp"
#include "fake_app.hpp"
#include "support/eventually.hpp"
#include "support/fake_session.hpp"
#include "support/memory_keyring.hpp"
#include "support/store_access.hpp"
#include "runtime/runtime.hpp"
#include "support/temp_dir.hpp"

namespace zorvi::app {
namespace {

using nlohmann::json;
using testing::FakeApp;
using position::Fix;
using survey::SurveyKind;
using namespace std::chrono_literals;
using test_support::eventually;

constexpr std::int64_t start_time = 1'700'000'000'000;
constexpr std::uint32_t radio_node = 0x1234;

// Member order matters because destruction runs backwards: `dir` outlives `mesh`, whose history
// lies in it, and `now` outlives the members whose clocks read it through `this`.
struct Forwarding : ::testing::Test {
    test_support::TempDir dir;
    // No test moves this clock; an old fix is made by setting the fix's own time back from it.
    std::atomic<std::int64_t> now{start_time + 10'000'000};
    std::shared_ptr<FakeApp> app = std::make_shared<testing::FakeApp>();
    std::shared_ptr<Mesh> mesh;
    std::shared_ptr<Positions> positions;
    std::shared_ptr<Surveys> surveys;
    Radio radio{radio::RadioOptions{std::chrono::milliseconds(1)}};
    std::shared_ptr<Engine> engine;
    int spawned = 0;
    mesh::NotificationSink sink;

    Forwarding() {
        mesh::MeshStorageOptions o;
        o.keyring = std::make_shared<test_support::MemoryKeyring>();
        o.vault.kdf = vault::KdfCost::cheap();
        o.store.clock = [this] { return now.load(); };
        mesh = std::make_shared<Mesh>(dir / "history", nullptr, std::move(o));
        mesh->open_storage();
        position::PositionsOptions clock;
        clock.clock = [this] { return now.load(); };
        positions = std::make_shared<Positions>(position_notifier(app), std::nullopt, clock);
        surveys = std::make_shared<Surveys>(mesh, positions, std::nullopt, event_notifier(app, "survey"));
        script::EngineOptions engine_clock;
        // For the engine the run begins at `start_time`, so a node with firstSeen equal to it is
        // new, and one seen a millisecond earlier is not.
        engine_clock.wall_ms = [] { return start_time; };
        engine = Engine::make(mesh, radio.follow_session(), nullptr, std::move(engine_clock));
        app->state().put(mesh);
        MeshForwarding f{.app = app, .positions = positions, .spawn = [this](asio::awaitable<void> task) {
                             ++spawned;
                             // Waits for the task to finish and rethrows what it threw, so only
                             // the script runs it set off can still be going afterwards. Calling
                             // this on the one thread the scheduler has for the task would block
                             // for good.
                             asio::co_spawn(runtime::scheduler(), std::move(task), asio::use_future).get();
                         }};
        f.surveys->fill(surveys);
        f.engine->fill(engine);
        sink = mesh_notifications(f);
    }

    ~Forwarding() {
        engine->stop_all_scripts();
        radio.set_current_session(nullptr);
    }

    // The lines a handler's trigger wrote, once every run it started has written its own line too.
    std::vector<std::string> fired(const std::string& id, std::string_view body_prefix) {
        auto split = [&] {
            std::pair<std::vector<std::string>, std::size_t> out;
            for (const auto& line : engine->logs(id)) {
                if (line.text.starts_with(body_prefix)) ++out.second;
                else if (line.text.starts_with("When ")) out.first.push_back(line.text);
            }
            return out;
        };
        // Each handler used with this must log exactly one line with the prefix per run, or the
        // counts never meet. They are also equal before anything is logged, so the trigger lines
        // have to be there already when this is called.
        EXPECT_TRUE(eventually([&] { auto [triggers, bodies] = split(); return triggers.size() == bodies; }, 20s));
        return split().first;
    }

    // Opening the same node again leaves a running survey going, which `samples` depends on.
    // Opening another node's history means the survey ends instead of taking the next heard
    // packet.
    std::shared_ptr<store::Store> history(std::uint32_t node = radio_node) { return mesh->open_history(node); }

    // A survey of `kind` with id 1, running in the open history; the events so far are dropped.
    void start_survey(SurveyKind kind) {
        history();
        const auto on = positions->snapshot().sources;
        if (std::none_of(on.begin(), on.end(), [](const auto& s) { return s.on; }))
            positions->set_source_on(position::PositionSource::computer);
        auto started = surveys->start(kind, "walk", std::nullopt);
        ASSERT_TRUE(started) << started.error().message();
        // `samples` reads survey 1, so a test that starts several surveys empties both tables in
        // between to get this id again. A failed ASSERT leaves only this helper; the calling test
        // goes on.
        ASSERT_EQ(started->id, 1);
        app->events.clear();
    }
    std::vector<store::SurveySample> samples() { return *history()->survey_samples(1); }

    void fix_at(position::PositionSource source, std::int64_t age_ms, double lat) {
        positions->set_source_on(source);
        Fix fix;
        fix.time = now - age_ms;
        fix.lat = lat;
        fix.lon = 8.5;
        fix.kind = "gps";
        fix.source = source;
        positions->accept_fix(fix);
    }

    std::vector<std::string> event_names() {
        std::vector<std::string> names;
        // A payload without a type leaves the second half empty, so a position event reads
        // `position:`. `value` throws if the payload is not an object.
        for (auto& [name, payload] : app->events) names.push_back(name + ":" + payload.value("type", ""));
        return names;
    }
};

TEST_F(Forwarding, HeardNeverReachesThePageAndOtherKindsDoAsDataThenType) {
    sink("heard", {{"from", 7}, {"seq", 1}});
    start_survey(SurveyKind::wardrive);
    sink("heard", {{"from", 7}, {"seq", 1}});
    sink("status", {{"id", 3}});
    sink("waypoint", json::object());
    EXPECT_EQ(event_names(), (std::vector<std::string>{"survey:surveySample", "mesh:status", "mesh:waypoint"}));
    EXPECT_EQ(app->events[1].second.dump(), R"({"data":{"id":3},"type":"status"})");
    EXPECT_EQ(app->events[0].second.dump().substr(0, 20), R"({"data":{"sample":{")");
}

TEST_F(Forwarding, OwnMessagesAndReactionsStartNoScript) {
    radio.set_current_session(std::make_shared<test_support::FakeSession>());
    testing::listen_to(*engine, {testing::script_def("greeter", "when message\n  log > {text}")});
    // Only a JSON boolean true in `outgoing` or `emoji` keeps a message from the scripts; the page
    // gets it either way. Each case is measured as growth, since the log and `spawned` carry over
    // from the case before.
    const struct {
        json data;
        bool starts;
    } cases[] = {
        {{{"text", "hello"}}, true},
        {{{"text", "mine"}, {"outgoing", true}}, false},
        {{{"text", "👍"}, {"emoji", true}}, false},
        {{{"text", "not mine"}, {"outgoing", false}, {"emoji", false}}, true},
        {{{"text", "odd flag"}, {"emoji", "true"}}, true},  // another JSON type counts as absent
    };
    for (const auto& c : cases) {
        const auto before = fired("greeter", "> ").size();
        const int spawned_before = spawned;
        sink("message", c.data);
        EXPECT_EQ(spawned - spawned_before, c.starts ? 1 : 0) << c.data.dump();
        EXPECT_EQ(fired("greeter", "> ").size() - before, c.starts ? 1u : 0u) << c.data.dump();
        EXPECT_EQ(app->events.back().second, (json{{"type", "message"}, {"data", c.data}})) << c.data.dump();
    }
    EXPECT_EQ(engine->logs("greeter").back().text, "> odd flag");
}

TEST_F(Forwarding, NodesAppearWhenNewThisRunOrSilentForLongerThanAnHour) {
    testing::listen_to(*engine, {testing::script_def("watch", "when a new node appears\n  log + {node_id}\n"
                                            "when node HILL appears\n  log + {node_id}\n"
                                            "when node !00000009 appears\n  log + {node} {node_id} {battery}")});
    const json hill = {{"user", {{"longName", "Hilltop relay"}, {"shortName", "hill"}}}};
    auto node = [&](std::uint32_t num, std::int64_t first_seen, std::int64_t last_heard) {
        return json{{"num", num}, {"firstSeen", first_seen}, {"lastHeard", last_heard}, {"info", hill}};
    };
    const std::string any = "When a new node appears", by_name = "When \"HILL\" appears", by_number = "When !00000009 appears";
    // The steps build on each other, since silence is measured from the node's previous lastHeard.
    // From 1'000 to 3'601'000 is exactly 3'600'000 ms and fires nothing; from there to 7'201'001
    // is one more and fires. Node 5 was first seen before the run, so only the handler by name
    // answers, and HILL matches the short name `hill` whatever the case.
    const struct {
        const char* name;
        json data;
        std::vector<std::string> fired;
    } steps[] = {
        {"first seen before this run", node(5, start_time - 1, start_time + 10), {}},
        {"again within the hour", node(5, start_time - 1, start_time + 1'000), {}},
        {"exactly an hour later", node(5, start_time - 1, start_time + 3'601'000), {}},
        {"an hour and a millisecond later", node(5, start_time - 1, start_time + 7'201'001), {by_name}},
        {"new this run", node(9, start_time, start_time + 5), {any, by_name, by_number}},
        {"fractional times count as 0", json{{"num", 11}, {"firstSeen", 1.5}, {"lastHeard", 2}}, {}},
    };
    for (const auto& step : steps) {
        const auto before = fired("watch", "+ ").size();
        sink("node", step.data);
        auto lines = fired("watch", "+ ");
        EXPECT_EQ(std::vector<std::string>(lines.begin() + before, lines.end()), step.fired) << step.name;
        EXPECT_EQ(app->events.back().second.value("type", ""), "node") << step.name;
    }
    auto log = engine->logs("watch");
    std::vector<std::string> bodies;
    for (const auto& l : log)
        if (l.text.starts_with("+ ")) bodies.push_back(l.text);
    // The first body is node 5's, already waited for in its own step. Node 9's three come from
    // separate runs that may finish in any order, so only those are sorted.
    std::sort(bodies.begin() + 1, bodies.end());
    // `{battery}` stays as written because the node data holds no battery value.
    EXPECT_EQ(bodies, (std::vector<std::string>{"+ !00000005", "+ !00000009", "+ !00000009",
                                                "+ Hilltop relay !00000009 {battery}"}));
}

TEST_F(Forwarding, RangeTestsNeedASequenceNumberWardrivesDoNot) {
    // A range test has to match packets by number, so one without `seq` makes no row. A wardrive
    // does without it but leaves out a packet marked `viaMqtt`.
    const struct {
        SurveyKind kind;
        json heard;
        std::size_t rows;
    } cases[] = {
        {SurveyKind::range_test, {{"from", 7}}, 0},
        {SurveyKind::range_test, {{"from", 7}, {"seq", 4}}, 1},
        {SurveyKind::wardrive, {{"from", 7}}, 1},
        {SurveyKind::wardrive, {{"from", 7}, {"viaMqtt", true}}, 0},
    };
    for (const auto& c : cases) {
        auto store = history();
        ASSERT_TRUE(store::ConnectionAccess::of(*store).db().exec("DELETE FROM survey_samples; DELETE FROM surveys"));
        start_survey(c.kind);
        sink("heard", c.heard);
        auto rows = samples();
        ASSERT_EQ(rows.size(), c.rows) << c.heard.dump();
        if (!rows.empty()) EXPECT_EQ(rows[0].seq, c.heard.contains("seq") ? std::optional<std::uint32_t>(4) : std::nullopt);
    }
}

TEST_F(Forwarding, SampleTakesTheFreshestSourceInOrderUsbRadioComputer) {
    using S = position::PositionSource;
    // The order of sources beats age as long as the fix is fresh enough: a radio fix of 300 s is
    // taken over a computer fix of 1 s. Usb counts at 119 s but not at 120 s, radio at 300 s but
    // not at 360 s, and computer no longer at 300 s. With no fresh fix the sample is still
    // written, without source or latitude.
    const struct {
        const char* name;
        std::vector<std::tuple<S, std::int64_t, double>> fixes;  // source, age, latitude
        std::optional<std::string> source;
        std::optional<double> lat;
    } cases[] = {
        {"usb 119 s beats radio 5 s", {{S::usb, 119'000, 1.0}, {S::radio, 5'000, 2.0}}, "usb", 1.0},
        {"usb 120 s is stale", {{S::usb, 120'000, 1.0}, {S::radio, 5'000, 2.0}}, "radio", 2.0},
        {"radio 300 s still counts", {{S::radio, 300'000, 2.0}, {S::computer, 1'000, 3.0}}, "radio", 2.0},
        {"computer 300 s does not", {{S::computer, 300'000, 3.0}}, std::nullopt, std::nullopt},
        {"radio 360 s does not", {{S::radio, 360'000, 2.0}}, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        // Stopping a source drops its fix. Otherwise the third case's radio fix, 300 s old and
        // still good, would give the fourth case a position.
        for (auto s : position::position_sources) positions->stop_position_source(s);
        auto store = history();
        ASSERT_TRUE(store::ConnectionAccess::of(*store).db().exec("DELETE FROM survey_samples; DELETE FROM surveys"));
        start_survey(SurveyKind::wardrive);
        for (auto [source, age, lat] : c.fixes) fix_at(source, age, lat);
        sink("heard", {{"from", 7}, {"snr", 6.25}, {"rssi", -90}, {"hops", 2}, {"port", 1}});
        auto rows = samples();
        ASSERT_EQ(rows.size(), 1u) << c.name;
        EXPECT_EQ(rows[0].source, c.source) << c.name;
        EXPECT_EQ(rows[0].lat, c.lat) << c.name;
        EXPECT_EQ(rows[0].time, now.load()) << c.name;
        EXPECT_EQ(rows[0].snr, 6.25f) << c.name;
        EXPECT_EQ(rows[0].rssi, -90) << c.name;
    }
}

TEST_F(Forwarding, DistanceToTheHeardNodesStoredPosition) {
    start_survey(SurveyKind::wardrive);
    // Stored coordinates count in units of 1e-7 degrees, so node 7 is at 1.0, 8.5 and node 10 at
    // 0.0, 9.5, each one degree from the fix at 0.0, 8.5.
    ASSERT_TRUE(history()->upsert_node(7, {{"num", 7}, {"position", {{"latitudeI", 10'000'000}, {"longitudeI", 85'000'000}}}},
                                       true));
    // Stored at 0/0 is no position; on the equator it is one.
    ASSERT_TRUE(history()->upsert_node(9, {{"num", 9}, {"position", {{"latitudeI", 0}, {"longitudeI", 0}}}}, true));
    ASSERT_TRUE(history()->upsert_node(10, {{"num", 10}, {"position", {{"latitudeI", 0}, {"longitudeI", 95'000'000}}}},
                                       true));
    fix_at(position::PositionSource::usb, 1'000, 0.0);
    sink("heard", {{"from", 7}});
    sink("heard", {{"from", 8}});  // no stored node
    sink("heard", {{"from", 9}});
    sink("heard", {{"from", 10}});
    // A packet from a node without a usable position still makes a sample, so the rows follow the
    // four calls: nodes 7, 8, 9, 10.
    auto rows = samples();
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[2].distance, std::nullopt);
    ASSERT_TRUE(rows[3].distance);
    EXPECT_NEAR(*rows[3].distance, 111'194.9, 0.1);
    // One degree of latitude on a sphere of diameter 12,742 km.
    ASSERT_TRUE(rows[0].distance);
    EXPECT_NEAR(*rows[0].distance, 111'194.9, 0.1);
    EXPECT_EQ(rows[1].distance, std::nullopt);
    EXPECT_EQ(rows[1].source, "usb");
}

TEST_F(Forwarding, ASurveyEndsWhenTheRadioChangesUnderIt) {
    start_survey(SurveyKind::wardrive);
    auto first = history();
    auto other = mesh->open_history(0x9999);
    ASSERT_NE(other, first);
    // After this call the survey is over and the packet is in neither history, so one radio's
    // packets can't end up in a survey of another.
    sink("heard", {{"from", 7}, {"seq", 1}});
    EXPECT_FALSE(surveys->running());
    EXPECT_TRUE(other->survey_samples(1)->empty());
    EXPECT_TRUE(first->survey_samples(1)->empty());
    // Its position user goes, then its end is published.
    EXPECT_EQ(event_names(), (std::vector<std::string>{"position:", "survey:surveyStatus"}));
}

TEST_F(Forwarding, AReadableSelfPositionFeedsTheRadioSourceAndOthersGoToThePage) {
    positions->set_source_on(position::PositionSource::radio);
    sink("selfPosition", {{"latitudeI", 515'000'000}, {"longitudeI", -1'000'000}, {"precisionBits", 13},
                          {"locationSource", "LOC_MANUAL"}});
    // Index 0 is the radio source, copied because the snapshot is a temporary. The name hides the
    // fixture's Radio for the rest of the test.
    auto radio = positions->snapshot().sources[0];
    ASSERT_TRUE(radio.fix);
    EXPECT_DOUBLE_EQ(radio.fix->lat, 51.5);
    EXPECT_DOUBLE_EQ(radio.fix->lon, -0.1);
    EXPECT_EQ(radio.fix->accuracy, 2912.5);
    EXPECT_EQ(radio.fix->kind, "fixed");
    // Switching the source on publishes nothing by itself, so the one event is the new fix; the
    // selfPosition it came from is not passed on.
    EXPECT_EQ(event_names(), std::vector<std::string>{"position:"});

    // A wrong JSON type or a latitude that is no number can't become a fix, so the payload goes to
    // the page as it came.
    for (const json& unreadable : {json("nope"), json{{"latitudeI", "north"}}, json::array({1, 2})}) {
        sink("selfPosition", unreadable);
        EXPECT_EQ(app->events.back().second, (json{{"type", "selfPosition"}, {"data", unreadable}})) << unreadable.dump();
    }
}

}  // namespace
}  // namespace zorvi::app
