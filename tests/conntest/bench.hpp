/*
 * Bench wires a Mesh with its history in a temporary directory to a Session on the simulated
 * radio: the session's sink puts each incoming packet in a queue, and the mesh task takes it from
 * there. StepClock ties this to the test's time: around each step it asks Bench::settled, which
 * compares the outgoing messages noted so far with the scripts and the stored events. A test calls
 * script() first and then runs test(), because the scripts are read without a lock while the test
 * is under way. The destructor waits for the tasks whose callbacks point into the bench.
 */
#pragma once

// The connection test against the real session, mesh task and history on a simulated radio over
// loopback TCP, with a stepped clock: a sleep first waits (in real time) until everything the
// simulator was scripted to answer so far is in the history, then moves the test's time on and
// sends the delayed answers that have come due. Virtual time also stamps what the mesh records,
// so waits, deadlines and confirmation times are exact without anyone waiting for them.

#include <gtest/gtest.h>

#include <asio.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "conntest/conn_test.hpp"
#include "link/queue.hpp"
#include "mesh/mesh.hpp"
#include "mesh/mesh_task.hpp"
#include "radio/open_link.hpp"
#include "runtime/runtime.hpp"
#include "session/session.hpp"
#include "simulated_radio.hpp"
#include "support/eventually.hpp"
#include "support/memory_keyring.hpp"
#include "support/temp_dir.hpp"

namespace zorvi::conntest::testing {

using namespace std::chrono_literals;
using nlohmann::json;
using test_support::eventually;

constexpr std::uint32_t own = 0x0a1b2c3d;
constexpr std::uint32_t remote = 0x10000001;
constexpr std::uint32_t relay_a = 0x10000002;
constexpr std::uint32_t relay_b = 0x10000003;
// Added to the stepped clock's ms to stamp the history, so 1500 ms on the clock is stored as
// 1'700'000'001'500.
constexpr std::int64_t t0 = 1'700'000'000'000;

template <class T>
T run(asio::awaitable<T> a) {
    // Blocks the calling thread until the coroutine ends and rethrows what it threw, so it belongs
    // on the test's own thread, not inside a coroutine on the scheduler.
    return asio::co_spawn(runtime::scheduler(), std::move(a), asio::use_future).get();
}

class StepClock final : public TestClock {
public:
    std::atomic<std::int64_t> ms{0};
    // Holds every sleep while raised.
    std::atomic<bool> hold{false};
    // Polled about every millisecond while a sleep waits; when empty, sleeps are held back by
    // `hold` alone.
    std::function<bool()> settled;

    time_point now() override { return time_point(std::chrono::milliseconds(ms.load())); }

    asio::awaitable<void> sleep(std::chrono::milliseconds d) override {
        // The first gate lets answers already sent be stored under the old time; the second lets
        // those that fire_due just sent be stored under the new time, before the caller looks at
        // the history. Without either, an event's stamp would depend on thread timing.
        co_await gate();
        ms += d.count();
        fire_due();
        co_await gate();
    }

    void defer(std::chrono::milliseconds delay, std::function<void()> send) {
        std::lock_guard lock(mu_);
        // The due time counts from the clock at the moment of the call: a 1000 ms delay deferred
        // at 250 is due once the clock reaches 1250.
        due_.push_back({ms.load() + delay.count(), std::move(send)});
    }
    unsigned fired() const { return fired_.load(); }

private:
    struct Due {
        std::int64_t at;
        std::function<void()> send;
    };

    asio::awaitable<void> gate() {
        // The limit is in real time, since the stepped clock stands still here. When it is passed
        // the test is marked as failed and the sleep goes on, so a lost answer can't hang the run.
        const auto limit = std::chrono::steady_clock::now() + 60s;
        while (hold.load() || (settled && !settled())) {
            if (std::chrono::steady_clock::now() > limit) {
                ADD_FAILURE() << "the simulator's scripted answers never reached the history";
                co_return;
            }
            asio::steady_timer t(co_await asio::this_coro::executor, 1ms);
            co_await t.async_wait(asio::use_awaitable);
        }
    }

    // Takes out everything due at or before the current time, then sends it with the lock
    // released, because a send that calls defer would otherwise lock mu_ a second time.
    void fire_due() {
        std::vector<std::function<void()>> now;
        {
            std::lock_guard lock(mu_);
            std::erase_if(due_, [&](Due& d) {
                if (d.at > ms.load()) return false;
                now.push_back(std::move(d.send));
                return true;
            });
        }
        for (auto& send : now) {
            send();
            // Raised only after the send has run; expected_kind reads this count to tell which
            // delayed answers should be in the history.
            ++fired_;
        }
    }

    std::mutex mu_;
    std::vector<Due> due_;
    std::atomic<unsigned> fired_{0};
};

struct Note {
    std::string type;
    json data;
    std::int64_t at;   // the stepped clock's ms
    std::string text;  // the data as the page receives it, members in their written order
};

// The three nodes are numbered from `remote` on, which gives the relay constants their names.
// Tests send on channel 1, which has a 32-byte key; channel 2 has a one-byte key, and a connection
// test on it is refused.
inline sim::RadioModel bench_model() {
    auto m = sim::RadioModel::standard(own);
    m.nodes = sim::make_nodes(3, remote);
    const char* names[] = {"Far Hill", "Relay A", "Relay B"};
    for (std::size_t i = 0; i < 3; ++i) m.nodes[i].mutable_user()->set_long_name(names[i]);
    auto& slot = m.channels.at(1);
    slot.set_role(::meshtastic::Channel_Role_SECONDARY);
    slot.mutable_settings()->set_name("private");
    slot.mutable_settings()->set_psk(std::string(32, 'k'));
    auto& open = m.channels.at(2);
    open.set_role(::meshtastic::Channel_Role_SECONDARY);
    open.mutable_settings()->set_name("open");
    open.mutable_settings()->set_psk(std::string(1, '\x01'));
    return m;
}

// A config entry holds one kind of settings at a time, so the has_lora check matters: mutable_lora
// on another entry would replace what it holds.
inline void set_hop_limit(sim::RadioModel& m, std::uint32_t hops) {
    for (auto& c : m.config)
        if (c.has_lora()) c.mutable_lora()->set_hop_limit(hops);
}

class Bench {
public:
    explicit Bench(sim::RadioModel model = bench_model()) : sim(std::move(model)) {
        mesh::MeshStorageOptions o;
        o.keyring = keyring;
        o.vault.kdf = vault::KdfCost::cheap();
        o.flush.executor = flush_io.get_executor();
        o.store.clock = [this] { return t0 + clock.ms.load(); };
        mesh::MeshTimings timings;
        // One hour whatever the argument, far above the 76 s the test waits for a message at hop
        // limit 7, so that the scripted answers decide the outcomes.
        timings.outcome_delay = [](std::uint32_t) { return std::chrono::milliseconds(std::chrono::hours(1)); };
        mesh = std::make_shared<mesh::Mesh>(dir.path() / "history", recorder(), std::move(o), std::move(timings));
        mesh->open_storage();
        clock.settled = [this] { return settled(); };
        sim.run_delays_with([this](std::chrono::milliseconds d, std::function<void()> send) {
            clock.defer(d, std::move(send));
        });

        // The port is known only once the simulator listens, and both the link and the session's
        // target need it.
        port = sim.listen_tcp();
        auto link = run(radio::open_link(radio::TcpTarget{"127.0.0.1", port}));
        EXPECT_TRUE(link);
        session::StartHooks hooks;
        hooks.make_sink = [](link::Sender<meshtastic::FromRadio> tx) -> radio::EventSink {
            return [tx](const radio::SessionEvent& e) {
                // Other session events are dropped here; only packets from the radio reach the
                // mesh task.
                if (const auto* m = std::get_if<radio::session_event::FromRadio>(&e)) tx.send(m->message);
            };
        };
        hooks.spawn_mesh_task = [this](link::Receiver<meshtastic::FromRadio> rx, std::shared_ptr<radio::Session> s) {
            asio::co_spawn(runtime::scheduler(), mesh::run_mesh_task(std::move(rx), mesh, std::move(s)),
                           [this](std::exception_ptr) { task_ended = true; });
        };
        session::SessionOptions options;
        options.give_up_after = 20s;
        started = session::Session::start(radio, radio::TcpTarget{"127.0.0.1", port}, std::move(*link),
                                          std::make_shared<std::atomic<bool>>(false), std::move(hooks), options);
        // relay_b is the last of the model's nodes, so its presence stands for the whole list. A
        // test that started earlier could find no name for Far Hill.
        EXPECT_TRUE(eventually(
            [&] {
                auto store = mesh->history();
                if (!store) return false;
                auto last = store->node(relay_b);
                return last && *last;
            },
            30s))
            << "the radio's history never opened with its nodes";
    }

    ~Bench() {
        // The mesh task's completion handler writes to task_ended through `this`, so the members
        // must stay alive until the handler has run.
        started.session->shut_down();
        run(started.task.wait());
        started.session.reset();
        radio.clear_connection(radio::TcpTarget{"127.0.0.1", port});
        EXPECT_TRUE(eventually([&] { return task_ended.load(); }, 30s));
    }

    radio::Session& session() { return *started.session; }

    // Records every notification with the clock's time; "connTest" ones also go to `on_step`.
    mesh::NotificationSink recorder() {
        return [this](std::string_view type, const nlohmann::ordered_json& ordered) {
            // Converting to plain json sorts the members by name, which is why the ordered text is
            // kept beside it for tests that check the order.
            const json data = ordered;
            std::function<void(const json&)> hook;
            {
                std::lock_guard lock(mu);
                notes.push_back({std::string(type), data, clock.ms.load(), ordered.dump()});
                // Copied under the lock and called after it is released, so that a hook may call
                // notes_of, which takes the same mutex.
                hook = on_step;
            }
            if (type == "connTest" && hook) hook(data);
        };
    }

    std::vector<Note> notes_of(std::string_view type) {
        std::lock_guard lock(mu);
        std::vector<Note> out;
        for (const auto& n : notes)
            if (n.type == type) out.push_back(n);
        return out;
    }

    std::size_t texts_received() const {
        std::size_t n = 0;
        for (const auto& p : sim.packets_from_client())
            if (p.has_decoded() && p.decoded().portnum() == ::meshtastic::TEXT_MESSAGE_APP) ++n;
        return n;
    }

    // With `on` the messages go through another Mesh while session, cancel flag and clock stay
    // those of the bench. The bench must outlive the coroutine, which refers to them.
    asio::awaitable<Result<ConnTestResult>> test(Plan plan, mesh::Mesh* on = nullptr) {
        auto sink = recorder();
        auto testing = run_connection_test(on ? *on : *mesh, session(), std::move(sink), plan, cancel, clock);
        co_return co_await std::move(testing);
    }

    // The copy kept here and the simulator's must match, since expected_kind finds a message's
    // script by its place in the order of sending.
    void script(std::vector<sim::TextScript> s) {
        scripts = s;
        sim.script_text_messages(std::move(s));
    }

    // Declared first and so destroyed last, after the mesh whose history files are in it.
    test_support::TempDir dir;
    std::shared_ptr<test_support::MemoryKeyring> keyring = std::make_shared<test_support::MemoryKeyring>();
    // Bench never runs this context, so work posted to its executor stays queued.
    asio::io_context flush_io;
    StepClock clock;
    std::atomic<bool> cancel{false};
    std::shared_ptr<mesh::Mesh> mesh;
    sim::SimulatedRadio sim;
    radio::Radio radio{radio::RadioOptions{1ms}};
    session::Session::Started started;
    std::atomic<bool> task_ended{false};
    std::uint16_t port = 0;
    // Whether the messages' outcomes are expected in this bench's history.
    bool history_visible = true;
    std::function<void(const json&)> on_step;

private:
    // The last event each scripted message must have in the history before time moves on.
    std::string expected_kind(std::size_t i, bool broadcast, std::size_t delayed_before) const {
        // Messages beyond the end of the list are judged by a default TextScript.
        const auto s = i < scripts.size() ? scripts[i] : sim::TextScript{};
        using K = sim::TextScript::Kind;
        if (s.kind == K::refused) return "refused";
        // Delayed answers are taken to fire in the order of their messages. With delays of 1000
        // and 1500 ms and one answer fired, the first message (0 before it) must show its outcome,
        // while the second (1 before it) needs only "transmitted".
        if (s.delay.count() > 0 && delayed_before >= clock.fired()) return "transmitted";
        switch (s.kind) {
        // The same script ends differently by addressee: a broadcast is at best repeated by a
        // neighbour, while a direct message is confirmed.
        case K::ack: return broadcast ? "repeated" : "confirmed";
        case K::error: return "error";
        case K::unconfirmed: return broadcast ? "noConfirmation" : "error";
        case K::repeated: return "repeated";
        default: return "transmitted";
        }
    }

    bool settled() {
        std::vector<std::pair<std::uint32_t, bool>> sent;
        for (const auto& n : notes_of("message")) {
            const auto& d = n.data;
            // Matches the start of the test's message texts. If that wording changes, no message
            // is found here and the clock no longer waits for answers.
            if (!d.value("outgoing", false) || !d.value("text", std::string()).starts_with("Zorvi connection test"))
                continue;
            sent.push_back({d.value("packetId", 0u), d.value("toNode", 0u) == meshtastic::broadcast_address});
        }
        // A message is noted by the mesh independently of its arrival at the simulator, so the
        // count has to catch up before its answer can be expected.
        if (texts_received() < sent.size()) return false;
        auto store = mesh->history();
        // Without a history to look in, arrival at the simulator is all that can be waited for.
        if (!history_visible || !store) return true;
        std::size_t delayed = 0;
        for (std::size_t i = 0; i < sent.size(); ++i) {
            // `delayed` counts the delayed scripts before message i, so it is raised only after
            // this message has been judged.
            const auto want = expected_kind(i, sent[i].second, delayed);
            if (i < scripts.size() && scripts[i].delay.count() > 0) ++delayed;
            auto row = store->delivery(sent[i].first);
            if (!row || !*row) return false;
            bool found = false;
            for (const auto& e : (*row)->events) found = found || e.kind == want;
            if (!found) return false;
        }
        return true;
    }

    std::mutex mu;
    std::vector<Note> notes;
    std::vector<sim::TextScript> scripts;
};

}  // namespace zorvi::conntest::testing
