/*
 * Runs script sources through the dry run and compares the lines it returns with the exact text
 * expected. Each source is walked on an engine from the rig, whose wall clock and local time are
 * fixed, so the output is repeatable. Without a radio, command lines are only parsed and echoed;
 * with a simulated one, the executor describes them and applies the script's permissions. The
 * tests also check what must not happen: no events, no log entries for a saved script, and no text
 * message reaching the simulator.
 */
#include "script/engine/dry_run.hpp"

#include <regex>

#include "engine_rig.hpp"
#include "mesh_commands/on_radio.hpp"

using namespace zorvi;
using namespace zorvi::script;
using namespace zorvi::script::testing;
using zorvi::mesh_commands::testing::OnRadio;
namespace pb = ::meshtastic;

namespace {

// "level: text", with the walk's own lines marked "*" when they carry a proper dry-run id.
std::vector<std::string> dry_run(EngineRig& rig, const std::string& source, Perms perms = {}) {
    // The walk runs on the runtime's scheduler while the test thread blocks on the future, so the
    // lines are complete when get() returns.
    auto lines = asio::co_spawn(runtime::scheduler(), script_dry_run(rig.engine, source, perms), asio::use_future).get();
    std::vector<std::string> out;
    static const std::regex id("dry-[0-9a-f]{8}");
    for (const auto& l : lines) {
        EXPECT_EQ(l.time, 1'700'000'000'000);
        // Lines without a script id get no mark, and an unexpected id shows up as "?" plus the id,
        // which breaks the comparison. A step's text carries its own two-space indent, so "did"
        // and "  Would stop here" join to "did:   Would stop here".
        std::string who = l.script.empty() ? "" : std::regex_match(l.script, id) ? "*" : "?" + l.script;
        out.push_back(who + l.level + ": " + l.text);
    }
    return out;
}

struct Row {
    std::string source;
    std::vector<std::string> lines;
};

// Used with and without a radio. The dry run fills in a sample message, so {text} becomes
// "status?" and {sender} "Heron 18", and 90m is reported as 90 min without any waiting.
const std::string message_handler =
    "when message\n  meshtastic --sendtext 'got {text}'\n  wait 90m\n  log hello {sender}\n";

TEST(ScriptDryRun, WithoutARadioLinesAreParsedOnly) {
    // A line that can't be understood leaves just its error, with nothing walked. A bad option is
    // milder: it ends its own block, so "log never" is missing, but the later blocks still run.
    // {text} stays as written in the start block, where there is no message. Both branches of an
    // if are shown whatever the condition gives, and a stop inside one doesn't hide what follows
    // the if. The time condition is true because the rig's local time is 10:00.
    const Row rows[] = {
        {"", {}},
        {message_handler,
         {"*info: When a message arrives:", "did:   Would run: meshtastic --sendtext got status?", "did:   Would wait 90 min",
          "did:   Would log: hello Heron 18"}},
        {"log a\nlog b\nsend hello\n", {"*error: Line 3: I don't understand 'send hello'. Lines are meshtastic commands (meshtastic --sendtext \u2026), "
          "or start with when, every, at, if, else, wait, log or stop."}},
        {"log start {text}\nzorvi --info\nwait 1m\n--bogus\nlog never\nevery 5m\n  stop\n  log hidden\nwhen connected\n  log {node} {battery}",
         {"*info: When the script starts:", "did:   Would log: start {text}", "did:   Would run: meshtastic --info",
          "did:   Would wait 1 min", "*error: Line 4: unrecognized argument: --bogus", "*info: Every 5 min:",
          "did:   Would stop here", "*info: When a radio connects:", "did:   Would log: Heron 18 28"}},
        {"if time between 8:00 and 20:00\n  log day\n  stop\nelse\n  log night\nlog after\nif node base silent for 1h\n  log gone",
         {"*info: When the script starts:", "did:   If the time is between 08:00 and 20:00: true right now", "did:   Would log: day",
          "did:   Would stop here", "did:   Otherwise:", "did:   Would log: night", "did:   Would log: after",
          "did:   If \"base\" silent for 1 h: false right now", "did:   Would log: gone"}},
    };
    for (const auto& row : rows) {
        // A fresh rig for each row keeps the events and logs of one source out of the next row's
        // checks.
        EngineRig rig;
        // This script would react to a connection. It is here to show that a dry run neither
        // starts it nor writes to its log.
        rig.add("saved", "when connected\n  log up");
        auto lines = dry_run(rig, row.source);
        EXPECT_EQ(lines, row.lines) << row.source;
        EXPECT_TRUE(rig.engine->logs("saved").empty());
        EXPECT_FALSE(rig.engine->is_running("saved"));
        EXPECT_TRUE(rig.events.empty());
    }
}

TEST(ScriptDryRun, WithARadioTheExecutorDescribesAndNothingIsSent) {
    OnRadio on;
    // Declared after the simulated radio, so it is destroyed first: the rig stops its scripts
    // while the mesh and radio it follows still exist.
    EngineRig rig{on.h.mesh, &on.radio};
    on.radio.set_current_session(on.started.session);
    // Connecting has already produced packets, so only those from this index on are looked at.
    const auto before = on.sim.packets_from_client().size();
    const Row rows[] = {
        {message_handler,
         {"*info: When a message arrives:", "did:   Would send \"got status?\" to everyone on channel 0", "did:   Would wait 90 min",
          "did:   Would log: hello Heron 18"}},
        {"--sendtext a\n--sendtext b\n--set lora.hop_limit 5\nlog never", {}},
    };
    for (const auto& row : rows) {
        auto lines = dry_run(rig, row.source);
        // An empty list marks the row whose last line is compared by its beginning only. Four
        // lines are the block header, the two sends and the refusal, so "log never" can't have
        // been reached.
        if (row.lines.empty()) {
            // Two sends a zero interval apart, then the executor's own refusal.
            ASSERT_EQ(lines.size(), 4u);
            EXPECT_EQ(lines[1], "did:   Would send \"a\" to everyone on channel 0");
            EXPECT_EQ(lines[2], "did:   Would send \"b\" to everyone on channel 0");
            EXPECT_TRUE(lines[3].starts_with("*error: Line 3: Not allowed to change settings (--set)")) << lines[3];
        } else {
            EXPECT_EQ(lines, row.lines);
        }
    }
    EXPECT_TRUE(rig.events.empty());
    for (std::size_t i = before; i < on.sim.packets_from_client().size(); ++i) {
        const auto& p = on.sim.packets_from_client()[i];
        // Only text messages are ruled out; other traffic from the client may still arrive
        // meanwhile.
        EXPECT_FALSE(p.has_decoded() && p.decoded().portnum() == pb::TEXT_MESSAGE_APP);
    }
    on.radio.set_current_session(nullptr);
}

TEST(ScriptDryRun, EveryOptionThatPrintsASecretNeedsThePermissionToChangeSettings) {
    OnRadio on;
    EngineRig rig{on.h.mesh, &on.radio};
    on.radio.set_current_session(on.started.session);
    const std::string keys = "Not allowed to read the radio's keys (", settings = "Not allowed to change settings (";
    struct Secret {
        std::string line;
        std::string refusal;
    };
    // "--nodes --qr-all" shows that the refusal names the option at fault, not the first on the
    // line. A whole section is refused when it contains a secret, as bluetooth does with
    // fixed_pin, and the fixedPin spelling is no way round. The last three rows are refused as
    // changes to settings, not as key reads.
    const Secret rows[] = {
        {"--info", keys + "--info)"},
        {"--export-config", keys + "--export-config)"},
        {"--qr", keys + "--qr)"},
        {"--qr-all", keys + "--qr-all)"},
        {"--nodes --qr-all", keys + "--qr-all)"},
        {"--get bluetooth", keys + "--get)"},
        {"--get bluetooth.fixed_pin", keys + "--get)"},
        {"--get bluetooth.fixedPin", keys + "--get)"},
        {"--get security.private_key", keys + "--get)"},
        {"--get network.wifi_psk", keys + "--get)"},
        {"--get mqtt.password", keys + "--get)"},
        // Dry-run "Would run:" lines carry channel keys and PINs.
        {"--ch-set psk random --ch-index 0", settings + "--ch-set)"},
        {"--set bluetooth.fixed_pin 123456", settings + "--set)"},
        {"--gpio-wrb 4 1 --dest !10000001", settings + "--gpio-wrb)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);
        // Without the permission the output must be exactly the block header and the refusal, so
        // nothing of the secret can appear beside them.
        const auto refused = dry_run(rig, row.line, Perms{.settings = false, .danger = false});
        EXPECT_EQ(refused, (std::vector<std::string>{"*info: When the script starts:",
                                                     "*error: Line 1: " + row.refusal +
                                                         ". Tick \"May change settings\" in this script's options."}));
        const auto allowed = dry_run(rig, row.line, Perms{.settings = true, .danger = false});
        // Requires at least one line after the header, so the loop below can't pass on a walk that
        // printed nothing.
        ASSERT_GE(allowed.size(), 2u);
        for (const auto& line : allowed) EXPECT_FALSE(line.starts_with("*error:")) << line;
    }
    // Neighbours that print no secret stay open to every script.
    for (const char* line : {"--get lora.region", "--get bluetooth.enabled", "--nodes", "--support"}) {
        // "--get bluetooth.enabled" lies in the section refused above, so the refusal has to go by
        // the single field and not by the section's name.
        const auto lines = dry_run(rig, line, Perms{.settings = false, .danger = false});
        for (const auto& l : lines) EXPECT_FALSE(l.starts_with("*error:")) << line << ": " << l;
    }
    on.radio.set_current_session(nullptr);
}

}  // namespace
