/*
 * Checks the script_dry_run command, which walks through a script and answers what it would do as
 * log lines, without running it. One test compares the full answer for a source with a startup
 * line, an event block and a bad argument, then confirms that the engine's saved script and the
 * app's events were left alone. The other sends malformed perms and compares the exact error
 * texts.
 */
#include <gtest/gtest.h>

#include <regex>

#include "app/dispatch/notifications.hpp"
#include "engine_support.hpp"
#include "fake_app.hpp"
#include "support/command_call.hpp"

namespace zorvi::app {
namespace {

using nlohmann::json;

TEST(ScriptDryRunCommand, AnswersTheWalkAsLogLinesAndLeavesTheEngineAlone) {
    auto app = std::make_shared<testing::FakeApp>();
    // The notifier is connected to the app, so anything the engine announced would show up in
    // app->events, which has to stay empty.
    auto engine = testing::idle_engine(nullptr, event_notifier(app, "script"));
    engine->put_scripts({testing::script_def("saved", "when connected\n  log up")});
    app->state().put(engine);

    const json perms = {{"settings", false}, {"danger", false}};
    auto answer = testing::call_command(
        *app, "script_dry_run",
        {{"source", "log hi\nwhen message\n  --sendtext 'got {text}'\n  --bogus"}, {"perms", perms}});
    ASSERT_TRUE(answer) << answer.error().message();
    ASSERT_TRUE(answer->is_array());
    ASSERT_EQ(answer->size(), 5u) << answer->dump();
    // The dry run's id ends in random digits, so it is matched by its form.
    static const std::regex dry_id("dry-[0-9a-f]{8}");
    std::vector<std::string> lines;
    for (auto& line : *answer) {
        EXPECT_TRUE(line["time"].is_number_integer());
        const auto script = line["script"].get<std::string>();
        // Marks where a line came from: nothing for an empty script id, "*" for a dry-run id and
        // "?" for any other, which would fail the comparison.
        lines.push_back((script.empty() ? "" : std::regex_match(script, dry_id) ? "*" : "?") +
                        line["level"].get<std::string>() + ": " + line["text"].get<std::string>());
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"*info: When the script starts:", "did:   Would log: hi",
                                               "*info: When a message arrives:",
                                               "did:   Would run: meshtastic --sendtext got status?",
                                               "*error: Line 4: unrecognized argument: --bogus"}));
    // Members as script_logs writes them.
    EXPECT_EQ((*answer)[0].size(), 4u);
    EXPECT_TRUE(engine->logs("saved").empty());
    EXPECT_FALSE(engine->is_running("saved"));
    EXPECT_TRUE(app->events.empty());
}

TEST(ScriptDryRunCommand, PermsMustBeAnObjectWithBothFlags) {
    auto app = std::make_shared<testing::FakeApp>();
    app->state().put(testing::idle_engine());
    const std::string prefix = "invalid args `perms` for command `script_dry_run`: ";
    // In turn: perms absent, null, lacking a flag, and holding a number where a boolean belongs.
    const struct {
        json payload;
        std::string error;
    } rows[] = {
        {{{"source", "log a"}}, "command script_dry_run missing required key perms"},
        {{{"source", "log a"}, {"perms", nullptr}}, "invalid type: null, expected struct Perms"},
        {{{"source", "log a"}, {"perms", {{"settings", true}}}}, "missing field `danger`"},
        {{{"source", "log a"}, {"perms", {{"settings", 1}, {"danger", false}}}}, "invalid type: integer `1`, expected a boolean"},
    };
    for (const auto& row : rows) {
        auto answer = testing::call_command(*app, "script_dry_run", row.payload);
        ASSERT_FALSE(answer) << row.payload.dump();
        EXPECT_EQ(answer.error().message(), prefix + row.error) << row.payload.dump();
    }
    auto fine = testing::call_command(*app, "script_dry_run",
                                      {{"source", ""}, {"perms", {{"settings", true}, {"danger", true}}}});
    ASSERT_TRUE(fine) << fine.error().message();
    // An empty source is no error; it just has no steps to report.
    EXPECT_EQ(*fine, json::array());
}

}  // namespace
}  // namespace zorvi::app
