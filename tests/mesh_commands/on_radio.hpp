#pragma once

// The mesh commands against the real session on a simulated radio over loopback TCP, with the mesh
// task beside it as the application wires it, and a monotonic clock the test moves, so the
// session's limit of one waypoint per 30 s is there without anyone waiting for it.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "mesh/mesh_harness.hpp"
#include "radio/open_link.hpp"
#include "runtime/runtime.hpp"
#include "session/session.hpp"
#include "simulated_radio.hpp"
#include "support/eventually.hpp"

namespace zorvi::mesh_commands::testing {

using namespace std::chrono_literals;
using test_support::eventually;

constexpr std::uint32_t own = 0x0a1b2c3d;
constexpr std::uint32_t remote = 0x10000001;
constexpr std::uint32_t third = 0x10000002;

template <class T>
T run(asio::awaitable<T> a) {
    return asio::co_spawn(runtime::scheduler(), std::move(a), asio::use_future).get();
}

inline sim::RadioModel standard_model() {
    auto m = sim::RadioModel::standard(own);
    m.nodes = sim::make_nodes(2, remote);
    return m;
}

// Slot `index` becomes a secondary channel called `name`, with a key of its own.
inline void name_channel(sim::RadioModel& m, std::size_t index, const std::string& name,
                         ::meshtastic::Channel_Role role = ::meshtastic::Channel_Role_SECONDARY) {
    auto& slot = m.channels.at(index);
    slot.set_role(role);
    slot.mutable_settings()->set_name(name);
    slot.mutable_settings()->set_psk(std::string(32, 'g'));
}

struct OnRadio {
    sim::SimulatedRadio sim;
    mesh::testing::MeshHarness h;
    radio::Radio radio{radio::RadioOptions{1ms}};
    std::atomic<session::Clock::rep> ticks{session::Clock::duration(1h).count()};
    session::Session::Started started;
    std::atomic<bool> task_ended{false};
    std::uint16_t port = 0;

    explicit OnRadio(sim::RadioModel model = standard_model()) : sim(std::move(model)) {
        port = sim.listen_tcp();
        auto link = run(radio::open_link(radio::TcpTarget{"127.0.0.1", port}));
        EXPECT_TRUE(link);
        session::StartHooks hooks;
        hooks.make_sink = [](link::Sender<meshtastic::FromRadio> tx) -> radio::EventSink {
            return [tx](const radio::SessionEvent& e) {
                if (const auto* m = std::get_if<radio::session_event::FromRadio>(&e)) tx.send(m->message);
            };
        };
        hooks.spawn_mesh_task = [this](link::Receiver<meshtastic::FromRadio> rx, std::shared_ptr<radio::Session> s) {
            asio::co_spawn(runtime::scheduler(), mesh::run_mesh_task(std::move(rx), h.mesh, std::move(s)),
                           [this](std::exception_ptr) { task_ended = true; });
        };
        session::SessionOptions options;
        options.give_up_after = 20s;
        options.clock = [this] { return session::Clock::time_point(session::Clock::duration(ticks.load())); };
        started = session::Session::start(radio, radio::TcpTarget{"127.0.0.1", port}, std::move(*link),
                                          std::make_shared<std::atomic<bool>>(false), std::move(hooks), options);
        // Ready once the radio's number is known and its history is open.
        EXPECT_TRUE(eventually([&] { return h.mesh->history() != nullptr; }, 30s));
        EXPECT_EQ(run(started.session->my_node_num()), std::optional<std::uint32_t>(own));
    }
    ~OnRadio() {
        started.session->shut_down();
        run(started.task.wait());
        started.session.reset();
        radio.clear_connection(radio::TcpTarget{"127.0.0.1", port});
        EXPECT_TRUE(eventually([&] { return task_ended.load(); }, 30s));
    }

    void advance(session::Clock::duration d) { ticks += d.count(); }

    // The client's packets on one port, oldest first.
    std::vector<::meshtastic::MeshPacket> sent_on(::meshtastic::PortNum port) const {
        std::vector<::meshtastic::MeshPacket> out;
        for (auto& p : sim.packets_from_client())
            if (p.has_decoded() && p.decoded().portnum() == port) out.push_back(p);
        return out;
    }
    // Waits until the simulator has `count` packets on the port and returns them.
    std::vector<::meshtastic::MeshPacket> wait_sent_on(::meshtastic::PortNum port, std::size_t count) const {
        EXPECT_TRUE(eventually([&] { return sent_on(port).size() >= count; }, 20s)) << "port " << port;
        return sent_on(port);
    }
};

}  // namespace zorvi::mesh_commands::testing
