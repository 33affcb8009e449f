/*
 * Sends calls through the dispatcher by name and JSON payload and compares the answers, mostly as
 * exact text. Many tests share an app whose handles are real objects with nothing behind them: no
 * connected radio, and a storage that can't open. A call that gets past argument decoding
 * therefore ends in a known answer or error, which shows how far it came. The command table is
 * also checked as a whole, and one test feeds the serial monitor through a pseudo-terminal.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <set>

#include "app/dispatch/dispatcher.hpp"
#include "app/dispatch/glue.hpp"
#include "engine_support.hpp"
#include "fake_app.hpp"
#include "support/command_call.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "util/unique_fd.hpp"

namespace zorvi::app::dispatch {
namespace {

using nlohmann::json;
using testing::FakeApp;

Result<json> call(FakeApp& app, const std::string& name, json payload) {
    return testing::call_command(app, name, std::move(payload));
}

// The registry finds a handle by its type, so one object of each type is enough. The app comes
// back with nothing connected or scanned, and each test gets its own.
std::shared_ptr<FakeApp> app_with_handles() {
    auto app = std::make_shared<FakeApp>();
    auto& s = app->state();
    s.put(std::make_shared<Maps>("/nonexistent/maps"));
    s.put(std::make_shared<MapBuildCache>());
    s.put(std::make_shared<Discovery>());
    s.put(std::make_shared<Radio>());
    // A history folder that cannot be created: storage never opens.
    auto mesh = std::make_shared<Mesh>("/proc/zorvi-none/history", nullptr);
    // The logbook works on the storage side of this same mesh, so the mesh has to be made first
    // and both share the storage that can't open.
    s.put(std::make_shared<Logbook>(mesh->storage_side()));
    s.put(std::make_shared<SerialMonitor>());
    s.put(std::make_shared<Positions>());
    s.put(mesh);
    s.put(std::make_shared<Surveys>(nullptr, nullptr, std::nullopt, nullptr));
    s.put(testing::idle_engine());
    return app;
}

// The "ok: " in front of a success lets a single expected string say both whether the call worked
// and what it returned.
std::string error_of(const Result<json>& r) { return r ? "ok: " + r->dump() : r.error().message(); }

// Guards the rules the table keeps: unique names of 6 to 22 characters, one body for each command,
// and a lookup that finds each entry. Adding or removing a command means changing the total of
// 116, and the 64 as well if the command is async.
TEST(CommandTable, NamesKindsAndCounts) {
    auto table = command_table();
    ASSERT_EQ(table.size(), 116u);
    std::set<std::string_view> names;
    std::size_t async_count = 0;
    std::map<std::size_t, int> per_length;
    for (const auto& spec : table) {
        // insert reports false for a name already in the set, which is how a duplicate shows up.
        EXPECT_TRUE(names.insert(spec.name).second) << spec.name;
        EXPECT_GE(spec.name.size(), 6u) << spec.name;
        EXPECT_LE(spec.name.size(), 22u) << spec.name;
        // Exactly one body must be set. The two null checks have to differ, so an entry with both
        // bodies fails just like one with none.
        EXPECT_NE(spec.body.sync == nullptr, spec.body.async == nullptr) << spec.name;
        // Addresses are compared, not contents: the lookup has to return the table's own entry,
        // which also shows that the command can be found by its name.
        EXPECT_EQ(find_command(spec.name), &spec);
        async_count += spec.is_async();
        ++per_length[spec.name.size()];
    }
    EXPECT_EQ(async_count, 64u);
    // Names are counted by length, and no single length may be shared by more than 18 of them.
    for (auto [length, count] : per_length) EXPECT_LE(count, 18) << length;
}

// Arguments that read well for each kind, so every command gets past decoding.
json valid_payload(const CommandSpec& spec) {
    json payload = json::object();
    for (const auto& arg : spec.args.view()) {
        std::string key(arg.key);
        switch (arg.kind) {
        // A secret arrives as an ordinary JSON string, so it gets the same value as a plain one.
        case ArgKind::string:
        case ArgKind::secret: payload[key] = "x"; break;
        case ArgKind::boolean: payload[key] = false; break;
        case ArgKind::json: payload[key] = json::object(); break;
        // The remaining kinds are filled as numbers, and 1 fits signed and unsigned ones of every
        // width. A new kind that isn't a number needs a case of its own above, or its command
        // would stop at decoding.
        default: payload[key] = 1; break;
        }
    }
    return payload;
}

// Calls each command in the table once on one shared app, so what an earlier command changed is
// still there for the later ones.
TEST(CommandTable, EveryNameDispatches) {
    auto app = app_with_handles();
    // The firmware lists ask a loopback port that nothing listens on, never the real hosts.
    test_support::TempDir cache;
    test_support::ScopedEnv env;
    env.without_proxies().set("ZORVI_AUTOMATION", "1").set("ZORVI_TEST_API_HOST", "http://127.0.0.1:9");
    env.set("ZORVI_TEST_RELEASE_HOST", "http://127.0.0.1:9").set("XDG_CACHE_HOME", cache.path().string());

    for (const auto& spec : command_table()) {
        auto payload = valid_payload(spec);
        // A relative path would be written into whatever folder the test runs in.
        if (payload.contains("path")) payload["path"] = (cache.path() / "x").string();
        auto answer = call(*app, std::string(spec.name), payload);
        // An error passes too, since the handles have little behind them. Only the text "no
        // answer" fails the test.
        EXPECT_NE(error_of(answer), "no answer") << spec.name;
    }
}

// Each row is one call with its exact result. Texts such as "No radio connected" or the one for a
// history that isn't open mean that the arguments were accepted and the command itself stopped.
// Null is a type error for the required `conv` but counts as left out for the optional `limit`.
TEST(Decoding, EdgeCases) {
    auto app = app_with_handles();
    struct Case {
        // The command name that is sent, not a label, so several rows can carry the same one.
        const char* name;
        json payload;
        std::string expected;  // an error text, or "ok: " and the answer
    };
    // The number rows sit on the edges of their types. For u32, 4294967295 is accepted and
    // 4294967296 refused; for i64, 9223372036854775807 is accepted and the next number refused.
    // The largest u64 decodes for `scan_ble` and only then meets the limit of 3600 seconds. A
    // packet may be an object or an array in the order to, channel, port, payload, encoding,
    // wantAck, wantResponse.
    const Case cases[] = {
        // Exact names only.
        {"Delivery_history", json::object(), "Command Delivery_history not found"},
        {"waypoints ", json::object(), "Command waypoints  not found"},
        {"", json::object(), "Command  not found"},
        {"plugin:dialog|open", json::object(), "Command plugin:dialog|open not found"},
        // Missing, null and wrong kinds.
        {"messages", json::object(), "invalid args `conv` for command `messages`: command messages missing required key conv"},
        {"messages", {{"conv", nullptr}},
         "invalid args `conv` for command `messages`: invalid type: null, expected a string"},
        {"messages", {{"conv", 5}},
         "invalid args `conv` for command `messages`: invalid type: integer `5`, expected a string"},
        {"messages", {{"conv", "ch:0"}, {"before", "1"}},
         "invalid args `before` for command `messages`: invalid type: string \"1\", expected i64"},
        {"messages", {{"conv", "ch:0"}, {"limit", nullptr}}, store::history_not_open},
        {"messages", {{"conv", "ch:0"}}, store::history_not_open},
        {"delivery", {{"packetId", -1}},
         "invalid args `packetId` for command `delivery`: invalid value: integer `-1`, expected u32"},
        {"delivery", {{"packetId", 4294967296}},
         "invalid args `packetId` for command `delivery`: invalid value: integer `4294967296`, expected u32"},
        {"delivery", {{"packetId", 4294967295}}, "ok: null"},
        {"delivery", {{"packetId", "7"}},
         "invalid args `packetId` for command `delivery`: invalid type: string \"7\", expected u32"},
        {"delivery", {{"packetId", 1.5}},
         "invalid args `packetId` for command `delivery`: invalid type: floating point `1.5`, expected u32"},
        {"radio_set_no_nodes", {{"on", 1}},
         "invalid args `on` for command `radio_set_no_nodes`: invalid type: integer `1`, expected a boolean"},
        {"logbook_delete", {{"id", 9223372036854775807}}, "No such file or directory"},
        {"logbook_delete", {{"id", 9223372036854775808u}},
         "invalid args `id` for command `logbook_delete`: invalid value: integer `9223372036854775808`, expected i64"},
        {"scan_ble", {{"seconds", 18446744073709551615u}}, "A scan can last at most 3600 seconds."},
        {"scan_ble", {{"seconds", -3}},
         "invalid args `seconds` for command `scan_ble`: invalid value: integer `-3`, expected u64"},
        {"gpio_read", {{"node", 1}, {"mask", -5}},
         "invalid args `mask` for command `gpio_read`: invalid value: integer `-5`, expected u64"},
        {"gpio_read", {{"node", 1}, {"mask", 18446744073709551615u}}, "No radio connected"},
        {"telemetry", {{"node", 1}, {"since", json::array()}},
         "invalid args `since` for command `telemetry`: invalid type: sequence, expected i64"},
        // The first failing argument ends decoding: `text` is never looked at.
        {"send_message", {{"conv", true}, {"text", 1}},
         "invalid args `conv` for command `send_message`: invalid type: boolean `true`, expected a string"},
        // An async command's argument error comes back the same way.
        {"send_message", {{"conv", "ch:0"}},
         "invalid args `text` for command `send_message`: command send_message missing required key text"},
        // Not an object: argument-less commands still run, others miss their first required key.
        {"store_forward_routers", json::array({1, 2}), "ok: []"},
        {"list_devices", "text", "ok: []"},
        {"reprobe_device", json::array(),
         "invalid args `key` for command `reprobe_device`: command reprobe_device missing required key key"},
        {"messages", "ch:0", "invalid args `conv` for command `messages`: command messages missing required key conv"},
        // Members no parameter names are ignored.
        {"radio_set_no_nodes", {{"on", true}, {"extra", {1, 2}}, {"On", "x"}}, "ok: null"},
        // Raw bytes where a value was expected.
        {"reprobe_device", json::binary({1, 2, 3}),
         "invalid args `key` for command `reprobe_device`: command reprobe_device carried raw bytes where a JSON "
         "value for key key was expected"},
        {"list_devices", json::binary({1}), "ok: []"},
        // A hand-made packet is checked before the radio is asked for.
        {"send_raw_packet", {{"packet", {{"to", 1}, {"channel", 0}, {"port", 6}, {"payload", ""}, {"encoding", "text"},
                                          {"wantAck", false}, {"wantResponse", false}}}},
         "Admin packets can't be sent from here. Use Radio settings or the command line (meshtastic --set \u2026)."},
        {"send_raw_packet", {{"packet", json::array({1, 0, 1, "0a", "hex", false, false})}}, "No radio connected"},
        {"send_raw_packet", {{"packet", {{"to", 1}}}},
         "invalid args `packet` for command `send_raw_packet`: The packet needs to, channel, port, payload, "
         "encoding, wantAck and wantResponse"},
        {"serial_monitor_write", {{"text", "x"}, {"newline", nullptr}}, "Not watching a port"},
        {"serial_monitor_stop", json::object(), "ok: null"},
        // Fix ids are compared byte for byte; nothing runs for another one.
        {"diagnostics_fix", {{"id", "Install-udev"}}, "Unknown fix Install-udev"},
        {"diagnostics_fix", {{"id", "install-udev "}}, "Unknown fix install-udev "},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_of(call(*app, c.name, c.payload)), c.expected) << c.name << " " << c.payload.dump();
}

// The real computer: whatever it holds, the checks answer with findings ending in Bluetooth's.
TEST(Diagnostics, RunAnswersWithFindingsOnThisComputer) {
    auto app = app_with_handles();
    auto answer = call(*app, "diagnostics_run", json::object());
    ASSERT_TRUE(answer) << error_of(answer);
    ASSERT_TRUE(answer->is_array());
    // The test has to stop here on an empty list, because back() on an empty array is undefined.
    ASSERT_FALSE(answer->empty());
    for (const auto& f : *answer) EXPECT_EQ(f.size(), 8u) << f.dump();
    EXPECT_EQ(answer->back()["id"], "ble");
    // Comparing gives 0 or 1, so the sum is the number of findings with this id, and there must be
    // exactly one.
    int access = 0;
    for (const auto& f : *answer) access += f["id"] == "access";
    EXPECT_EQ(access, 1);
}

TEST(Decoding, UnregisteredHandleNamesKeyAndCommand) {
    auto app = std::make_shared<FakeApp>();
    // Maps is the one handle registered, so both commands below lack another one, and the error
    // names it by its key together with the command.
    app->state().put(std::make_shared<Maps>("/x"));
    // `survey_delete` takes `s` first: the missing handle is reported before any argument is read.
    EXPECT_EQ(error_of(call(*app, "survey_delete", json::object())),
              "The handle `s` that command `survey_delete` needs isn't registered");
    EXPECT_EQ(error_of(call(*app, "map_download", json::object())),
              "The handle `build` that command `map_download` needs isn't registered");
    // A command without handles needs none; without a data directory the backups go under the
    // temporary one.
    EXPECT_EQ(error_of(call(*app, "app_info", json::object())),
              R"(ok: {"backupsDir":"/tmp/backups","dataDir":null,"os":"linux","version":"0.1.0"})");
}

TEST(OwnCommands, SerialMonitorEventsReachThePage) {
    auto app = app_with_handles();
    // A pseudo-terminal takes the place of a serial port: the test holds the master end and the
    // command opens the other end by its path. O_NOCTTY keeps it from becoming the test's
    // controlling terminal.
    UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    ASSERT_TRUE(master.is_open());
    // The other end can't be opened before it has been granted and unlocked, so both calls have to
    // come before the monitor starts.
    ASSERT_EQ(::grantpt(master.get()), 0);
    ASSERT_EQ(::unlockpt(master.get()), 0);
    // ptsname returns a buffer that a later call may overwrite, so the path is copied into a
    // string at once.
    const std::string port = ::ptsname(master.get());
    ASSERT_EQ(error_of(call(*app, "serial_monitor_start", {{"port", port}, {"baud", 115200}})), "ok: null");
    // Sent only after the start command has answered. The event carries "hello" alone: the
    // carriage return and line feed end the line and aren't part of it.
    ASSERT_EQ(::write(master.get(), "hello\r\n", 7), 7);
    auto events = app->wait_for_events(1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, "serialMonitor");
    EXPECT_EQ(events[0].second, json({{"line", "hello"}}));
    EXPECT_EQ(error_of(call(*app, "serial_monitor_stop", json::object())), "ok: null");
    // The count is the total since the app was made, so 2 means the line from before plus the
    // closing event.
    events = app->wait_for_events(2);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].second, json({{"closed", "Stopped watching " + port}}));
}

TEST(OwnCommands, Answers) {
    auto app = app_with_handles();
    auto radio = app->state().get<Radio>();
    // The flag is read back from the same Radio object that the command finds in the registry, so
    // the answer "null" is not the only proof that it worked.
    EXPECT_EQ(error_of(call(*app, "radio_set_no_nodes", {{"on", true}})), "ok: null");
    EXPECT_TRUE(radio->no_nodes());
    EXPECT_EQ(error_of(call(*app, "radio_set_no_nodes", {{"on", false}})), "ok: null");
    EXPECT_FALSE(radio->no_nodes());

    EXPECT_EQ(error_of(call(*app, "list_devices", json::object())), "ok: []");
    EXPECT_EQ(error_of(call(*app, "reprobe_device", {{"key", "/dev/ttyUSB9"}})), "ok: null");
    EXPECT_EQ(error_of(call(*app, "store_forward_routers", json::object())), "ok: []");
    EXPECT_EQ(error_of(call(*app, "waypoints", json::object())), store::history_not_open);
    EXPECT_EQ(error_of(call(*app, "delivery_history", {{"days", 0}})), store::history_not_open);

    // History commands answer the mesh side's JSON, parsed.
    auto status = call(*app, "storage_status", json::object());
    ASSERT_TRUE(status) << status.error().message();
    // Storage that failed to open is not a failed call: the status comes back with nothing open
    // and the reason in `error`.
    EXPECT_TRUE((*status)["open"].is_null());
    EXPECT_TRUE((*status)["error"].is_string());
    // A query of blanks finds nothing without needing the history, so it succeeds where the next
    // command reports that the history isn't open.
    EXPECT_EQ(error_of(call(*app, "search_messages", {{"query", "  "}})), "ok: []");
    EXPECT_EQ(error_of(call(*app, "mark_read", {{"conv", "ch:0"}})), store::history_not_open);

    auto svg = call(*app, "qr_svg", {{"text", "https://example.org/#abc"}});
    ASSERT_TRUE(svg) << svg.error().message();
    auto text = svg->get<std::string>();
    EXPECT_TRUE(text.starts_with("<?xml")) << text;
    // Both the dark and the light colour have to be written out in the picture.
    EXPECT_NE(text.find("fill=\"#000000\""), std::string::npos);
    EXPECT_NE(text.find("fill=\"#ffffff\""), std::string::npos);
    // The largest QR code holds 2953 bytes at its lowest error correction, so 8000 bytes can't fit
    // and must give an error, not a cut-off code.
    EXPECT_EQ(error_of(call(*app, "qr_svg", {{"text", std::string(8000, 'x')}})), "data too long");
}

}  // namespace
}  // namespace zorvi::app::dispatch
