// The tunnel's cost per packet from the device to the radio's queue, with 3,000 known nodes
// against 10: two live tunnels over real sessions (their handshakes played by hand), each fed
// through a packet socket pair standing in for the TUN device, timed in turns.

#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstdio>
#include <memory>
#include <thread>

#include "in_turns.hpp"
#include "meshtastic/codec.hpp"
#include "radio/radio.hpp"
#include "runtime/runtime.hpp"
#include "session/session.hpp"
#include "tools/tunnel/tunnel.hpp"

namespace zorvi::tools::tunnel {
namespace {

using meshtastic::FromRadio;

constexpr std::uint32_t own = 0x0a1b0001;
// Fewer than the tunnel lets wait, so none is dropped.
constexpr int batch = 48;

[[noreturn]] void give_up(const char* what) {
    std::fprintf(stderr, "tunnel bench: %s\n", what);
    std::abort();
}

struct LiveTunnel {
    radio::Radio radio{radio::RadioOptions{std::chrono::milliseconds(0)}};
    link::LinkEnds ends;
    session::Session::Started started;
    int device[2] = {-1, -1};
    std::uint32_t target = 0;
    std::atomic<bool> ended{false};

    explicit LiveTunnel(int nodes) {
        auto [l, e] = link::make_link();
        ends = std::move(e);
        session::SessionOptions options;
        options.resend_config_after = std::chrono::hours(1);
        started = session::Session::start(radio, radio::SerialTarget{"/dev/bench"}, std::move(l),
                                          std::make_shared<std::atomic<bool>>(false), {}, options);
        std::uint32_t nonce = 0;
        while (!nonce) {
            auto bytes = ends.outgoing.receive();
            if (!bytes) give_up("the session ended before asking for the configuration");
            if (auto m = meshtastic::to_radio_decode(*bytes))
                if (const auto* id = m->payload_variant.want_config_id()) nonce = *id;
        }
        std::vector<link::LinkEvent> frames;
        auto frame = [&](auto fill) {
            FromRadio m;
            fill(m);
            frames.push_back(link::Frame{meshtastic::from_radio_encode(m)});
        };
        frame([](FromRadio& m) { m.payload_variant.set_my_info().my_node_num = own; });
        for (int i = 0; i < nodes; ++i) {
            frame([&](FromRadio& m) {
                auto& n = m.payload_variant.set_node_info();
                n.num = 0x20000000u + static_cast<std::uint32_t>(i) * 7;
                auto& u = n.user.emplace();
                char id[16];
                std::snprintf(id, sizeof id, "!%08x", n.num);
                u.id = id;
                u.long_name = "Ridge relay " + std::to_string(i);
                u.short_name = "R" + std::to_string(i % 1000);
                u.public_key.assign(32, static_cast<std::uint8_t>(i));
                auto& p = n.position.emplace();
                p.latitude_i = 473000000 + i;
                p.longitude_i = 85000000 + i;
                n.snr = 5.5f;
                n.last_heard = 1'700'000'000;
            });
        }
        frame([&](FromRadio& m) { m.payload_variant.set_config_complete_id(nonce); });
        if (!ends.incoming.send_all(std::move(frames))) give_up("the session's link closed");
        // The last node in ascending order: the lookup walks past every other one.
        target = 0x20000000u + static_cast<std::uint32_t>(nodes - 1) * 7;
        for (;;) {
            auto state = asio::co_spawn(runtime::scheduler(), started.session->snapshot(), asio::use_future).get();
            if (state.config_complete && state.nodes.size() == static_cast<std::size_t>(nodes)) break;
            std::this_thread::yield();
        }

        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, device) != 0) give_up("no socket pair");
        TunnelOptions topts;
        topts.own_node = own;
        topts.pace_timeout = std::chrono::milliseconds(0);
        asio::co_spawn(runtime::scheduler(),
                       run_tunnel(*started.session, device[1], topts, [](bool, std::string) {}),
                       [this](std::exception_ptr, Status) { ended = true; });
    }

    // One IPv4 UDP packet for the target node.
    std::array<std::uint8_t, 60> packet() const {
        std::array<std::uint8_t, 60> p{};
        p[0] = 0x45;
        p[3] = static_cast<std::uint8_t>(p.size());
        p[8] = 64;
        p[9] = 17;
        p[12] = 10, p[13] = 115, p[14] = 0, p[15] = 1;
        p[16] = 10, p[17] = 115, p[18] = static_cast<std::uint8_t>(target >> 8), p[19] = static_cast<std::uint8_t>(target);
        p[22] = 0x1b, p[23] = 0x58;  // port 7000
        return p;
    }

    // Writes a batch into the device and waits until every packet of it is queued for the radio.
    void pass(benchmark::State& state) {
        const auto p = packet();
        for (int i = 0; i < batch; ++i)
            if (::send(device[0], p.data(), p.size(), 0) != static_cast<ssize_t>(p.size())) give_up("device write");
        int out = 0;
        while (out < batch) {
            auto bytes = ends.outgoing.receive_until(std::chrono::steady_clock::now() + std::chrono::seconds(30));
            if (!bytes || ended) {
                state.SkipWithError("the tunnel stopped sending");
                return;
            }
            auto m = meshtastic::to_radio_decode(*bytes);
            if (!m) continue;
            if (const auto* packet = m->payload_variant.packet())
                if (packet->to == target) ++out;
        }
    }
};

LiveTunnel& tunnel(int nodes) {
    // Kept for the process: the tunnels end with it.
    static auto* few = new LiveTunnel(10);
    static auto* many = new LiveTunnel(3000);
    return nodes == 10 ? *few : *many;
}

// Target: at most twice the per-packet cost with 10 nodes. Counters are per batch of 48.
void BM_TunnelPacketThreeThousandNodesAgainstTen(benchmark::State& state) {
    auto& few = tunnel(10);
    auto& many = tunnel(3000);
    bench::in_turns(state, [&] { many.pass(state); }, [&] { few.pass(state); });
    state.counters["packets_per_pass"] = batch;
}
BENCHMARK(BM_TunnelPacketThreeThousandNodesAgainstTen)->Unit(benchmark::kMillisecond)->Iterations(40)->UseManualTime();

}  // namespace
}  // namespace zorvi::tools::tunnel
