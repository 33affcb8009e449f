// One incoming message against 20 running message handlers, half of them naming a sender, with a
// history of 3,000 nodes and a radio that knows as many; against the least work that gives the
// same answers (the sender looked up by number in the history, the channel's name read from one
// copy of the radio's state), in turns.

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <asio.hpp>

#include <memory>

#include "../tests/support/fake_session.hpp"
#include "../tests/support/memory_keyring.hpp"
#include "../tests/support/store_access.hpp"
#include "../tests/support/temp_dir.hpp"
#include "in_turns.hpp"
#include "mesh/mesh.hpp"
#include "runtime/runtime.hpp"
#include "script/engine/engine.hpp"
#include "script/engine/triggers.hpp"
#include "store/store.hpp"

namespace zorvi::script {
namespace {

constexpr int node_count = 3'000;
constexpr std::uint32_t radio_num = 0xbe7c4003;
// Node 2234 is the seeded row with i = 1234, named "Node 1234". It has to stay within 1000 to
// 3999, or the baseline's look-up finds no row.
constexpr std::uint32_t sender = 1000 + 1234;

void seed_history(store::Store& history) {
    auto conn = store::ConnectionAccess::of(history);
    auto& db = conn.db();
    (void)db.exec("BEGIN");
    // Prepared once and run for every row. SQLite takes no new bindings on a statement that has
    // been stepped until it is reset, hence the reset at the end of each turn.
    auto node = *store::sql::Stmt::prepare(
        db, "INSERT INTO nodes(num, info, first_seen, last_heard) VALUES (?1, ?2, 1700000000000, ?3)");
    for (int i = 0; i < node_count; ++i) {
        // For i = 1234 this gives num 2234, id "!000008ba", long name "Node 1234" and battery
        // level 20 + 19 = 39. radio_state builds its nodes by the same formulas, so history and
        // radio agree on who each number is.
        auto info = fmt::format(R"({{"deviceMetrics":{{"batteryLevel":{}}},"num":{},)"
                                R"("user":{{"id":"!{:08x}","longName":"Node {}","shortName":"N{}"}}}})",
                                20 + i % 81, 1000 + i, 1000 + i, i, i % 100);
        (void)node.bind(1, std::int64_t{1000 + i});
        (void)node.bind(2, std::string_view(info));
        (void)node.bind(3, std::int64_t{1'700'000'000'000} + i * 1000);
        (void)node.run();
        node.reset();
    }
    (void)db.exec("COMMIT");
}

radio::RadioState radio_state() {
    radio::RadioState state;
    for (int i = 0; i < node_count; ++i) {
        meshtastic::NodeInfo n;
        n.num = 1000 + i;
        n.user.emplace();
        n.user->id = fmt::format("!{:08x}", 1000 + i);
        n.user->long_name = fmt::format("Node {}", i);
        n.user->short_name = fmt::format("N{}", i % 100);
        // Seconds here, milliseconds in the history's last_heard column: both stand for the same
        // moment for a given i.
        n.last_heard = 1'700'000'000 + i;
        n.device_metrics.emplace().battery_level = 20 + i % 81;
        state.nodes[n.num] = n;
    }
    for (int i = 0; i < 8; ++i) {
        meshtastic::Channel c;
        c.index = i;
        // Channel 0 gets role 1, channels 1 and 2 get role 2, and channels 3 to 7 get role 0.
        c.role = i == 0 ? 1 : i < 3 ? 2 : 0;
        c.settings = meshtastic::ChannelSettings{};
        // The one channel with a name, and the one the message arrives on; the baseline adds its 9
        // characters to the answer.
        if (i == 1) c.settings->name = "Storm Ops";
        state.channels.push_back(c);
    }
    state.config.emplace_back().payload_variant.set_lora().modem_preset = 0;
    return state;
}

// Ten handlers naming other senders, ten narrowed by text or channel: none of them fires, so
// what is timed is the matching, not the runs.
std::string handlers() {
    std::string source;
    // These names are "Node 2000" to "Node 2009". They belong to seeded nodes 3000 to 3009, so the
    // names are known but none is the sender's.
    for (int i = 0; i < 10; ++i) source += fmt::format("when message from \"Node {}\"\n  log hi\n", 2000 + i);
    // Looks for "report0" to "report4", none of which occurs in the text "all quiet".
    for (int i = 0; i < 5; ++i) source += fmt::format("when message contains report{}\n  log hi\n", i);
    // Channels 3 to 7, while the message comes in on channel 1. Changing the message's channel or
    // text can make a handler fire and void the run.
    for (int i = 0; i < 5; ++i) source += fmt::format("when message on {}\n  log hi\n", 3 + i);
    return source;
}

template <class T>
T on_scheduler(asio::awaitable<T> task) {
    // Blocks the calling thread until the task is done and rethrows what it threw. Call it from
    // outside the scheduler: a scheduler thread waiting here could be the one the task needs.
    return asio::co_spawn(runtime::scheduler(), std::move(task), asio::use_future).get();
}

// The sender's record by one indexed look-up, and the channel's name from one copy of the state.
asio::awaitable<std::size_t> baseline(std::shared_ptr<mesh::Mesh> mesh, std::shared_ptr<radio::Session> session,
                                      std::uint32_t from, std::uint32_t channel) {
    // The shared pointers are parameters by value, so the coroutine's frame keeps mesh and session
    // alive across the co_await below.
    auto row = mesh->history()->node(from);
    auto copying = session->snapshot();
    const auto state = co_await std::move(copying);
    // Both levels must hold, the look-up's success and a row being found, before the record is
    // read; otherwise the answer starts from 0.
    std::size_t answer = row && *row ? (**row).info.size() : 0;
    for (const auto& c : state.channels)
        if (std::uint32_t(c.index) == channel && c.settings) answer += c.settings->name.size();
    co_return answer;
}

void BM_MessageAgainstTwentyHandlers(benchmark::State& state) {
    // Declared first so that it is destroyed last, after this function has let go of the engine
    // and the mesh that keep files in it.
    test_support::TempDir dir;
    mesh::MeshStorageOptions options;
    options.keyring = std::make_shared<test_support::MemoryKeyring>();
    options.vault.kdf = vault::KdfCost::cheap();
    auto mesh = std::make_shared<mesh::Mesh>(dir / "history", nullptr, std::move(options));
    mesh->open_storage();
    auto history = mesh->open_history(radio_num);
    if (!history) {
        state.SkipWithError("couldn't open the history");
        return;
    }
    seed_history(*history);
    auto session = std::make_shared<test_support::FakeSession>();
    session->state = radio_state();
    radio::Radio radio;
    radio.set_current_session(session);
    // The engine's callback holds a reference to this counter, so it is declared before the engine
    // and outlives that local.
    std::size_t fired = 0;
    auto engine = Engine::make(mesh, radio.follow_session(), [&](std::string_view kind, const nlohmann::json&) {
        fired += kind == "scriptLog";
    });
    ScriptDef def;
    def.id = "bench";
    def.source = handlers();
    engine->put_scripts({def});
    if (!engine->start_script("bench", false)) {
        state.SkipWithError("the script did not start");
        return;
    }
    // Drops whatever was logged while the script started, so the check after the runs counts only
    // what the messages set off.
    fired = 0;
    const auto scripts = engine->running_scripts();
    const nlohmann::json message = {{"fromNode", sender}, {"toNode", 0xFFFFFFFFu}, {"channel", 1},
                                    {"text", "all quiet"}, {"outgoing", false}, {"emoji", false}};
    std::size_t answers = 0;
    // Both sides go through on_scheduler, so the cost of the hop to the scheduler and back is in
    // both times.
    bench::in_turns(
        state, [&] { on_scheduler(dispatch_mesh_event(engine, scripts, message)); },
        [&] { answers += on_scheduler(baseline(mesh, session, sender, 1)); });
    // A handler that fired would have added its run to the matching time, so the figures are
    // rejected.
    if (fired != 0) state.SkipWithError("a handler fired");
    if (answers == 0) state.SkipWithError("the baseline found nothing");
    engine->stop_all_scripts();
    radio.set_current_session(nullptr);
}
BENCHMARK(BM_MessageAgainstTwentyHandlers)->Unit(benchmark::kMicrosecond)->Iterations(2000)->UseManualTime();

}  // namespace
}  // namespace zorvi::script
