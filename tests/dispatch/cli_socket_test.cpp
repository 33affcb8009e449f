// Command lines through the real control socket of the program's set-up, run against the
// simulator over TCP and its remote admin node.

#include <gtest/gtest.h>

#include <asio.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <unistd.h>

#include "app/dispatch/handles.hpp"
#include "app/dispatch/wiring.hpp"
#include "app/setup.hpp"
#include "fake_app.hpp"
#include "ipc/support.hpp"
#include "meshtastic/admin.pb.h"
#include "runtime/runtime.hpp"
#include "session/supervisor.hpp"
#include "simulated_radio.hpp"
#include "support/scoped_env.hpp"
#include "support/command_call.hpp"
#include "support/eventually.hpp"

using zorvi::test_support::hang_limit;

namespace zorvi::app {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;
namespace pb = ::meshtastic;

constexpr std::uint32_t far_node = 0xa3f2c19e;
const std::string done_true = R"({"type":"done","ok":true})";
const std::string done_false = R"({"type":"done","ok":false})";

std::string reply_line(const char* level, const std::string& text) {
    // The server writes the members in this order; the JSON library would sort them.
    return std::string(R"({"type":"line","level":")") + level + R"(","text":)" + nlohmann::json(text).dump() + "}";
}

// A successful command-box answer of these {level, text} lines, as error_of below prints it.
std::string answer_of(const std::vector<std::pair<std::string, std::string>>& lines) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& [level, text] : lines) out.push_back({{"level", level}, {"text", text}});
    return "ok: " + out.dump();
}

template <class T>
T run_on_scheduler(asio::awaitable<T> work) {
    return asio::co_spawn(runtime::scheduler(), std::move(work), asio::use_future).get();
}

struct CliSocket : ::testing::Test {
    std::filesystem::path home =
        std::filesystem::temp_directory_path() / ("zorvi-cli-socket-" + std::to_string(::getpid()));
    std::filesystem::path socket = home / "org.zorvi-mesh.app" / "run" / "zorvi.sock";
    test_support::ScopedEnv env;  // put back when the fixture ends, for the binary's later tests
    std::shared_ptr<testing::FakeApp> app = std::make_shared<testing::FakeApp>();
    sim::SimulatedRadio sim;
    std::shared_ptr<Radio> radio;

    void SetUp() override {
        std::filesystem::create_directories(home);
        env.set("XDG_DATA_HOME", home.string()).set("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent");
        app->data = home / "org.zorvi-mesh.app";
        app->app_config.windows.push_back({.label = "main", .url = "/index.html", .title = "Zorvi"});
        ASSERT_TRUE(setup_app(*app));
        radio = app->state().get<Radio>();
        // The file is there from the bind, a moment before the socket listens.
        ASSERT_TRUE(test_support::eventually([&] {
            const int fd = ipc_test::connect_to(socket);
            if (fd >= 0) ::close(fd);
            return fd >= 0;
        })) << "the control socket did not come up";
        sim.add_admin_node(far_node);
    }
    void TearDown() override {
        run_on_scheduler(session::disconnect_radio(radio));
        sim.simulator().wait_for_tcp_clients(0, hang_limit);
        // The end of the connection still saves the remembered radio: its temporary file may come
        // and go while the folder is removed.
        EXPECT_TRUE(test_support::eventually([&] {
            std::error_code ec;
            std::filesystem::remove_all(home, ec);
            return !ec;
        }));
    }

    // Connects the set-up's radio handle to the simulator through the program's own wiring (so
    // the scripts see the session too), with a short wait for remote answers.
    void connect() {
        radio::Target target = radio::TcpTarget{"127.0.0.1", sim.listen_tcp()};
        auto wiring = app->state().get<ConnectionWiring>();
        ASSERT_NE(wiring, nullptr);
        auto hooks = wiring->hooks(target);
        hooks.session.remote_admin_timeout = 1000ms;
        ASSERT_TRUE(run_on_scheduler(session::connect_radio(radio, target, hooks)));
        ASSERT_TRUE(sim.wait_for_handshakes(1, 10s));
        // Ready once the radio's node number has reached the session.
        ASSERT_TRUE(test_support::eventually([&] { return talk({"--no-nodes"}) == Lines{done_true}; }));
    }

    Lines talk(const std::vector<std::string>& words) {
        nlohmann::json request{{"words", words}};
        return ipc_test::talk(socket, request.dump() + "\n");
    }

    // The admin requests that reached the far node, without the session-key requests.
    std::vector<pb::AdminMessage> far_requests() {
        std::vector<pb::AdminMessage> out;
        for (const auto& p : sim.packets_from_client()) {
            if (p.to() != far_node || p.decoded().portnum() != pb::ADMIN_APP) continue;
            pb::AdminMessage m;
            if (!m.ParseFromString(p.decoded().payload())) continue;
            if (m.has_get_config_request() && m.get_config_request() == pb::AdminMessage_ConfigType_SESSIONKEY_CONFIG)
                continue;
            out.push_back(m);
        }
        return out;
    }
};

TEST_F(CliSocket, AnswersVersionAndRefusesConnectionOptions) {
    EXPECT_EQ(talk({"--version"}), (Lines{reply_line("error", "Zorvi isn't connected to a radio"), done_false}));
    connect();
    EXPECT_EQ(talk({"zorvi", "--version"}),
              (Lines{reply_line("did", "Zorvi 0.1.0 (meshtastic CLI 2.7.11 compatible)"), done_true}));
    EXPECT_EQ(talk({"--ble", "--info"}),
              (Lines{reply_line("error", "--ble isn't used here: commands go to the radio Zorvi is connected to"),
                     done_false}));
    EXPECT_EQ(talk({"--debug", "--ch-long"}).front(),
              reply_line("error", "ambiguous option: --ch-long could match --ch-longslow, --ch-longmod, "
                                  "--ch-longmoderate, --ch-longfast, --ch-longturbo"));
}

TEST_F(CliSocket, ReadsTheRemoteDestinationsSettingsFirst) {
    connect();
    auto lines = talk({"--get", "lora", "--dest", sim::node_id(far_node)});
    // The section printed is the one the remote node answered with.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], reply_line("did", "Reading settings from !a3f2c19e over the mesh\u2026"));
    EXPECT_TRUE(lines[1].starts_with(R"({"type":"line","level":"did","text":"lora: {)")) << lines[1];
    EXPECT_EQ(lines[2], done_true);
    // Only the section the line prints is asked for.
    auto asked = far_requests();
    ASSERT_EQ(asked.size(), 1u);
    ASSERT_TRUE(asked[0].has_get_config_request());
    EXPECT_EQ(asked[0].get_config_request(), pb::AdminMessage_ConfigType_LORA_CONFIG);
}

TEST_F(CliSocket, SkipsARefusedModuleAndEndsOnAnIgnoredConfigSection) {
    connect();
    sim.script_admin_answers(far_node, [](const pb::AdminMessage& m) -> std::optional<sim::AckScript> {
        if (m.has_get_module_config_request() && m.get_module_config_request() == 3)
            return sim::AckScript::routing_error(pb::Routing_Error_NOT_AUTHORIZED);
        return std::nullopt;
    });
    auto refused = talk({"--info", "--dest", sim::node_id(far_node)});
    ASSERT_GE(refused.size(), 8u);
    EXPECT_EQ(refused.front(), reply_line("did", "Reading settings from !a3f2c19e over the mesh\u2026"));
    EXPECT_EQ(refused.back(), done_true);
    // The refused module is left out of the module sections the node did hand over.
    const auto modules = std::find_if(refused.begin(), refused.end(), [](const std::string& l) {
        return l.find("Module preferences: [") != std::string::npos;
    });
    ASSERT_NE(modules, refused.end());
    EXPECT_NE(modules->find("mqtt"), std::string::npos) << *modules;
    EXPECT_EQ(modules->find("storeForward"), std::string::npos) << *modules;
    EXPECT_EQ(far_requests().size(), 31u);

    sim.script_admin_answers(far_node, [](const pb::AdminMessage& m) -> std::optional<sim::AckScript> {
        if (m.has_get_config_request() && m.get_config_request() == pb::AdminMessage_ConfigType_LORA_CONFIG)
            return sim::AckScript::silence();
        return std::nullopt;
    });
    auto ignored = talk({"--set-owner", "Far", "--set", "lora.hop_limit", "3", "--dest", sim::node_id(far_node)});
    EXPECT_EQ(ignored,
              (Lines{reply_line("did", "Reading settings from !a3f2c19e over the mesh\u2026"),
                     reply_line("error", "No answer from !a3f2c19e within 1s. It may be out of range, asleep, or not "
                                         "have your radio's key in its admin keys."),
                     done_false}));
    // The read stopped at the LoRa section, after the owner.
    EXPECT_EQ(far_requests().size(), 31u + 2);
}

TEST_F(CliSocket, TheCommandBoxAnswersEveryLineAtOnce) {
    auto box = [&](const std::string& line, bool dry = false) {
        return testing::call_command(*app, "run_command", {{"line", line}, {"dryRun", dry}});
    };
    auto error_of = [](const Result<nlohmann::json>& r) { return r ? "ok: " + r->dump() : r.error().message(); };
    for (const char* line : {"", "--info"}) EXPECT_EQ(error_of(box(line)), "No radio connected") << line;
    connect();

    const struct {
        const char* line;
        std::string answer;
    } rows[] = {
        {"", "ok: []"},
        {"meshtastic", "ok: []"},
        {"  zorvi ", "ok: []"},
        {"--set-owner 'Base", "unclosed ' quote"},
        {"--bogus", R"(ok: [{"level":"error","text":"unrecognized argument: --bogus"}])"},
        // Options run in their groups' order: the read and the warning are kept when --listen,
        // last, is refused.
        {"--get lora.hop_limit --debug --listen",
         answer_of({{"did", "lora.hop_limit: 3"},
                    {"warn", "--debug has no effect in Zorvi (changes are always applied together)"},
                    {"error", "--listen and --reply keep running, so they work from the zorvi command. In scripts, "
                              "use \"when message \u2026\"; in the app, Logs \u203a Packets."}})},
    };
    for (const auto& row : rows) EXPECT_EQ(error_of(box(row.line)), row.answer) << row.line;

    auto listen = box("--listen");
    ASSERT_TRUE(listen) << listen.error().message();
    ASSERT_FALSE(listen->empty());
    EXPECT_EQ(listen->back()["level"], "error") << listen->dump();

    // The program word is dropped: the same lines either way.
    auto info = box("meshtastic --info");
    ASSERT_TRUE(info && !info->empty());
    EXPECT_EQ((*info)[0], (*box("--info"))[0]);

    const auto admin_before = sim.admin_log().size();
    auto dry = box("--set lora.hop_limit 4", true);
    ASSERT_TRUE(dry && !dry->empty()) << error_of(dry);
    for (const auto& line : *dry) EXPECT_TRUE(line["text"].get<std::string>().starts_with("Would")) << line.dump();
    EXPECT_EQ(sim.admin_log().size(), admin_before) << "a dry run sends nothing";
}

TEST_F(CliSocket, TheSocketTheCommandBoxAndAScriptShareOneExecutor) {
    connect();
    // The settings messages each caller leaves in the simulator, and the hop limit they set.
    auto changes_of = [&](const std::function<void()>& run) {
        const auto before = sim.admin_log().size();
        run();
        auto log = sim.admin_log();
        std::vector<std::string> names;
        std::optional<std::uint32_t> hops;
        for (std::size_t i = before; i < log.size(); ++i) {
            names.push_back(sim::admin_variant_name(log[i].message));
            if (log[i].message.has_set_config()) hops = log[i].message.set_config().lora().hop_limit();
        }
        return std::pair{names, hops};
    };
    auto settled = [&](std::size_t count) {
        return test_support::eventually([&] { return sim.admin_log().size() >= count; }, 20s);
    };
    auto socket = changes_of([&] { EXPECT_EQ(talk({"--set", "lora.hop_limit", "4"}).back(), done_true); });
    ASSERT_FALSE(socket.first.empty());
    EXPECT_EQ(socket.second, std::optional<std::uint32_t>(4));

    auto box = changes_of([&] {
        auto answer = testing::call_command(*app, "run_command", {{"line", "--set lora.hop_limit 5"}, {"dryRun", false}});
        ASSERT_TRUE(answer) << answer.error().message();
        EXPECT_NE(answer->back()["level"], "error") << answer->dump();
    });
    EXPECT_EQ(box.first, socket.first);
    EXPECT_EQ(box.second, std::optional<std::uint32_t>(5));

    auto scripted = changes_of([&] {
        ASSERT_TRUE(testing::call_command(*app, "scripts_list"));
        nlohmann::json def = {{"id", ""}, {"name", "Hops"}, {"source", "--set lora.hop_limit 4"},
                              {"perms", {{"settings", true}, {"danger", false}}}};
        auto saved = testing::call_command(*app, "script_save", {{"script", def}});
        ASSERT_TRUE(saved) << saved.error().message();
        const auto before = sim.admin_log().size();
        ASSERT_TRUE(testing::call_command(*app, "script_start", {{"id", (*saved)["id"]}, {"enabled", false}}));
        ASSERT_TRUE(settled(before + socket.first.size()))
            << testing::call_command(*app, "script_logs", {{"id", (*saved)["id"]}})->dump();
    });
    EXPECT_EQ(scripted.first, socket.first);
    EXPECT_EQ(scripted.second, std::optional<std::uint32_t>(4));
}

}  // namespace
}  // namespace zorvi::app
