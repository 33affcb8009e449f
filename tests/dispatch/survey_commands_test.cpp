/*
 * Runs the survey commands against a fake app with real storage in a temporary directory and
 * checks what they answer, record and publish. The fixture puts the mesh, positions and surveys
 * services into the app's state, and the tests call commands by name and compare JSON or error
 * text. Starting a survey depends on an open history, and for wardriving on a location source too,
 * so tests set these up step by step. The ping tests hand a scripted session to the watch the
 * surveys subscribed to, then read back the packets it kept.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <unistd.h>

#include <time.h>

#include <memory>

#include "app/dispatch/dispatcher.hpp"
#include "app/dispatch/notifications.hpp"
#include "fake_app.hpp"
#include "store/store.hpp"
#include "support/command_call.hpp"
#include "support/eventually.hpp"
#include "support/fake_session.hpp"
#include "support/memory_keyring.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "survey_commands/survey_commands.hpp"

namespace zorvi::app::dispatch {
namespace {

using nlohmann::json;
using testing::call_command;
using survey::SurveyKind;

// Answers each ping as the script says (true: acknowledged), then acknowledges; keeps every text.
class PingSession : public test_support::FakeSession {
public:
    asio::awaitable<Status> send_and_await_ack(meshtastic::MeshPacket packet, std::chrono::milliseconds,
                                               bool wait) override {
        bool answer = true;
        {
            std::lock_guard lock(mutex_);
            const auto* data = packet.payload_variant.decoded();
            texts_.emplace_back(data->payload.begin(), data->payload.end());
            packets_.push_back(packet);
            (void)wait;
            // The script is used up one entry per packet; past its end the answer stays true, so a
            // survey that keeps pinging after the scripted part gets acknowledgements.
            if (next_ < script.size()) answer = script[next_++];
        }
        if (answer) co_return Status{};
        co_return fail("The radio didn't answer in time");
    }
    asio::awaitable<std::uint32_t> hop_limit() override { co_return 5; }
    std::vector<std::string> texts() const {
        std::lock_guard lock(mutex_);
        return texts_;
    }
    std::vector<meshtastic::MeshPacket> packets() const {
        std::lock_guard lock(mutex_);
        return packets_;
    }
    // Not covered by the mutex, so fill it before the session is stored in the watch and pings can
    // start.
    std::vector<bool> script;

private:
    mutable std::mutex mutex_;
    std::size_t next_ = 0;
    std::vector<std::string> texts_;
    std::vector<meshtastic::MeshPacket> packets_;
};

// Members are built in the order written: app comes before the positions whose notifier uses it,
// and sessions before the constructor body subscribes the surveys to it.
struct SurveyCommands : ::testing::Test {
    test_support::TempDir dir;
    std::shared_ptr<testing::FakeApp> app = std::make_shared<testing::FakeApp>();
    std::shared_ptr<Mesh> mesh;
    std::shared_ptr<Positions> positions = std::make_shared<Positions>(position_notifier(app));
    radio::Radio::SessionWatch sessions;
    std::shared_ptr<Surveys> surveys;
    std::chrono::system_clock::time_point wall = std::chrono::sys_days{std::chrono::May / 3 / 2025} +
                                                 std::chrono::hours(12) + std::chrono::minutes(5);
    std::shared_ptr<int> options_token = std::make_shared<int>(0);

    SurveyCommands() {
        mesh::MeshStorageOptions o;
        o.keyring = std::make_shared<test_support::MemoryKeyring>();
        o.vault.kdf = vault::KdfCost::cheap();
        mesh = std::make_shared<Mesh>(dir / "history", nullptr, std::move(o));
        mesh->open_storage();
        survey::SurveysOptions options;
        // Shrinks the survey's second to 2 ms, so an interval of 15 seconds passes in about 30 ms.
        options.second = std::chrono::milliseconds(2);
        options.ping_answer_limit = std::chrono::milliseconds(100);
        // Every copy of the options holds the token: the service's own, and the running pings'.
        options.wall_clock = [this, token = options_token] { return wall; };
        surveys = std::make_shared<Surveys>(mesh, positions, sessions.subscribe(), event_notifier(app, "survey"),
                                            options);
        app->state().put(mesh);
        app->state().put(positions);
        app->state().put(surveys);
    }
    ~SurveyCommands() override {
        surveys->end_survey();
        for (auto s : position::position_sources) positions->stop_position_source(s);
    }

    // Folds success and failure into one string, so a comparison with the expected JSON also shows
    // the text of an unexpected error.
    std::string answer(const std::string& name, json payload = json::object()) {
        auto r = call_command(*app, name, std::move(payload));
        return r ? r->dump() : "error: " + r.error().message();
    }
    std::vector<json> statuses() {
        std::vector<json> out;
        for (auto& [name, payload] : app->events)
            if (name == "survey" && payload["type"] == "surveyStatus") out.push_back(payload["data"]);
        return out;
    }
};

TEST_F(SurveyCommands, StartRefusesInOrder) {
    // Each of these also breaks a later rule (no location source, or an interval of 0), which
    // shows that the missing history is reported first.
    const struct {
        json args;
        const char* error;
    } cases[] = {
        {{{"kind", "wardrive"}, {"name", ""}, {"pingSecs", 10}},
         "Connect a radio first (and unlock Zorvi, in Hardened mode)"},
        {{{"kind", "rangeTest"}, {"name", ""}, {"pingSecs", 0}},
         "Connect a radio first (and unlock Zorvi, in Hardened mode)"},
    };
    for (const auto& c : cases) EXPECT_EQ(answer("survey_start", c.args), std::string("error: ") + c.error);
    mesh->open_history(0x1234);
    // The interval of 10 is too short as well, but the missing location source is reported before
    // it.
    EXPECT_EQ(answer("survey_start", {{"kind", "wardrive"}, {"name", ""}, {"pingSecs", 10}}),
              "error: Turn on a location source first: wardriving records where you heard each radio");
    EXPECT_EQ(answer("survey_start", {{"kind", "rangeTest"}, {"name", ""}, {"pingSecs", 0}}),
              "error: Send at most one range test packet every 15 seconds");
    positions->set_source_on(position::PositionSource::computer);
    // 14 is one below the limit, and it is checked for a wardrive too, although that kind sends no
    // pings.
    EXPECT_EQ(answer("survey_start", {{"kind", "wardrive"}, {"name", ""}, {"pingSecs", 14}}),
              "error: Send at most one range test packet every 15 seconds");
    // rfind at position 0 tests for a prefix, so the rest of the message is left open.
    EXPECT_EQ(answer("survey_start", {{"kind", "drive"}, {"name", ""}}).rfind("error: invalid args `kind`", 0), 0u);
    // A refused start leaves neither a status event nor a stored survey.
    EXPECT_TRUE(statuses().empty());
    EXPECT_TRUE(mesh->history()->list_surveys()->empty());
}

TEST_F(SurveyCommands, StartNamesEndsTheFirstAndWardrivesNeverPing) {
    test_support::ScopedEnv env;
    env.set("TZ", "UTC+2");  // two hours behind UTC: 12:05 UTC is 10:05 there
    ::tzset();
    mesh->open_history(0x1234);
    auto session = std::make_shared<PingSession>();
    sessions.store(session);
    positions->set_source_on(position::PositionSource::usb);

    // The name is trimmed, including the no-break space at its end, and the interval of 60 is
    // accepted but then dropped: the status shows null.
    auto first = call_command(*app, "survey_start", {{"kind", "wardrive"}, {"name", "  Hill walk \u00a0"}, {"pingSecs", 60}});
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ((*first)["name"], "Hill walk");
    EXPECT_EQ((*first)["ended"], nullptr);
    EXPECT_EQ(json::parse(answer("survey_status"))["pingSecs"], nullptr);
    EXPECT_EQ(positions->snapshot().recording, std::vector<std::string>{"Wardriving"});

    // A name of blanks gives a default built from the kind and the local time, hence 10:05 and not
    // 12:05. With no interval given, this range test sends no pings, and starting it ends the
    // wardrive first.
    auto second = call_command(*app, "survey_start", {{"kind", "rangeTest"}, {"name", " "}});
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ((*second)["name"], "Range test 2025-05-03 10:05");
    EXPECT_EQ((*second)["kind"], "rangeTest");
    EXPECT_TRUE((*mesh->history()->survey((*first)["id"]))->ended);
    EXPECT_EQ(positions->snapshot().recording, std::vector<std::string>{"Range test"});
    const auto seen = statuses();
    ASSERT_EQ(seen.size(), 3u);  // started, ended, started
    EXPECT_EQ(seen[1]["active"], nullptr);
    EXPECT_EQ(seen[2]["active"]["id"], (*second)["id"]);
    EXPECT_TRUE(session->texts().empty()) << "neither survey pings";

    // Stopping is repeatable: both calls answer with the idle status, but just the first adds an
    // event, from three to four.
    EXPECT_EQ(answer("survey_stop"), R"({"active":null,"pingSecs":null,"pingsSent":0})");
    EXPECT_EQ(statuses().size(), 4u);
    EXPECT_EQ(answer("survey_stop"), R"({"active":null,"pingSecs":null,"pingsSent":0})");
    EXPECT_EQ(statuses().size(), 4u) << "stopping nothing publishes nothing";
    EXPECT_TRUE(positions->snapshot().recording.empty());
    ::tzset();
}

TEST_F(SurveyCommands, PingsCountOnlyAnswersAndRepeatAnUnansweredNumber) {
    mesh->open_history(0x1234);
    auto session = std::make_shared<PingSession>();
    session->script = {true, false, true};
    // Taken while no ping task exists, as the count to come back to once the task has dropped its
    // copy of the options.
    const auto holders_without_pings = options_token.use_count();
    auto started = call_command(*app, "survey_start", {{"kind", "rangeTest"}, {"name", "link"}, {"pingSecs", 15}});
    ASSERT_TRUE(started) << started.error().message();
    // Without a radio nothing goes out; the first ping once one is there is seq 1.
    EXPECT_EQ(json::parse(answer("survey_status"))["pingSecs"], 15);
    sessions.store(session);
    // Answers run true, false, true: seq 1 raises the count to 1, seq 2 fails and leaves it, and
    // seq 2 again raises it to 2. A count of 2 therefore means at least three packets.
    ASSERT_TRUE(test_support::eventually([&] { return surveys->pings_sent() >= 2; }));
    surveys->end_survey();
    const auto texts = session->texts();
    ASSERT_GE(texts.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(texts.begin(), texts.begin() + 3),
              (std::vector<std::string>{"seq 1", "seq 2", "seq 2"}));
    for (const auto& p : session->packets()) {
        // The all-ones address is the broadcast to every node. Ids are odd and below 0x80000000,
        // so both the lowest and the highest bit are fixed, and both hop fields take the 5 that
        // the session reports.
        EXPECT_EQ(p.to, 0xFFFF'FFFFu);
        EXPECT_EQ(p.id % 2, 1u);
        EXPECT_LT(p.id, 0x8000'0000u);
        EXPECT_EQ(p.hop_limit, 5u);
        EXPECT_EQ(p.hop_start, 5u);
        EXPECT_FALSE(p.want_ack);
        EXPECT_EQ(p.payload_variant.decoded()->portnum, meshtastic::PortNum::RANGE_TEST_APP);
    }
    const auto after_end = session->texts().size();
    auto status = json::parse(answer("survey_status"));
    EXPECT_EQ(status["active"], nullptr);
    EXPECT_GE(status["pingsSent"].get<int>(), 2);
    // A stopped survey sends nothing more, at most the ping it was already sending: once the pings'
    // task has let go of its options it can send none.
    ASSERT_TRUE(test_support::eventually([&] { return options_token.use_count() == holders_without_pings; }));
    EXPECT_LE(session->texts().size(), after_end + 1);
}

TEST_F(SurveyCommands, PanicWipeEndsTheSurveyAndSwitchesEverySourceOff) {
    auto history = mesh->open_history(0x1234);
    positions->set_source_on(position::PositionSource::computer);
    ASSERT_TRUE(surveys->start(SurveyKind::wardrive, "walk", std::nullopt));
    auto stopped = call_command(*app, "position_stop_all");
    ASSERT_TRUE(stopped) << stopped.error().message();
    EXPECT_FALSE(surveys->running());
    EXPECT_TRUE(positions->snapshot().recording.empty());
    for (const auto& s : positions->snapshot().sources) EXPECT_FALSE(s.on);
}

TEST_F(SurveyCommands, ReadsNeedAnOpenHistory) {
    // All three get the same arguments; surveys_list is refused for the missing history, not for
    // the id or format it is handed.
    for (const char* name : {"surveys_list", "survey_samples", "survey_export"})
        EXPECT_EQ(answer(name, {{"id", 1}, {"format", "csv"}}), "error: Connect a radio to see its surveys") << name;
    mesh->open_history(0x1234);
    EXPECT_EQ(answer("survey_export", {{"id", 1}, {"format", "csv"}}), "error: No such survey");
    EXPECT_EQ(answer("survey_samples", {{"id", 1}}), "[]");
    ASSERT_TRUE(mesh->history()->start_survey("wardrive", "walk"));
    // Format names are matched by case: csv got as far as the survey lookup above, CSV is refused.
    EXPECT_EQ(answer("survey_export", {{"id", 1}, {"format", "CSV"}}), "error: Unknown format");
    EXPECT_EQ(json::parse(answer("surveys_list")).size(), 1u);
}

}  // namespace
}  // namespace zorvi::app::dispatch
