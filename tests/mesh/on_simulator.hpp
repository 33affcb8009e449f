#pragma once

// The mesh side against the real session on a simulated radio over loopback TCP, started as the
// application wires it: the mesh task and the radio-log watcher on the session's hooks.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "mesh/explanation.hpp"
#include "mesh/log_watcher.hpp"
#include "mesh/send.hpp"
#include "mesh_harness.hpp"
#include "radio/open_link.hpp"
#include "runtime/runtime.hpp"
#include "session/session.hpp"
#include "simulated_radio.hpp"
#include "store/store.hpp"
#include "support/eventually.hpp"
#include "support/store_access.hpp"

namespace zorvi::mesh::testing {

using namespace std::chrono_literals;
using test_support::eventually;

constexpr std::uint32_t own = 0x0a1b2c3d;
constexpr std::uint32_t remote = 0x10000001;

template <class T>
inline T run(asio::awaitable<T> a) {
    return asio::co_spawn(runtime::scheduler(), std::move(a), asio::use_future).get();
}

inline sim::RadioModel model_with(std::vector<::meshtastic::NodeInfo> nodes) {
    auto m = sim::RadioModel::standard(own);
    m.nodes = std::move(nodes);
    return m;
}

struct OnSimulator {
    sim::SimulatedRadio sim;
    MeshHarness h;
    radio::Radio radio{radio::RadioOptions{1ms}};
    session::Session::Started started;
    std::atomic<bool> task_ended{false};
    std::atomic<bool> watcher_ended{false};
    std::uint16_t port = 0;

    explicit OnSimulator(std::vector<::meshtastic::NodeInfo> nodes = sim::make_nodes(2, remote))
        : OnSimulator(model_with(std::move(nodes))) {}
    explicit OnSimulator(sim::RadioModel model) : sim(std::move(model)) {
        port = sim.listen_tcp();
        auto link = run(radio::open_link(radio::TcpTarget{"127.0.0.1", port}));
        EXPECT_TRUE(link);
        session::StartHooks hooks;
        // The mesh part of the application's event sink: every FromRadio into the task's queue.
        hooks.make_sink = [](link::Sender<meshtastic::FromRadio> tx) -> radio::EventSink {
            return [tx](const radio::SessionEvent& e) {
                if (const auto* m = std::get_if<radio::session_event::FromRadio>(&e)) tx.send(m->message);
            };
        };
        hooks.spawn_log_watcher = [this](session::Broadcast<std::string>::Reader lines) {
            asio::co_spawn(runtime::scheduler(), watch_radio_log(std::move(lines), h.mesh),
                           [this](std::exception_ptr) { watcher_ended = true; });
        };
        hooks.spawn_mesh_task = [this](link::Receiver<meshtastic::FromRadio> rx, std::shared_ptr<radio::Session> s) {
            asio::co_spawn(runtime::scheduler(), run_mesh_task(std::move(rx), h.mesh, std::move(s)),
                           [this](std::exception_ptr) { task_ended = true; });
        };
        auto options = session::SessionOptions{};
        options.give_up_after = 5s;
        // Tests ask for traceroutes and the like back to back; the radio's pacing is the session's test.
        options.send_rate_window = 0s;
        started = session::Session::start(radio, radio::TcpTarget{"127.0.0.1", port}, std::move(*link),
                                          std::make_shared<std::atomic<bool>>(false), std::move(hooks), options);
    }
    ~OnSimulator() {
        if (started.session) {
            started.session->shut_down();
            run(started.task.wait());
        }
        // The mesh task drains its queue and the watcher its lines once the session is let go;
        // both must be done before the harness they report to goes.
        started.session.reset();
        radio.clear_connection(radio::TcpTarget{"127.0.0.1", port});
        EXPECT_TRUE(eventually([&] { return task_ended.load() && watcher_ended.load(); }, 30s));
    }
    session::Session& session() { return *started.session; }
    std::shared_ptr<store::Store> store() { return h.mesh->history(); }
    std::vector<std::string> kinds(std::uint32_t id) {
        auto row = store()->delivery(id);
        std::vector<std::string> out;
        if (row && *row)
            for (const auto& e : (*row)->events) out.push_back(e.kind);
        return out;
    }
    std::string verdict_title(std::uint32_t id) {
        auto row = store()->delivery(id);
        return explain_delivery(**row, {store().get(), own}).title;
    }
    std::string status(std::uint32_t id) {
        auto conn = store::ConnectionAccess::of(*store());
        auto stmt = store::sql::Stmt::prepare(conn.db(), "SELECT status FROM messages WHERE packet_id = ?1");
        (void)stmt->bind(1, std::int64_t{id});
        return *stmt->step() ? *stmt->text(0) : std::string("(none)");
    }
    // Status moves follow the appended event on the mesh task's thread.
    bool status_becomes(std::uint32_t id, const std::string& want) {
        return eventually([&] { return status(id) == want; });
    }
    Result<store::StoredMessage> send(std::string conv, std::string text, std::uint32_t reply = 0, bool emoji = false) {
        return run(send_to_conversation(*h.mesh, session(), std::move(conv), std::move(text), reply, emoji));
    }
    bool ends_with(std::uint32_t id, std::vector<std::string> tail) {
        return eventually([&] {
            auto k = kinds(id);
            return k.size() >= tail.size() && std::equal(tail.rbegin(), tail.rend(), k.rbegin());
        });
    }
};

}  // namespace zorvi::mesh::testing
