// The engine's timer loop and message events on fake wall and monotonic clocks, in Berlin time.
#include <time.h>

#include <functional>

#include "engine_rig.hpp"
#include "runtime/runtime.hpp"
#include "script/engine/triggers.hpp"
#include "support/fake_session.hpp"
#include "support/scoped_env.hpp"

using namespace zorvi;
using namespace zorvi::script;
using namespace zorvi::script::testing;

namespace {

// Unix milliseconds of a Berlin wall-clock time.
std::int64_t berlin(int y, int mo, int d, int h, int mi, int s = 0) {
    // mktime reads its argument in the zone of the process, so the result is right only while a
    // Berlin is in place.
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    // Lets the C library decide whether summer time applies on that date.
    tm.tm_isdst = -1;
    return std::int64_t(::mktime(&tm)) * 1000;
}

// Puts the process into Berlin time. It comes first in a test because both berlin() and the
// engine's local times depend on it.
struct Berlin {
    test_support::ScopedEnv env;
    Berlin() {
        env.set("TZ", "Europe/Berlin");
        ::tzset();
    }
    ~Berlin() { ::tzset(); }
};

// The loop on a monotonic clock that moves only when told; the wall clock is `wall` plus the
// monotonic time, so a test can also set the wall clock (a sleep, a clock change).
// Declare a Berlin before the times it is to compute.
struct LoopRig {
    FakeClock fake;
    radio::Radio radio{radio::RadioOptions{std::chrono::milliseconds(1)}};
    // An offset and not the time itself: what the engine reads is this plus the monotonic time. It
    // is atomic because the engine reads it on the scheduler while the test changes it.
    std::atomic<std::int64_t> wall;
    std::shared_ptr<Engine> engine;
    std::atomic<bool> ended{false};

    // Starts the loop and returns once it is asleep before its first tick, so a test begins from a
    // known point.
    explicit LoopRig(std::int64_t start, std::shared_ptr<mesh::Mesh> mesh = nullptr) : wall(start) {
        EngineOptions o;
        o.clock = fake.clock();
        o.wall_ms = [this] { return wall.load() + monotonic_ms(); };
        engine = Engine::make(std::move(mesh), radio.follow_session(), nullptr, std::move(o));
        // Set however the loop ends, by returning or by throwing; the destructor waits for it.
        asio::co_spawn(runtime::scheduler(), run_engine_loop(engine), [this](std::exception_ptr) { ended = true; });
        settle();
    }
    // Ends things in the order the loop needs: no runs, no session, then the last reference to the
    // engine.
    ~LoopRig() {
        engine->stop_all_scripts();
        radio.set_current_session(nullptr);
        // While a finishing run still holds the engine, the reset below would not destroy it and
        // the loop would carry on.
        EXPECT_TRUE(eventually([&] { return engine.use_count() == 1; }, 10s));
        engine.reset();
        // The loop ends at its next tick, the engine being gone.
        fake.advance(5s);
        // The loop sleeps on this rig's clock and its completion handler writes to this rig, so it
        // has to be over before the members go.
        EXPECT_TRUE(eventually([&] { return ended.load(); }, 10s));
    }
    std::int64_t monotonic_ms() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(fake.now().time_since_epoch()).count();
    }
    std::int64_t now() const { return wall.load() + monotonic_ms(); }
    // A failed ASSERT returns from this function only; the test goes on with the failure recorded.
    void settle() { ASSERT_TRUE(eventually([&] { return fake.one_asleep(); }, 10s)); }
    // Returns when the loop is asleep again, so the tick has been worked through. The handlers it
    // started may still be running.
    void advance(std::chrono::seconds d) {
        fake.advance(d);
        settle();
    }
    // The next tick reads this wall-clock time.
    void tick_at(std::int64_t unix_ms) {
        // Takes off the five seconds of the following advance, so the clock shows unix_ms just
        // when the loop wakes. For 9:00:00 the offset is set to give 8:59:55 now.
        wall = unix_ms - monotonic_ms() - 5000;
        advance(5s);
    }
    // Replaces the script of that id and starts only its handlers. Calling it again with the same
    // id is a restart.
    void start(const std::string& id, const std::string& source) {
        auto list = engine->copy_script_list();
        std::erase_if(list, [&](const ScriptDef& s) { return s.id == id; });
        ScriptDef def;
        def.id = id;
        def.source = source;
        list.push_back(std::move(def));
        engine->put_scripts(list);
        ASSERT_TRUE(engine->start_script(id, false));
    }
    // The times of the handler lines of a script (those whose text starts with "> ").
    std::vector<std::int64_t> fired(const std::string& id) {
        // Counts trigger lines first and handler lines second. A firing writes one of each, so
        // equal counts mean that no handler is still on its way. This holds only while each
        // handler logs exactly one "> " line.
        auto count = [&] {
            std::pair<std::size_t, std::size_t> out;
            for (const auto& l : engine->logs(id)) {
                if (l.text.starts_with("> ")) ++out.second;
                else if (l.level == "info" && l.text != "Stopped" && !l.text.starts_with("Listening")) ++out.first;
            }
            return out;
        };
        EXPECT_TRUE(eventually([&] { auto [t, b] = count(); return t == b; }, 10s));
        std::vector<std::int64_t> out;
        for (const auto& l : engine->logs(id))
            if (l.text.starts_with("> ")) out.push_back(l.time);
        return out;
    }
    std::vector<std::string> bodies(const std::string& id) {
        // Called only for its wait.
        fired(id);
        std::vector<std::string> out;
        for (const auto& l : engine->logs(id))
            if (l.text.starts_with("> ")) out.push_back(l.text.substr(2));
        return out;
    }
};

TEST(EngineLoop, EveryFiresOneIntervalAfterTheStartAtTheNextTick) {
    Berlin zone;
    LoopRig rig(berlin(2025, 3, 3, 10, 0, 0));
    // The script starts at 10:00:02 while the ticks fall on multiples of five seconds. The first
    // firing is due at 10:01:02 and happens at the tick of 10:01:05; from then on the minute
    // counts from the firing, giving 10:02:05 and 10:03:05.
    rig.advance(2s);
    rig.start("s", "every 1m\n  log > tick");
    rig.advance(3s);
    // 36 ticks of five seconds, from 10:00:05 to 10:03:05.
    for (int i = 0; i < 3 * 12; ++i) rig.advance(5s);
    EXPECT_EQ(rig.fired("s"), (std::vector<std::int64_t>{berlin(2025, 3, 3, 10, 1, 5), berlin(2025, 3, 3, 10, 2, 5),
                                                         berlin(2025, 3, 3, 10, 3, 5)}));
    // Ticks that fell due meanwhile are caught up one after another; the interval counts from the
    // firing, so the late ticks fire once.
    rig.advance(125s);
    EXPECT_EQ(rig.fired("s").size(), 4u);
    EXPECT_EQ(rig.fired("s").back(), berlin(2025, 3, 3, 10, 5, 10));
}

TEST(EngineLoop, DailyFiresOnceInItsMinuteAndAgainAfterARestart) {
    Berlin zone;
    // Ten seconds early, so that the second tick falls on 8:00:00. The ticks after it are in the
    // same minute and must not fire again.
    LoopRig rig(berlin(2025, 3, 3, 7, 59, 50));
    rig.start("s", "at 8:00\n  log > morning");
    for (int i = 0; i < 7; ++i) rig.advance(5s);  // to 08:00:25
    EXPECT_EQ(rig.fired("s"), std::vector<std::int64_t>{berlin(2025, 3, 3, 8, 0, 0)});
    rig.advance(3s);
    // A restart forgets that the script has already fired today. The next tick, at 8:00:30, is
    // still within the minute and fires a second time, while the log keeps the line from before.
    rig.start("s", "at 8:00\n  log > morning");  // 08:00:28
    rig.advance(2s);
    for (int i = 0; i < 8; ++i) rig.advance(5s);  // to 08:01:10
    EXPECT_EQ(rig.fired("s"), (std::vector<std::int64_t>{berlin(2025, 3, 3, 8, 0, 0), berlin(2025, 3, 3, 8, 0, 30)}));

    // The next morning the computer sleeps through 08:00: the ticks it wakes to are past it.
    rig.wall = berlin(2025, 3, 4, 7, 59, 58) - rig.monotonic_ms();
    // Wakes at 8:01:03. A daily time that was missed is not made up for later.
    rig.advance(65s);
    EXPECT_EQ(rig.fired("s").size(), 2u);
    // The last second of the minute still counts.
    rig.tick_at(berlin(2025, 3, 5, 8, 0, 59));
    EXPECT_EQ(rig.fired("s").size(), 3u);
}

// Weekday and time are both taken from local time, which matters just after midnight and after the
// change to summer time.
TEST(EngineLoop, WeeklyFollowsTheLocalWeekdayAndOffset) {
    Berlin zone;
    LoopRig rig(berlin(2025, 3, 1, 12, 0));
    rig.start("s", "every monday at 0:30\n  log > night\nevery monday at 9:00\n  log > morning");
    // Each row sets the wall clock for one tick and lists only the lines that this tick adds. The
    // last row is a Monday at 9:01, one minute late, and fires nothing.
    const struct {
        std::int64_t at;
        std::vector<std::string> fired;
    } rows[] = {
        {berlin(2025, 3, 2, 0, 30), {}},                 // a Sunday
        {berlin(2025, 3, 3, 0, 30), {"night"}},          // Monday in Berlin, still Sunday in UTC
        {berlin(2025, 3, 3, 0, 30, 40), {}},             // once a day
        {berlin(2025, 3, 3, 9, 0, 5), {"morning"}},
        {berlin(2025, 3, 4, 9, 0), {}},                  // a Tuesday
        {berlin(2025, 3, 31, 8, 0), {}},                 // summer time since Sunday: 9:00 is now 7:00 UTC
        {berlin(2025, 3, 31, 9, 0), {"morning"}},
        {berlin(2025, 4, 7, 9, 1), {}},
    };
    // How many lines earlier rows have produced, as the log keeps growing over the whole test.
    std::size_t seen = 0;
    for (const auto& row : rows) {
        rig.tick_at(row.at);
        auto all = rig.bodies("s");
        EXPECT_EQ(std::vector<std::string>(all.begin() + std::ptrdiff_t(seen), all.end()), row.fired) << row.at;
        seen = all.size();
    }
    // Checks what the rows rely on: Monday 0:30 in Berlin is 23:30 UTC on Sunday, and 9:00 on 31
    // March is 7:00 UTC.
    EXPECT_EQ(berlin(2025, 3, 3, 0, 30) % 86'400'000, 23 * 3'600'000 + 30 * 60'000);
    EXPECT_EQ(berlin(2025, 3, 31, 9, 0) % 86'400'000, 7 * 3'600'000);
}

// The loop compares the connection at one tick with that at the tick before, so a change which is
// undone in between goes unnoticed.
TEST(EngineLoop, ConnectionTriggersFireOncePerChangeBetweenTicks) {
    Berlin zone;
    LoopRig rig(berlin(2025, 3, 3, 10, 0));
    rig.start("s", "when connected\n  log > up\nwhen disconnected\n  log > down");
    auto session = std::make_shared<test_support::FakeSession>();
    // Each change is made while the loop sleeps, and one tick follows it.
    const struct {
        const char* step;
        std::function<void()> change;
        std::vector<std::string> fired;
    } steps[] = {
        {"nothing yet", [] {}, {}},
        {"connects", [&] { rig.radio.set_current_session(session); }, {"up"}},
        {"stays", [] {}, {}},
        {"drops and returns between ticks",
         [&] {
             rig.radio.set_current_session(nullptr);
             rig.radio.set_current_session(session);
         },
         {}},
        {"drops", [&] { rig.radio.set_current_session(nullptr); }, {"down"}},
        {"stays away", [] {}, {}},
        {"returns", [&] { rig.radio.set_current_session(session); }, {"up"}},
        {"a script started while connected", [&] { rig.start("late", "when connected\n  log > late"); }, {}},
    };
    std::size_t seen = 0;
    for (const auto& step : steps) {
        step.change();
        rig.advance(5s);
        auto all = rig.bodies("s");
        EXPECT_EQ(std::vector<std::string>(all.begin() + std::ptrdiff_t(seen), all.end()), step.fired) << step.step;
        seen = all.size();
    }
    // A script started during a connection does not get the connect event for it; it would have to
    // wait for the next one.
    EXPECT_TRUE(rig.bodies("late").empty());
}

// last_heard is in seconds, as the radio reports it. Without a battery level the node has no
// device metrics at all.
meshtastic::NodeInfo radio_node(std::uint32_t num, std::string name, std::uint32_t last_heard_s,
                                std::optional<std::uint32_t> battery) {
    meshtastic::NodeInfo node;
    node.num = num;
    node.user.emplace().long_name = std::move(name);
    node.last_heard = last_heard_s;
    if (battery) node.device_metrics.emplace().battery_level = battery;
    return node;
}

TEST(EngineLoop, BatteryFiresBelowAndReArmsFivePointsAbove) {
    Berlin zone;
    LoopRig rig(berlin(2025, 3, 3, 10, 0));
    auto session = std::make_shared<test_support::FakeSession>();
    rig.radio.set_current_session(session);
    rig.advance(5s);
    rig.start("s", "when battery of Base below 30\n  log > low {battery}");
    // Exactly 30 is not below 30. 29 fires and disarms the trigger, so 25 stays quiet, and so do
    // 33 and 34. Only 35, five points above the limit, arms it again for the second 29.
    const struct {
        std::uint32_t level;
        std::size_t fired;
    } steps[] = {{30, 0}, {35, 0}, {29, 1}, {25, 1}, {33, 1}, {34, 1}, {35, 1}, {29, 2}};
    for (auto [level, fired] : steps) {
        // Replaces the node between ticks, so the next one sees the new level.
        session->state.nodes[7] = radio_node(7, "Base", 1'700'000'000, level);
        rig.advance(5s);
        EXPECT_EQ(rig.bodies("s").size(), fired) << level;
    }
    // {battery} holds the level at the time of the firing.
    EXPECT_EQ(rig.bodies("s"), (std::vector<std::string>{"low 29", "low 29"}));
    // A node without a level is left alone.
    session->state.nodes[7] = radio_node(7, "Base", 1'700'000'000, std::nullopt);
    rig.advance(5s);
    EXPECT_EQ(rig.bodies("s").size(), 2u);
}

TEST(EngineLoop, SilentFiresOncePerSilenceAndNodeTriggersNeedASession) {
    Berlin zone;
    const std::int64_t start = berlin(2025, 3, 3, 10, 0);
    LoopRig rig(start);
    auto session = std::make_shared<test_support::FakeSession>();
    auto heard = [&](std::int64_t unix_ms) {
        session->state.nodes[7] = radio_node(7, "Base", std::uint32_t(unix_ms / 1000), 80);
    };
    // The next tick comes five seconds after the start, which makes the silence exactly two hours
    // there. That does not fire yet; it has to be longer.
    heard(start - 2 * 3'600'000 + 5'000);  // exactly 2 h silent at the next tick
    rig.radio.set_current_session(session);
    // Ghost is not in the radio's list. A node the radio does not know is not taken for a silent
    // one, so its handler adds nothing to the counts.
    rig.start("s", "when node Base silent for 2h\n  log > gone {node}\nwhen node Ghost silent for 1m\n  log > ghost");
    // The counts are totals. One silence fires once however many ticks it lasts, and hearing the
    // node makes the next silence count anew.
    const struct {
        const char* step;
        std::function<void()> change;
        std::size_t fired;
    } steps[] = {
        {"exactly two hours", [] {}, 0},
        {"longer", [] {}, 1},
        {"still silent", [] {}, 1},
        {"heard again", [&] { heard(rig.now()); }, 1},
        {"silent for two hours again", [&] { rig.wall = rig.wall + 2 * 3'600'000; }, 2},
        {"heard, then the radio goes", [&] {
             heard(rig.now());
             // Three hours pass with no session to ask, so nothing fires. The silence is reported
             // at the first tick after the session is back.
             rig.radio.set_current_session(nullptr);
             rig.wall = rig.wall + 3 * 3'600'000;
         }, 2},
        {"the radio is back", [&] { rig.radio.set_current_session(session); }, 3},
    };
    for (const auto& step : steps) {
        step.change();
        rig.advance(5s);
        EXPECT_EQ(rig.bodies("s").size(), step.fired) << step.step;
    }
    EXPECT_EQ(rig.bodies("s").front(), "gone Base");
}

// The level of 10 is below the limit from the start, but it fires only at the first tick that has
// a session to read it from.
TEST(EngineLoop, BatteryIsNotCheckedWithoutASession) {
    Berlin zone;
    LoopRig rig(berlin(2025, 3, 3, 10, 0));
    auto session = std::make_shared<test_support::FakeSession>();
    session->state.nodes[7] = radio_node(7, "Base", 1'700'000'000, 10);
    rig.start("s", "when battery of Base below 30\n  log > low");
    rig.advance(5s);
    EXPECT_TRUE(rig.bodies("s").empty());
    rig.radio.set_current_session(session);
    rig.advance(5s);
    EXPECT_EQ(rig.bodies("s"), std::vector<std::string>{"low"});
}

// One message against every kind of message handler, on a radio whose state the row sets.
struct MessageRow {
    const char* name;
    nlohmann::json message;
    std::vector<std::string> fired;  // handler bodies, in order
    // The name of channel 0. Left empty, the channel goes by the name of its modem preset,
    // LongFast here.
    std::string primary_name = {};
    std::function<void(radio::RadioState&)> nodes = {};  // changes to the radio's node list
};

// One script with a handler for each way to match a message. Each handler logs a line of its own,
// so the lines tell which ones fired; the first also prints the variables of the event.
const char* message_handlers =
    "when message\n  log > any {channel}|{channel_index}|{node}|{sender_short}|{sender_num}|{battery}\n"
    "when direct message\n  log > direct\n"
    "when message on 0\n  log > on0\n"
    "when direct message on 0\n  log > direct-on0\n"
    "when message on LongFast\n  log > LongFast\n"
    "when message on longfast\n  log > longfast\n"
    "when message on Home\n  log > Home\n"
    "when message from Base\n  log > from-Base\n"
    "when message from !a3f2c19e\n  log > from-id\n"
    "when message contains HELLO\n  log > hello\n";

// Builds a radio, sends it one message and returns the lines of the handlers that fired, sorted.
std::vector<std::string> dispatch(const MessageRow& row, bool connected = true) {
    EngineRig rig;
    auto session = std::make_shared<test_support::FakeSession>();
    auto& state = session->state;
    for (int i = 0; i < 4; ++i) {
        meshtastic::Channel channel;
        channel.index = i;
        channel.role = i == 0 ? 1 : i == 1 ? 2 : 0;
        channel.settings = meshtastic::ChannelSettings{};
        // Only channels 0 and 1 can have a name; 2 and 3 are left without one, to show the name
        // that takes its place.
        if (i == 0) channel.settings->name = row.primary_name;
        if (i == 1) channel.settings->name = "Ops";
        state.channels.push_back(channel);
    }
    meshtastic::Config lora;
    lora.payload_variant.set_lora().modem_preset = 0;
    state.config.push_back(lora);
    // 101 is shown as "powered". The three nodes go by Base through a long name, a long name in
    // other case and a short name.
    state.nodes[0x10] = radio_node(0x10, "Base", 1, 101);
    state.nodes[0x10].user->short_name = "BS";
    state.nodes[0x11] = radio_node(0x11, "base", 1, std::nullopt);
    state.nodes[0x12] = radio_node(0x12, "Relay", 1, std::nullopt);
    state.nodes[0x12].user->short_name = "BASE";
    // Three nodes go by Base; the favourite is the one the script means.
    state.nodes[0x10].is_favorite = true;
    // Runs last, so that a row can override the nodes and flags set above.
    if (row.nodes) row.nodes(state);
    if (connected) rig.radio.set_current_session(session);
    rig.add("s", message_handlers);
    EXPECT_TRUE(rig.engine->start_script("s", false));
    // Waits until the event has been handed to the handlers. Their runs are separate and may still
    // be going, which is why the log is polled afterwards.
    asio::co_spawn(runtime::scheduler(), dispatch_mesh_event(rig.engine, rig.engine->running_scripts(), row.message),
                   asio::use_future)
        .get();
    auto log = [&] {
        std::vector<std::string> out;
        std::size_t triggers = 0;
        for (const auto& l : rig.engine->logs("s")) {
            if (l.text.starts_with("> ")) out.push_back(l.text.substr(2));
            else if (l.text.starts_with("When ")) ++triggers;
        }
        return std::pair{out, triggers};
    };
    // Each firing logs a "When" line and then its body, so equal counts mean that the runs are
    // done. If nothing fires, both are 0 at once.
    EXPECT_TRUE(eventually([&] { auto [bodies, triggers] = log(); return bodies.size() == triggers; }, 10s));
    auto bodies = log().first;
    // Runs end in any order.
    std::sort(bodies.begin(), bodies.end());
    rig.radio.set_current_session(nullptr);
    return bodies;
}

TEST(MessageEvents, HandlersMatchByDirectnessChannelSenderAndText) {
    using nlohmann::json;
    // The broadcast address. A message sent to it belongs to a channel, one to another node is
    // direct.
    constexpr std::uint32_t all = 4294967295u;
    auto msg = [](json from, json to, json channel, json text) {
        json m = {{"fromNode", from}, {"channel", channel}, {"text", text}};
        // A null recipient leaves the member out instead of sending a null.
        if (!to.is_null()) m["toNode"] = to;
        return m;
    };
    // Expected lines are in byte order, capitals first, to agree with the sorted result. A direct
    // message belongs to no channel: the one on channel 0 fires neither on0 nor direct-on0.
    // Channel names match in either case, so LongFast and longfast fire together. An unknown
    // battery leaves {battery} unfilled. Sender 0x11 is named "base", yet from-Base means the
    // favourite, 0x10.
    const MessageRow rows[] = {
        {"channel 0 from Base", msg(0x10, all, 0, "hi"),
         {"LongFast", "any LongFast|0|Base|BS|16|powered", "from-Base", "longfast", "on0"}},
        {"direct from Base", msg(0x10, 0x0a1b2c3d, 0, "hi"), {"any LongFast|0|Base|BS|16|powered", "direct", "from-Base"}},
        {"no toNode counts as direct", msg(0x12, nullptr, 0, "x"), {"any LongFast|0|Relay|BASE|18|{battery}", "direct"}},
        {"an unknown sender on an unnamed channel 3", msg(0xa3f2c19e, all, 3, "well, hello there"),
         {"any Channel 3|3|!a3f2c19e||2750595486|{battery}", "from-id", "hello"}},
        {"another node calling itself base", msg(0x11, all, 1, "x"), {"any Ops|1|base||17|{battery}"}},
        {"a primary with a name", msg(0x12, all, 0, "x"), {"Home", "any home|0|Relay|BASE|18|{battery}", "on0"}, "home"},
        {"no text member", json{{"fromNode", 0x99}, {"toNode", all}, {"channel", 2}},
         {"any Channel 2|2|!00000099||153|{battery}"}},
        {"members of the wrong type count as 0", msg(-4, all, "1", 5), {"LongFast", "any LongFast|0|!00000000||0|{battery}", "longfast", "on0"}},
    };
    for (const auto& row : rows) EXPECT_EQ(dispatch(row), row.fired) << row.name;
    // Without a session not even the handler for any message fires.
    EXPECT_TRUE(dispatch(rows[0], false).empty());
}

// A sender can give itself any name, so "message from Base" goes by the node that the radio's list
// has for the name.
TEST(MessageEvents, ANamedSenderIsTheNodeTheNameStandsForNotWhoeverClaimsIt) {
    using nlohmann::json;
    auto from = [](std::uint32_t node) { return json{{"fromNode", node}, {"toNode", 4294967295u}, {"channel", 1}, {"text", "x"}}; };
    // Takes the name Base and the favourite flag away from the nodes that dispatch sets up, and
    // only then adds the row's own, so the result depends on those alone.
    auto only_names = [](std::function<void(radio::RadioState&)> more) {
        return [more](radio::RadioState& state) {
            for (auto& [num, node] : state.nodes) node.is_favorite = false, node.user->long_name = "N" + std::to_string(num),
                                                  node.user->short_name = "";
            if (more) more(state);
        };
    };
    auto base = [](std::uint32_t num, bool favourite, bool verified) {
        return [=](radio::RadioState& state) {
            auto& node = state.nodes[num] = radio_node(num, "Base", 1, std::nullopt);
            node.is_favorite = favourite;
            node.is_key_manually_verified = verified;
        };
    };
    auto both = [](auto a, auto b) {
        return [=](radio::RadioState& state) { a(state), b(state); };
    };
    auto fired = [&](std::uint32_t sender, std::function<void(radio::RadioState&)> nodes) {
        // The row's expected lines stay empty because only the presence of from-Base is looked at.
        const MessageRow row{"", from(sender), {}, {}, only_names(std::move(nodes))};
        auto bodies = dispatch(row);
        return std::find(bodies.begin(), bodies.end(), "from-Base") != bodies.end();
    };
    // The only node by the name is it.
    EXPECT_TRUE(fired(0x20, base(0x20, false, false)));
    // A second node taking the name leaves the name with the trusted one.
    EXPECT_TRUE(fired(0x20, both(base(0x20, true, false), base(0x21, false, false))));
    // The same two nodes, but now the untrusted one is the sender: it uses the name and still does
    // not match.
    EXPECT_FALSE(fired(0x21, both(base(0x20, true, false), base(0x21, false, false))));
    // A verified key protects the name just as a favourite does.
    EXPECT_FALSE(fired(0x21, both(base(0x20, false, true), base(0x21, false, false))));
    // Two by the name and neither trusted: the name stands for neither.
    EXPECT_FALSE(fired(0x20, both(base(0x20, false, false), base(0x21, false, false))));
    EXPECT_FALSE(fired(0x21, both(base(0x20, false, false), base(0x21, false, false))));
}

// A channel's own name comes first. Without one, channel 0 is called after the modem preset and
// the others after their number.
TEST(MessageEvents, ChannelDisplayNames) {
    auto session = std::make_shared<test_support::FakeSession>();
    auto name = [&](std::uint32_t index) {
        return asio::co_spawn(runtime::scheduler(), channel_display_name(session, index), asio::use_future).get();
    };
    EXPECT_EQ(name(0), "LongFast");  // no LoRa section at all
    const struct {
        std::int32_t preset;
        const char* shown;
    } presets[] = {{0, "LongFast"}, {2, "VeryLongSlow"}, {8, "ShortTurbo"}, {16, "MediumTurbo"}, {17, "LongFast"}, {-1, "LongFast"}};
    // Numbers with no known preset, here 17 and -1, fall back to LongFast.
    for (auto [preset, shown] : presets) {
        // The section is replaced and not added to, so each round has exactly one preset to read.
        session->state.config.clear();
        session->state.config.emplace_back().payload_variant.set_lora().modem_preset = preset;
        EXPECT_EQ(name(0), shown) << preset;
    }
    meshtastic::Channel named;
    // The channel is the only entry in the list yet has index 5, so it has to be found by its
    // index and not by its position.
    named.index = 5;
    named.settings = meshtastic::ChannelSettings{};
    named.settings->name = "Storm Ops";
    session->state.channels.push_back(named);
    EXPECT_EQ(name(5), "Storm Ops");
    // Channel 3 is not in the list at all and still gets a name to show.
    EXPECT_EQ(name(3), "Channel 3");
}

}  // namespace
