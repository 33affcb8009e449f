// Runs without a radio: starts, stops, logs, status, handlers and conditions.
#include "engine_rig.hpp"

using namespace zorvi;
using namespace zorvi::script;
using namespace zorvi::script::testing;

namespace {

// Runs each source on a fresh rig and compares the whole log and the final state, or checks the
// refusal when the script must not start.
TEST(ScriptStart, StartsListensFinishesOrRefuses) {
    struct Case {
        std::string source;
        // False leaves out the lines that stand outside a handler; a script made up only of such
        // lines then has nothing to run.
        bool with_startup;
        std::string error;  // of the start, empty when it starts
        std::vector<std::string> log;
        std::string state;
    };
    // The expected time and date are those the rig's clock starts with. In the row with stop, the
    // run ends inside the if: "then" is logged, neither "never" nor "after" is, and the run still
    // counts as finished.
    const Case cases[] = {
        {"when connected\n  log up\nevery 5m\n  log tick", true, "",
         {"info: Listening: when a radio connects; every 5 min"}, "listening"},
        {"log hello\nlog at {time} on {date}", true, "",
         {"info: Started", "info: hello", "info: at 10:00 on 2025-03-01", "info: Finished"}, "idle"},
        {"log hello\nwhen connected\n  log up", true, "",
         {"info: Started", "info: hello", "info: Startup lines done; listening"}, "listening"},
        {"log hello\nwhen connected\n  log up", false, "", {"info: Listening: when a radio connects"}, "listening"},
        {"log hello", false, "This script has nothing to run", {}, "idle"},
        {"", true, "This script has nothing to run", {}, "idle"},
        {"if time between 8:00 and 20:00\n  log then\n  stop\n  log never\nlog after", true, "",
         {"info: Started", "info: then", "info: Finished"}, "idle"},
        {"send hello", true, "Line 1: I don't understand 'send hello'", {}, "idle"},
    };
    for (const auto& c : cases) {
        EngineRig rig;
        rig.add("s1", c.source);
        auto started = rig.engine->start_script("s1", c.with_startup);
        if (!c.error.empty()) {
            ASSERT_FALSE(started) << c.source;
            // Only the beginning is compared, so a message may go on after the expected text.
            EXPECT_EQ(started.error().message().substr(0, c.error.size()), c.error);
            // A refused start changes no state and so announces none.
            EXPECT_TRUE(rig.events_of("scriptStatus").empty());
        } else {
            ASSERT_TRUE(started) << started.error().message();
            // The state alone would not do: "idle" is also what a script shows before its run has
            // got anywhere. The number of log lines tells the two apart.
            EXPECT_TRUE(eventually([&] { return rig.state("s1") == c.state && rig.log("s1").size() == c.log.size(); }))
                << c.source << " is " << rig.state("s1");
        }
        EXPECT_EQ(rig.log("s1"), c.log) << c.source;
    }
}

// Whatever a line throws, the run ends with its error line and does not stay "running".
TEST(ScriptRun, ARunThatThrowsEndsWithItsErrorLine) {
    const std::string error = "The script stopped on an unexpected error: the clock broke";
    // The second source also has a handler, so its script goes on listening after the startup
    // lines fail and shows the error behind that state.
    const struct {
        std::string source;
        std::string state;
    } cases[] = {
        {"wait 1s\nlog never", "error / " + error},
        {"wait 1s\nlog never\nwhen connected\n  log up", "listening / " + error},
    };
    for (const auto& c : cases) {
        EngineRig rig;
        // Makes the fake clock throw, which the run meets at its wait. The exception has to be
        // turned into a log line and a state, since no script error was returned.
        rig.fake.broken = true;
        rig.add("s1", c.source);
        ASSERT_TRUE(rig.engine->start_script("s1", true));
        EXPECT_TRUE(eventually([&] { return rig.state("s1") == c.state; })) << c.source << " is " << rig.state("s1");
        EXPECT_TRUE(rig.logged("s1", "error: " + error)) << c.source;
        EXPECT_FALSE(rig.logged("s1", "info: never"));
    }
}

// Starting an unknown script is an error, while stopping one does nothing and must not leave a log
// line or a status event behind.
TEST(ScriptStart, UnknownScriptAndStopOfAStoppedOne) {
    EngineRig rig;
    auto started = rig.engine->start_script("nope", true);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message(), "No such script");
    rig.engine->stop_script("nope");
    EXPECT_TRUE(rig.events_of("scriptLog").empty());
    EXPECT_TRUE(rig.events_of("scriptStatus").empty());
}

// The status event lists all scripts and not just the one that changed: b was never started and is
// still there, as idle with no triggers.
TEST(ScriptStart, StatusEventCarriesEveryScriptSorted) {
    EngineRig rig;
    rig.add("a", "when connected\n  log up");
    rig.add("b", "log x");
    ASSERT_TRUE(rig.engine->start_script("a", true));
    // The last event is the one that counts, as a start may send several on its way to listening.
    auto statuses = rig.events_of("scriptStatus");
    ASSERT_FALSE(statuses.empty());
    // The dump is compared as text. This works because nlohmann::json keeps object keys sorted, so
    // the member order does not depend on how the event was built.
    EXPECT_EQ(statuses.back().second.dump(),
              R"([{"error":null,"id":"a","state":"listening","triggers":["when a radio connects"]},)"
              R"({"error":null,"id":"b","state":"idle","triggers":[]}])");
    auto logs = rig.events_of("scriptLog");
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].second.dump(),
              R"({"level":"info","script":"a","text":"Listening: when a radio connects","time":1700000000000})");
}

// With no radio, a startup command warns, waits 60 seconds and then fails with its line number. A
// script with handlers stays listening after that, one without ends in error.
TEST(ScriptRun, StartupCommandWithoutARadioGivesUpAfterAMinute) {
    struct Case {
        std::string source;
        std::string state;
    };
    const Case cases[] = {
        {"log first\n--sendtext hi\nlog never", "error / Line 2: No radio connected"},
        {"log first\n--sendtext hi\nwhen connected\n  log up", "listening / Line 2: No radio connected"},
    };
    for (const auto& c : cases) {
        EngineRig rig;
        rig.add("s1", c.source);
        ASSERT_TRUE(rig.engine->start_script("s1", true));
        // The minute starts with this sleep, so the clock must not move before it.
        ASSERT_TRUE(eventually([&] { return rig.fake.sleepers() == 1; }));
        EXPECT_EQ(rig.state("s1"), "running");
        EXPECT_TRUE(rig.logged("s1", "warn: Waiting for a radio to be connected\u2026"));
        // 59 seconds are not enough: the same sleeper must still be there. The next second makes
        // 60 and ends the wait.
        rig.fake.advance(59s);
        EXPECT_EQ(rig.fake.sleepers(), 1);
        rig.fake.advance(1s);
        EXPECT_TRUE(eventually([&] { return rig.state("s1") == c.state; })) << rig.state("s1");
        EXPECT_TRUE(rig.logged("s1", "error: Line 2: No radio connected"));
        EXPECT_FALSE(rig.logged("s1", "info: never"));
    }
}

// Unlike a startup line, a command in a handler does not wait for a radio. The clock is never
// moved here, so the error has to come without a sleep.
TEST(ScriptRun, HandlerCommandWithoutARadioFailsAtOnce) {
    EngineRig rig;
    rig.add("s1", "when message\n  log got {text}\n  --sendtext {text}");
    ASSERT_TRUE(rig.engine->start_script("s1", true));
    // 0 is the position of the handler in the script. The variables fill {text} in its lines, and
    // the sender also shows in the trigger's log line.
    rig.engine->fire_handler("s1", 0, {{"text", "hi"}, {"sender", "Heron 18"}});
    EXPECT_TRUE(eventually([&] { return rig.logged("s1", "error: Line 3: No radio connected"); }));
    EXPECT_EQ(rig.log("s1"), (std::vector<std::string>{"info: Listening: when a message arrives",
                                                        "info: When a message arrives (from Heron 18)", "info: got hi",
                                                        "error: Line 3: No radio connected"}));
    // A failed handler run leaves the script listening for the next event, and its error does not
    // become part of the state.
    EXPECT_EQ(rig.state("s1"), "listening");
}

// A handler has at most one run at a time. An event that arrives during a run is dropped, not
// queued.
TEST(ScriptRun, BusyHandlerDropsTheEvent) {
    EngineRig rig;
    rig.add("s1", "when message\n  log got {text}\n  wait 10m");
    ASSERT_TRUE(rig.engine->start_script("s1", true));
    rig.engine->fire_handler("s1", 0, {{"text", "one"}});
    ASSERT_TRUE(eventually([&] { return rig.fake.sleepers() == 1; }));
    // None of these three may start anything: the handler is still in its wait, the script has no
    // second handler, and "other" is not running.
    rig.engine->fire_handler("s1", 0, {{"text", "two"}});
    rig.engine->fire_handler("s1", 1, {{"text", "out of range"}});
    rig.engine->fire_handler("other", 0, {{"text", "not running"}});
    rig.fake.advance(10min);
    ASSERT_TRUE(eventually([&] { return rig.fake.sleepers() == 0; }));
    // The run ended once its sleeper left; a new event starts a new run.
    ASSERT_TRUE(eventually([&] {
        // The sleeper leaves slightly before the run is over, and an event fired in that gap is
        // dropped, so it is fired again until one gets through. Repeats after that do no harm,
        // because the new run sits in its own wait.
        rig.engine->fire_handler("s1", 0, {{"text", "three"}});
        return rig.logged("s1", "info: got three");
    }));
    auto lines = rig.log("s1");
    // "two" is looked for after the first run has ended and another has begun, when a queued event
    // would have shown up.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "info: got one"), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "info: got two"), 0);
    EXPECT_TRUE(rig.log("other").empty());
}

// One line more than the log holds: 501 go in, "1" falls out and "2" becomes the oldest. The lines
// are kept by id, with no script of that name added.
TEST(ScriptLog, KeepsTheLatest500Lines) {
    EngineRig rig;
    for (int i = 1; i <= 501; ++i) rig.engine->emit_script_log("s1", "info", std::to_string(i));
    auto lines = rig.engine->logs("s1");
    ASSERT_EQ(lines.size(), 500u);
    EXPECT_EQ(lines.front().text, "2");
    EXPECT_EQ(lines.back().text, "501");
}

// A second start takes the place of the first run instead of being refused or running beside it.
TEST(ScriptStart, StartingAgainStopsTheFormerRun) {
    EngineRig rig;
    rig.add("s1", "log begin\nwait 10m\nlog end");
    ASSERT_TRUE(rig.engine->start_script("s1", true));
    ASSERT_TRUE(eventually([&] { return rig.fake.sleepers() == 1; }));
    ASSERT_TRUE(rig.engine->start_script("s1", true));
    // The new run asleep and the stopped one gone, before the clock moves.
    ASSERT_TRUE(eventually([&] { return rig.log("s1").size() == 5 && rig.fake.begun() == 2 && rig.fake.sleepers() == 1; }));
    // Ten minutes would also wake the first run if it were still waiting, and "end" would then be
    // logged twice.
    rig.fake.advance(10min);
    ASSERT_TRUE(eventually([&] { return rig.state("s1") == "idle"; }));
    EXPECT_EQ(rig.log("s1"), (std::vector<std::string>{"info: Started", "info: begin", "info: Stopped", "info: Started",
                                                        "info: begin", "info: end", "info: Finished"}));
}

// Events are sent while a start is under way, and a listener may call the engine back. Here it
// starts the same script from within the first start's log event, and only one of the two may
// remain.
TEST(ScriptStart, AStartInterleavedByAHookLeavesOneRun) {
    EngineRig rig;
    rig.add("s1", "when message\n  log got {text}");
    std::atomic<bool> once{false};
    rig.hook = [&](std::string_view kind, const nlohmann::json& data) {
        // The nested start logs a Listening line of its own and comes back into this hook. The
        // flag lets only the first such line start the script again; it is tested last, so other
        // events do not use it up.
        if (kind == "scriptLog" && data["text"].get<std::string>().starts_with("Listening") && !once.exchange(true)) {
            ASSERT_TRUE(rig.engine->start_script("s1", true));
        }
    };
    ASSERT_TRUE(rig.engine->start_script("s1", true));
    // Two starts were announced and one of them was stopped, which leaves a single set of
    // handlers.
    EXPECT_EQ(rig.log("s1"), (std::vector<std::string>{"info: Listening: when a message arrives",
                                                        "info: Listening: when a message arrives", "info: Stopped"}));
    rig.engine->fire_handler("s1", 0, {{"text", "hi"}});
    // Were both still listening, "got hi" could appear twice; the count below expects it once.
    ASSERT_TRUE(eventually([&] { return rig.logged("s1", "info: got hi"); }));
    rig.engine->stop_script("s1");
    EXPECT_FALSE(rig.engine->is_running("s1"));
    // Fired after the stop, so it must find no handler. The log then still ends with "Stopped".
    rig.engine->fire_handler("s1", 0, {{"text", "after"}});
    auto lines = rig.log("s1");
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "info: got hi"), 1);
    EXPECT_EQ(lines.back(), "info: Stopped");
}

// Puts each condition into the if of a message handler and fires it, so that the condition is
// parsed and evaluated the way a script would have it.
TEST(ScriptConditions, WithoutARadio) {
    struct Case {
        std::string condition;
        // The local time of day at which the handler is fired.
        int hour, minute;
        // What the event brings along. A condition on a missing variable does not hold, and "not"
        // turns that into true.
        EventVars vars;
        bool holds;
    };
    // A time range includes its start and excludes its end: 8:00 to 20:00 holds at 8:00 and not at
    // 20:00. One that ends earlier than it starts runs over midnight, so 22:00 to 6:00 holds at
    // 5:59. Equal ends make an empty range. The id !0000000c is the hexadecimal form of sender 12.
    const Case cases[] = {
        {"time between 22:00 and 6:00", 23, 30, {}, true},
        {"time between 22:00 and 6:00", 5, 59, {}, true},
        {"time between 22:00 and 6:00", 6, 0, {}, false},
        {"time between 22:00 and 6:00", 12, 0, {}, false},
        {"time between 8:00 and 8:00", 8, 0, {}, false},
        {"time between 8:00 and 20:00", 8, 0, {}, true},
        {"time between 8:00 and 20:00", 20, 0, {}, false},
        {"message contains hi", 10, 0, {}, false},
        {"message contains ÄRGER", 10, 0, {{"text", "so ein ärger"}}, true},
        {"message contains status", 10, 0, {{"text", "Status?"}}, true},
        // A name stands for a node this radio knows, whatever the sender calls itself.
        {"message from heron", 10, 0, {{"sender_num", "12"}, {"sender", "Heron"}}, false},
        {"message from he18", 10, 0, {{"sender_num", "12"}, {"sender", "Heron"}, {"sender_short", "HE18"}}, false},
        {"message from heron", 10, 0, {{"sender", "Heron"}}, false},
        {"message from heron", 10, 0, {{"sender_num", "x"}, {"sender", "Heron"}}, false},
        {"message from !0000000c", 10, 0, {{"sender_num", "12"}}, true},
        {"message on channel 1", 10, 0, {{"channel_index", "1"}}, true},
        {"message on storm", 10, 0, {{"channel", "Storm"}}, true},
        {"message on storm", 10, 0, {}, false},
        {"battery of base below 50", 10, 0, {}, false},
        {"node base silent for 1h", 10, 0, {}, false},
        {"node base heard within 1h", 10, 0, {}, false},
        {"not message contains hi", 10, 0, {}, true},
        {"message contains hi or time between 9:00 and 11:00", 10, 0, {}, true},
        {"message contains hi and time between 9:00 and 11:00", 10, 0, {{"text", "hi"}}, true},
    };
    for (const auto& c : cases) {
        EngineRig rig;
        rig.set_local(c.hour, c.minute);
        // With an else branch a false condition also writes a line, so it can be told from a
        // handler that did not run.
        rig.add("s1", "when message\n  if " + c.condition + "\n    log yes\n  else\n    log no");
        auto started = rig.engine->start_script("s1", true);
        ASSERT_TRUE(started) << c.condition << ": " << (started ? "" : started.error().message());
        rig.engine->fire_handler("s1", 0, c.vars);
        const std::string want = c.holds ? "info: yes" : "info: no";
        // The three lines are the listening line, the trigger line and the answer.
        EXPECT_TRUE(eventually([&] { return rig.log("s1").size() == 3; })) << c.condition;
        EXPECT_EQ(rig.log("s1").back(), want) << c.condition << " at " << c.hour << ":" << c.minute;
    }
}

// Both things are needed: a running script in the foreground does not count, and neither does a
// background script that has been stopped.
TEST(ScriptBackground, OnlyARunningBackgroundScriptCounts) {
    EngineRig rig;
    rig.add("fg", "when connected\n  log up");
    rig.add("bg", "when connected\n  log up");
    // The list is a copy, so the changed flags take effect only when it is put back.
    auto list = rig.engine->copy_script_list();
    list[0].background = false;
    list[1].background = true;
    rig.engine->put_scripts(list);
    ASSERT_TRUE(rig.engine->start_script("fg", true));
    EXPECT_FALSE(rig.engine->background_script_running());
    ASSERT_TRUE(rig.engine->start_script("bg", true));
    EXPECT_TRUE(rig.engine->background_script_running());
    rig.engine->stop_all_scripts();
    EXPECT_FALSE(rig.engine->background_script_running());
}

}  // namespace

namespace {

// The first character is not the first byte: "é" takes two bytes in UTF-8 and must become "É" as a
// whole. Empty text and a leading digit come back unchanged.
TEST(ScriptLog, CapitalizeFirstUpperCasesOneCharacter) {
    const std::pair<std::string, std::string> cases[] = {
        {"when a message arrives", "When a message arrives"}, {"élan vital", "Élan vital"}, {"every 5 min", "Every 5 min"},
        {"Already", "Already"}, {"", ""}, {"1h", "1h"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(capitalize_first(in), out) << in;
}

}  // namespace
