// The configuration handshake of a radio with a 1,000- and a 5,000-node database over loopback TCP
// against the simulated radio: the time from the radio starting to write its frames to the session's "ready", beside the
// time the simulator needs to write the frames. The counter "ratio" is the first over the second.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <future>
#include <vector>

#include "in_turns.hpp"
#include "radio/open_link.hpp"
#include "runtime/runtime.hpp"
#include "session/session.hpp"
#include "simulated_radio.hpp"

namespace {

using namespace zorvi;
using Clock = std::chrono::steady_clock;

void handshake(benchmark::State& state, std::size_t nodes) {
    auto model = sim::RadioModel::standard();
    // Only the node list is replaced; the rest of the standard model is the same for both sizes.
    model.nodes = sim::make_nodes(nodes);
    sim::SimulatedRadio radio_sim(model);
    const auto port = radio_sim.listen_tcp();
    const radio::Target target = radio::TcpTarget{"127.0.0.1", port};
    double ready_ms = 0, write_ms = 0;
    std::vector<double> readies, ratios;
    std::size_t rounds = 0;

    for (auto _ : state) {
        state.PauseTiming();
        radio::Radio radio(radio::RadioOptions{std::chrono::milliseconds(0)});
        // The connection is made while the timer is paused, so the iteration time starts at
        // Session::start with a link already open.
        auto link = asio::co_spawn(runtime::scheduler(), radio::open_link(target), asio::use_future).get();
        if (!link) {
            state.SkipWithError(link.error().message().c_str());
            return;
        }
        // A promise can be set once, so each round needs its own. The hook and the sink share
        // ownership, which keeps it alive for as long as either may still be called.
        auto ready = std::make_shared<std::promise<Clock::time_point>>();
        session::StartHooks hooks;
        hooks.make_sink = [ready](link::Sender<zorvi::meshtastic::FromRadio>) {
            return [ready](const radio::SessionEvent& e) {
                // The time is taken inside the sink, so waking the waiting benchmark thread isn't
                // counted in ready_one.
                if (auto* s = std::get_if<radio::session_event::Status>(&e); s && s->phase == radio::Phase::ready)
                    ready->set_value(Clock::now());
            };
        };
        state.ResumeTiming();

        auto started = session::Session::start(radio, target, std::move(*link),
                                               std::make_shared<std::atomic<bool>>(false), hooks);
        const auto at_ready = ready->get_future().get();

        state.PauseTiming();
        // Waits until the simulator has recorded this round too: the first round waits for 1
        // handshake and reads index 0. Without it, at() could throw because the session can be
        // ready before the record is in.
        radio_sim.wait_for_handshakes(rounds + 1, std::chrono::seconds(10));
        const auto record = radio_sim.handshakes().at(rounds++);
        const double ready_one = std::chrono::duration<double, std::milli>(at_ready - record.began).count();
        const double write_one = std::chrono::duration<double, std::milli>(record.finished - record.began).count();
        ready_ms += ready_one;
        write_ms += write_one;
        readies.push_back(ready_one);
        ratios.push_back(ready_one / write_one);
        started.session->shut_down();
        // The session was started with this round's radio, so its task has to end before the radio
        // is destroyed at the end of the loop body.
        asio::co_spawn(runtime::scheduler(), started.task.wait(), asio::use_future).get();
        // The next round begins with PauseTiming, which needs a running timer.
        state.ResumeTiming();
    }
    state.counters["ready_ms"] = ready_ms / static_cast<double>(rounds);
    state.counters["sim_write_ms"] = write_ms / static_cast<double>(rounds);
    // A ratio of totals, so slow rounds weigh more than in ratio_median. Ready times of 10, 10 and
    // 40 ms against writes of 10 ms each give 2 here but a median of 1.
    state.counters["ratio"] = ready_ms / write_ms;
    // With no rounds, min_element and max_element return the end iterator, which must not be
    // dereferenced.
    if (readies.empty()) return;
    state.counters["ready_median_ms"] = bench::median(readies);
    state.counters["ready_best_ms"] = *std::min_element(readies.begin(), readies.end());
    state.counters["ready_worst_ms"] = *std::max_element(readies.begin(), readies.end());
    state.counters["ratio_median"] = bench::median(ratios);
}

void BM_SessionHandshakeThousandNodes(benchmark::State& state) { handshake(state, 1000); }
// Real time, because the work runs on other threads while this one waits, and its own CPU time
// would miss it.
BENCHMARK(BM_SessionHandshakeThousandNodes)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

// The back end's share of Connect to ready on a large mesh.
void BM_SessionHandshakeFiveThousandNodes(benchmark::State& state) { handshake(state, 5000); }
BENCHMARK(BM_SessionHandshakeFiveThousandNodes)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(7);

}  // namespace
