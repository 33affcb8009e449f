/*
 * Tests an IP tunnel over a radio mesh in two layers: the address and filter rules on hand-built
 * packets, then the running tunnel on a real tun device named mesh. Outgoing UDP travels from the
 * kernel through the device into TunnelSession::send_and_await_ack, whose on_send hook plays the
 * radio: it reports queue room, injects incoming packets, or ends from_radio, which stops the
 * tunnel. The device tests share the TunnelLine fixture's io_context and session, so hooks are set
 * before io runs, and io needs a restart between two runs.
 */
#include "tools/tunnel/tunnel.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/socket.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio.hpp>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <functional>
#include <string>
#include <vector>

#include "mesh/mesh.hpp"
#include "script/args/parse.hpp"
#include "script/exec/exec.hpp"
#include "support/fake_session.hpp"
#include "support/needs.hpp"

using namespace zorvi;
using namespace zorvi::tools::tunnel;
using Bytes = std::vector<std::uint8_t>;

namespace {

constexpr std::uint32_t own_num = 0x0a1b2c3d;  // 10.115.44.61
constexpr std::uint32_t node_a = 0x12345678;   // 10.115.86.120
constexpr std::uint32_t node_a_twin = 0x99995678;

// The Internet checksum: 16-bit big-endian words are summed, the carries folded back in, and the
// result inverted. The checksum field inside the data must still be zero when this runs.
std::uint16_t checksum(const std::uint8_t* p, std::size_t n) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i + 1 < n; i += 2) sum += static_cast<std::uint32_t>((p[i] << 8) | p[i + 1]);
    // An odd last byte counts as the high half of a word whose low half is zero.
    if (n % 2) sum += static_cast<std::uint32_t>(p[n - 1] << 8);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

// An IPv4 header of 20 bytes followed by `body`, checksummed.
Bytes ipv4(std::uint8_t protocol, std::array<std::uint8_t, 4> src, std::array<std::uint8_t, 4> dst, Bytes body) {
    // Starts zeroed, so the fields not set below (identification, fragment bits, and the checksum
    // while it is being computed) are zero.
    Bytes p(20);
    p[0] = 0x45;
    // The total length covers header and body: an 8-byte body gives 28, stored as 0x00 0x1C.
    const auto total = static_cast<std::uint16_t>(20 + body.size());
    p[2] = static_cast<std::uint8_t>(total >> 8);
    p[3] = static_cast<std::uint8_t>(total);
    p[8] = 64;
    p[9] = protocol;
    std::copy(src.begin(), src.end(), p.begin() + 12);
    std::copy(dst.begin(), dst.end(), p.begin() + 16);
    auto sum = checksum(p.data(), 20);
    p[10] = static_cast<std::uint8_t>(sum >> 8);
    p[11] = static_cast<std::uint8_t>(sum);
    p.insert(p.end(), body.begin(), body.end());
    return p;
}

// The body is an 8-byte UDP header: source port 12345 (0x3039), the given port, length 8 and
// checksum 0, which UDP over IPv4 reads as "none". For other protocols it is only filler, though
// TCP keeps its ports in the same first four bytes, so the port rules can be tried on it too.
Bytes to_port(std::uint8_t protocol, std::uint16_t port, std::array<std::uint8_t, 4> dst = {10, 115, 86, 120}) {
    return ipv4(protocol, {10, 115, 44, 61}, dst,
                {0x30, 0x39, static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port), 0, 8, 0, 0});
}

// A ping addressed to this radio's own tunnel address, so that the kernel itself answers when the
// packet is written to the device. The sequence number tells the requests apart in the replies.
Bytes echo_request(std::array<std::uint8_t, 4> src, std::uint16_t sequence) {
    Bytes icmp = {8, 0, 0, 0, 0x12, 0x34, static_cast<std::uint8_t>(sequence >> 8),
                  static_cast<std::uint8_t>(sequence), 'z', 'o', 'r', 'v'};
    // ICMP has a checksum of its own over header and data. The kernel drops a request where it is
    // wrong, and no reply would ever come.
    auto sum = checksum(icmp.data(), icmp.size());
    icmp[2] = static_cast<std::uint8_t>(sum >> 8);
    icmp[3] = static_cast<std::uint8_t>(sum);
    return ipv4(1, src, {10, 115, 44, 61}, icmp);
}

TEST(TunnelRules, AddressesFilterAndDestinations) {
    // The last two address parts are the low 16 bits of the node number: 0xc19e gives 193 and 158.
    // The upper half, 0xa3f2, plays no part.
    EXPECT_EQ(tunnel_address("10.115", 0xa3f2c19e), "10.115.193.158");
    EXPECT_EQ(tunnel_address("10.115", 0x00005678), "10.115.86.120");
    EXPECT_EQ(tunnel_address("10.200", 0x00005678), "10.200.86.120");

    struct Row {
        const char* name;
        Bytes packet;
        bool accepted;
    };
    // Long enough to pass a length check, so it is the version nibble 6 that has to get it
    // refused.
    Bytes ipv6(40, 0);
    ipv6[0] = 0x60;
    // The 19-byte row begins with 0x45 like real IPv4 and fails by being one byte short of a
    // header. Ports 5354 and 5901 sit right beside refused ones, which shows that the filter
    // compares exact ports and not ranges.
    const Row rows[] = {
        {"19 bytes", Bytes(19, 0x45), false},
        {"IPv6", ipv6, false},
        {"IGMP", to_port(2, 0), false},
        {"protocol 0x80", to_port(0x80, 0), false},
        {"UDP 5353", to_port(17, 5353), false},
        {"UDP 5354", to_port(17, 5354), true},
        {"UDP 1900", to_port(17, 1900), false},
        {"TCP 5900", to_port(6, 5900), false},
        {"TCP 5901", to_port(6, 5901), true},
        {"ICMP", echo_request({10, 115, 86, 120}, 1), true},
    };
    for (const auto& row : rows) EXPECT_EQ(tunnel_filter(row.packet), row.accepted) << row.name;

    const std::vector<std::uint32_t> nodes = {0x0000FFFF, node_a, node_a_twin};
    EXPECT_EQ(tunnel_destination(to_port(17, 1, {10, 115, 255, 255}), nodes), broadcast_node);
    EXPECT_EQ(tunnel_destination(to_port(17, 1, {10, 115, 86, 120}), nodes), node_a);
    EXPECT_EQ(tunnel_destination(to_port(17, 1, {192, 168, 86, 120}), nodes), node_a);
    EXPECT_EQ(tunnel_destination(to_port(17, 1, {10, 115, 9, 9}), nodes), std::nullopt);
}

TEST(TunnelRules, TrustsOnlyTheSendersOwnAddressOnChannelZero) {
    meshtastic::MeshPacket from_a;
    from_a.from = node_a;
    const auto honest = echo_request({10, 115, 86, 120}, 1);
    const auto forged = echo_request({10, 115, 1, 1}, 1);
    EXPECT_TRUE(trusted_incoming(from_a, honest, "10.115"));
    EXPECT_FALSE(trusted_incoming(from_a, forged, "10.115"));
    from_a.channel = 1;
    EXPECT_FALSE(trusted_incoming(from_a, honest, "10.115"));
}

// Nothing can create that folder under /proc, so the open fails with ENOENT even for root. The
// message names the usual device path, not the one passed in here.
TEST(TunnelDevice, ExplainsADeviceThatWontOpen) {
    auto opened = open_tunnel_device("/proc/zorvi-none/tun");
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message(),
              "Can't open /dev/net/tun (No such file or directory). The tunnel needs administrator rights: run with "
              "sudo, or `sudo setcap cap_net_admin+ep` on the program");
}

// Records what goes to the mesh; `on_send` answers as the radio and the mesh would.
class TunnelSession : public test_support::FakeSession {
public:
    std::vector<meshtastic::MeshPacket> sent;
    std::function<void(const meshtastic::MeshPacket&)> on_send;
    // Counts the copies of the state that were asked for, which lets a test see when the node list
    // was read again.
    std::size_t snapshots = 0;
    asio::awaitable<radio::RadioState> snapshot() override {
        ++snapshots;
        co_return state;
    }
    // Records the packet before calling the hook, so a hook sees itself included in `sent`. The
    // hook runs inside the send: the sender goes no further until it returns, and whatever the
    // hook puts into from_radio is queued by then. Success is reported at once, without an
    // acknowledgement.
    asio::awaitable<Status> send_and_await_ack(meshtastic::MeshPacket packet, std::chrono::milliseconds,
                                               bool) override {
        sent.push_back(packet);
        if (on_send) on_send(packet);
        co_return Status{};
    }
};

// A decoded tunnel packet as it would arrive from the mesh. The channel keeps its default of 0,
// the one trusted_incoming accepts, so `from` and the inner source address decide its fate.
meshtastic::FromRadio tunnel_from(std::uint32_t from, Bytes payload) {
    meshtastic::FromRadio message;
    auto& packet = message.payload_variant.set_packet();
    packet.from = from;
    packet.to = own_num;
    auto& data = packet.payload_variant.set_decoded();
    data.portnum = meshtastic::PortNum::IP_TUNNEL_APP;
    data.payload = std::move(payload);
    return message;
}

// A queue status with free slots is the signal that lets the tunnel send its next packet without
// waiting for the pace timeout.
meshtastic::FromRadio room_reported() {
    meshtastic::FromRadio message;
    message.payload_variant.set_queueStatus().free = 4;
    return message;
}

// Reads until the command closes its output, and blocks the caller for that long. If the shell
// can't be started the result is empty, and the caller's checks on the text then fail.
std::string command_output(const std::string& command) {
    std::string out;
    if (FILE* f = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        while (auto n = std::fread(buffer, 1, sizeof buffer, f)) out.append(buffer, n);
        ::pclose(f);
    }
    return out;
}

void send_udp(std::array<std::uint8_t, 4> to, std::uint16_t port) {
    int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    int on = 1;
    ::setsockopt(s, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    std::memcpy(&sa.sin_addr, to.data(), 4);
    // 11 bytes with the closing zero, so the IP packet is 20 + 8 + 11 = 39 bytes, well below the
    // device's MTU of 200.
    const char text[] = "hello mesh";
    EXPECT_GT(::sendto(s, text, sizeof text, 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << std::strerror(errno);
    ::close(s);
}

// Each test gets a network namespace of its own, so "mesh" never meets the machine's interfaces.
struct TunnelLine : ::testing::Test {
    asio::io_context io;
    std::shared_ptr<TunnelSession> session = std::make_shared<TunnelSession>();
    std::vector<std::string> lines;
    // Called from within the tunnel's output, right after the line is stored, so a test can act at
    // the very moment "Tunnel up" is printed.
    std::function<void(const std::string&)> on_line;

    void SetUp() override {
        if (::geteuid() != 0) ZORVI_MISSING("the tunnel tests need root (for a network namespace and /dev/net/tun)");
        // This moves the calling thread alone. Threads started later inherit the new namespace, so
        // it has to happen before the tunnel or its device exists.
        if (::unshare(CLONE_NEWNET) != 0) ZORVI_MISSING("no network namespace: " << std::strerror(errno));
        session->state.my_info = meshtastic::MyNodeInfo{};
        session->state.my_info->my_node_num = own_num;
        for (auto num : {own_num, node_a_twin, node_a}) {
            meshtastic::NodeInfo n;
            n.num = num;
            session->state.nodes[num] = n;
        }
    }

    // Runs a command line as the terminal would and returns its final status. The tunnel doesn't
    // end by itself, so a hook has to end from_radio; otherwise the 60 seconds run out, `out`
    // stays empty and the test fails with "(still running)". An exception from the coroutine is
    // thrown out of run_for into the test.
    Status run(const std::vector<std::string>& words) {
        script::ExecContext context{
            .output =
                [this](script::OutputLine l) {
                    lines.push_back((l.warn ? "warn: " : "") + l.text);
                    if (on_line) on_line(lines.back());
                },
            .session = session,
            .mesh = nullptr,
            .from_terminal = true,
        };
        auto args = script::parse_command_line(words);
        EXPECT_TRUE(args) << args.error();
        std::optional<Status> out;
        asio::co_spawn(io, script::exec_command_line(context, args.value_or(script::ParsedArgs{})),
                       [&](std::exception_ptr e, Status s) {
                           if (e) std::rethrow_exception(e);
                           out = std::move(s);
                       });
        io.run_for(std::chrono::seconds(60));
        EXPECT_TRUE(out) << "the tunnel did not end";
        return out.value_or(fail("(still running)"));
    }
};

// Turns a success into text as well, so that one EXPECT_EQ covers both outcomes and prints the
// real error when they differ.
std::string error_of(const Status& s) { return s ? std::string("(success)") : s.error().message(); }

TEST_F(TunnelLine, CarriesPacketsBothWaysAndDropsForgedOnes) {
    std::string addresses;
    on_line = [&](const std::string& line) {
        if (!line.starts_with("Tunnel up")) return;
        // Read while the tunnel is up, since the interface is gone by the time run() returns.
        addresses = command_output("ip -j addr show dev mesh");
        send_udp({10, 115, 86, 120}, 7000);
        send_udp({10, 115, 255, 255}, 7001);
        send_udp({10, 115, 9, 9}, 7002);
        send_udp({10, 115, 86, 120}, 5353);
        send_udp({10, 115, 86, 120}, 5354);
    };
    std::size_t udp = 0;
    session->on_send = [&](const meshtastic::MeshPacket& p) {
        const auto& payload = p.payload_variant.decoded()->payload;
        // The radio reports room after each packet, so the next one goes out at once.
        session->from_radio.send(room_reported());
        // Byte 9 of an IPv4 header is the protocol: 17 is UDP and 1 is ICMP. The count reaches
        // three with port 5354, the last datagram to get through.
        if (payload[9] == 17 && ++udp == 3) {
            // A node in range claims another's address first; only the honest echo is answered.
            session->from_radio.send(tunnel_from(node_a, echo_request({10, 115, 1, 1}, 1)));
            session->from_radio.send(tunnel_from(node_a, echo_request({10, 115, 86, 120}, 2)));
        }
        // An outgoing ICMP packet is the kernel's echo reply. Closing the radio's stream here is
        // what makes the tunnel return.
        if (payload[9] == 1) session->from_radio.end();
    };
    auto status = run({"--tunnel"});
    EXPECT_EQ(error_of(status), "The connection to the radio closed");

    EXPECT_NE(addresses.find("\"mtu\":200"), std::string::npos) << addresses;
    EXPECT_NE(addresses.find("\"local\":\"10.115.44.61\",\"prefixlen\":16"), std::string::npos) << addresses;
    // The list is compared whole. The datagram for port 5353 vanishes without a line, while an
    // unknown destination gets one.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "warn: The tunnel uses a lot of airtime. Keep it to experiments, not a busy mesh.",
                         "Tunnel up: this radio is 10.115.44.61 on the mesh device (Ctrl+C to stop)",
                         "Dropped a packet for 10.115.9.9: no such node",
                     }));

    std::vector<std::pair<std::uint32_t, std::uint16_t>> udp_sent;
    std::vector<meshtastic::MeshPacket> echoes;
    for (const auto& p : session->sent) {
        EXPECT_EQ(p.channel, 0u);
        EXPECT_FALSE(p.want_ack);
        const auto& data = *p.payload_variant.decoded();
        EXPECT_EQ(data.portnum, meshtastic::PortNum::IP_TUNNEL_APP);
        // The destination port follows the 20-byte header and the 2-byte source port: 0x1B and
        // 0x58 at offsets 22 and 23 give 7000.
        if (data.payload[9] == 17) udp_sent.emplace_back(p.to, static_cast<std::uint16_t>((data.payload[22] << 8) | data.payload[23]));
        if (data.payload[9] == 1) echoes.push_back(p);
    }
    EXPECT_EQ(udp_sent, (std::vector<std::pair<std::uint32_t, std::uint16_t>>{
                            {node_a, 7000}, {broadcast_node, 7001}, {node_a, 5354}}));
    ASSERT_EQ(echoes.size(), 1u);
    const auto& reply = echoes[0].payload_variant.decoded()->payload;
    EXPECT_EQ(echoes[0].to, node_a);
    EXPECT_EQ(reply[20], 0);  // echo reply
    // The sequence number takes bytes 6 and 7 of the ICMP message, so its low byte sits at 20 + 7.
    EXPECT_EQ(reply[27], 2);  // to the honest request's sequence number
    // Both descriptors closed with the loop: the interface is gone at once.
    EXPECT_EQ(::if_nametoindex("mesh"), 0u);
}

// With "10" in front, the address comes out as 10.44.61, three parts instead of four, and doesn't
// parse. The interface must not outlive that failure, and nothing may have been sent.
TEST_F(TunnelLine, ABadSubnetClosesTheDevice) {
    EXPECT_EQ(error_of(run({"--tunnel", "--subnet", "10"})), "invalid IPv4 address syntax");
    EXPECT_EQ(::if_nametoindex("mesh"), 0u);
    EXPECT_TRUE(session->sent.empty());
}

// The second round takes the same interface name again, which works only if the first round gave
// it up.
TEST_F(TunnelLine, StopsAtOnceAndStartsAgain) {
    for (int round = 0; round < 2; ++round) {
        lines.clear();
        on_line = [&](const std::string& line) {
            if (line.starts_with("Tunnel up")) session->from_radio.end();
        };
        auto state = session->state;
        // Each round needs a new session, because the earlier one's from_radio has been ended. The
        // node state is carried over.
        session = std::make_shared<TunnelSession>();
        session->state = state;
        EXPECT_EQ(error_of(run({"--tunnel"})), "The connection to the radio closed") << "round " << round;
        // An io_context that ran out of work stays stopped, and the next run_for would return at
        // once without this.
        io.restart();
        EXPECT_EQ(::if_nametoindex("mesh"), 0u);
    }
}

TEST_F(TunnelLine, DryRunAndOtherCallers) {
    // The dry run creates nothing.
    {
        script::ExecContext context{.output = [this](script::OutputLine l) { lines.push_back(l.text); },
                                    .session = session, .dry_run = true, .from_terminal = false};
        auto args = script::parse_command_line({"--tunnel"});
        std::optional<Status> out;
        asio::co_spawn(io, script::exec_command_line(context, *args), [&](std::exception_ptr, Status s) { out = s; });
        io.run();
        ASSERT_TRUE(out);
        // The refusal comes ahead of the dry run: a caller that isn't the terminal gets this error
        // and no "Would start" line.
        EXPECT_EQ(error_of(*out), "--tunnel keeps running, so it works from the zorvi command (as an administrator).");
    }
    io.restart();
    lines.clear();
    script::ExecContext context{.output = [this](script::OutputLine l) { lines.push_back(l.text); },
                                .session = session, .dry_run = true, .from_terminal = true};
    auto args = script::parse_command_line({"--tunnel", "--subnet", "10.200"});
    std::optional<Status> out;
    asio::co_spawn(io, script::exec_command_line(context, *args), [&](std::exception_ptr, Status s) { out = s; });
    io.run();
    ASSERT_TRUE(out && *out);
    EXPECT_EQ(lines, std::vector<std::string>{"Would start the IP tunnel as 10.200.44.61"});
    EXPECT_EQ(::if_nametoindex("mesh"), 0u);
}

// Port 7000 goes out first. While its send is still in progress, 7001 to 7100 arrive, 100 packets
// for a queue of 64, so 7001 to 7036 are dropped. Each room report then lets one more out, which
// makes 1 + 64 = 65 sends in total.
TEST_F(TunnelLine, KeepsTheNewest64WhileTheRadioHasNoRoom) {
    auto device = open_tunnel_device();
    ASSERT_TRUE(device) << device.error().message();
    ASSERT_TRUE(configure_tunnel_interface("10.115.44.61"));

    std::mutex mutex;
    std::condition_variable changed;
    std::uint64_t dropped = 0;
    TunnelOptions options;
    options.own_node = own_num;
    // Long enough that only the radio's reports let packets out.
    options.pace_timeout = std::chrono::hours(1);
    // Receives the running total of dropped packets, on a thread other than the one running io,
    // hence the mutex around `dropped`.
    options.on_read = [&](std::uint64_t n) {
        std::lock_guard lock(mutex);
        dropped = n;
        changed.notify_all();
    };
    std::vector<std::uint16_t> ports;
    session->on_send = [&](const meshtastic::MeshPacket& p) {
        const auto& payload = p.payload_variant.decoded()->payload;
        ports.push_back(static_cast<std::uint16_t>((payload[22] << 8) | payload[23]));
        if (ports.size() == 1) {
            // While the radio is busy with the first, 100 more arrive.
            for (std::uint16_t port = 7001; port <= 7100; ++port) send_udp({10, 115, 86, 120}, port);
            // This blocks the io thread inside the send until the reader has taken in the whole
            // burst. Without it, room could be reported while packets were still arriving, and the
            // number dropped would vary from run to run.
            std::unique_lock lock(mutex);
            EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return dropped == 36; }));
        }
        if (ports.size() == 65) session->from_radio.end();
        else session->from_radio.send(room_reported());
    };
    std::optional<Status> out;
    asio::co_spawn(io, run_tunnel(*session, *device, options, [this](bool warn, std::string text) {
                       lines.push_back((warn ? "warn: " : "") + text);
                   }),
                   [&](std::exception_ptr e, Status s) {
                       if (e) std::rethrow_exception(e);
                       out = std::move(s);
                   });
    // The device is already configured, so the kernel holds this packet until io starts running
    // the tunnel.
    send_udp({10, 115, 86, 120}, 7000);
    io.run_for(std::chrono::seconds(120));
    ASSERT_TRUE(out);
    EXPECT_EQ(error_of(*out), "The connection to the radio closed");
    ASSERT_EQ(ports.size(), 65u);
    EXPECT_EQ(ports[0], 7000);
    EXPECT_EQ(ports[1], 7037);  // the oldest 36 gave way
    EXPECT_EQ(ports[64], 7100);
    EXPECT_EQ(lines, std::vector<std::string>{"warn: Dropped 36 packets the mesh couldn't keep up with"});
}

// The counterpart of the previous test: no room is ever reported, so the 100 ms pace timeout alone
// has to release the second and third packets. Without that fallback the run would hang until its
// 60 seconds were over.
TEST_F(TunnelLine, SendsOnWhenTheRadioStaysSilent) {
    auto device = open_tunnel_device();
    ASSERT_TRUE(device) << device.error().message();
    ASSERT_TRUE(configure_tunnel_interface("10.115.44.61"));
    TunnelOptions options;
    options.own_node = own_num;
    options.pace_timeout = std::chrono::milliseconds(100);
    std::size_t sent = 0;
    session->on_send = [&](const meshtastic::MeshPacket&) {
        if (++sent == 1) {
            // A full queue: no room is reported, yet the others follow once the pace time passes.
            meshtastic::FromRadio full;
            full.payload_variant.set_queueStatus().free = 0;
            session->from_radio.send(full);
            send_udp({10, 115, 86, 120}, 7001);
            send_udp({10, 115, 86, 120}, 7002);
        }
        if (sent == 3) session->from_radio.end();
    };
    std::optional<Status> out;
    asio::co_spawn(io, run_tunnel(*session, *device, options, [](bool, std::string) {}),
                   [&](std::exception_ptr e, Status s) {
                       if (e) std::rethrow_exception(e);
                       out = std::move(s);
                   });
    send_udp({10, 115, 86, 120}, 7000);
    io.run_for(std::chrono::seconds(60));
    ASSERT_TRUE(out);
    EXPECT_EQ(error_of(*out), "The connection to the radio closed");
    EXPECT_EQ(sent, 3u);
}

// A copy of the radio's state costs as much as the mesh is large: the tunnel reads the node list
// again only once the radio reported a node, and still finds a node it has just heard of.
TEST_F(TunnelLine, ReadsTheNodeListAgainOnlyAfterTheRadioReportsANode) {
    constexpr std::uint32_t node_b = 0x0000abcd;  // 10.115.171.205
    auto device = open_tunnel_device();
    ASSERT_TRUE(device) << device.error().message();
    ASSERT_TRUE(configure_tunnel_interface("10.115.44.61"));
    TunnelOptions options;
    options.own_node = own_num;
    // A pace of zero means no send waits for a room report, and the hook sends none.
    options.pace_timeout = std::chrono::milliseconds(0);
    std::vector<std::uint32_t> to;
    std::vector<std::size_t> snapshots_at;
    session->on_send = [&](const meshtastic::MeshPacket& p) {
        to.push_back(p.to);
        snapshots_at.push_back(session->snapshots);
        if (to.size() < 3) {
            // Each send triggers the next datagram, so packets pass one at a time. `to` already
            // holds the current one, which makes the ports 7002 and 7003.
            send_udp({10, 115, 86, 120}, static_cast<std::uint16_t>(7001 + to.size()));
        } else if (to.size() == 3) {
            meshtastic::NodeInfo n;
            n.num = node_b;
            // The order matters: the node enters the state first, so that a fresh copy holds it,
            // then the report goes out, and last the datagram that needs it.
            session->state.nodes[node_b] = n;
            meshtastic::FromRadio heard;
            heard.payload_variant.set_node_info() = n;
            session->from_radio.send(heard);
            send_udp({10, 115, 171, 205}, 7004);
        } else {
            session->from_radio.end();
        }
    };
    std::optional<Status> out;
    asio::co_spawn(io, run_tunnel(*session, *device, options, [](bool, std::string) {}),
                   [&](std::exception_ptr e, Status s) {
                       if (e) std::rethrow_exception(e);
                       out = std::move(s);
                   });
    send_udp({10, 115, 86, 120}, 7000);
    io.run_for(std::chrono::seconds(60));
    ASSERT_TRUE(out);
    EXPECT_EQ(error_of(*out), "The connection to the radio closed");
    EXPECT_EQ(to, (std::vector<std::uint32_t>{node_a, node_a, node_a, node_b}));
    // One copy serves the first three packets. The second is taken after the report and before the
    // packet for node_b is sent.
    EXPECT_EQ(snapshots_at, (std::vector<std::size_t>{1, 1, 1, 2}));
}

// The rights the tunnel needs, each missing in a child process of its own.
TEST_F(TunnelLine, NamesTheMissingRight) {
    // Runs `drop` in a forked child, tries to open the device there, and returns the message
    // through a pipe. The rights are lost in the child alone, so the test process stays root. A
    // child that exits early writes nothing, and the empty text fails the comparison.
    auto in_child = [](std::function<void()> drop) {
        int pipe_fds[2];
        EXPECT_EQ(::pipe(pipe_fds), 0);
        pid_t pid = ::fork();
        if (pid == 0) {
            ::close(pipe_fds[0]);
            drop();
            auto opened = open_tunnel_device();
            std::string text = opened ? std::string("(opened)") : opened.error().message();
            (void)!::write(pipe_fds[1], text.data(), text.size());
            ::_exit(0);
        }
        ::close(pipe_fds[1]);
        // The parent has closed its own write end by now, so the read loop sees the end of the
        // pipe once the child exits.
        std::string text;
        char buffer[512];
        ssize_t n;
        while ((n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
        ::close(pipe_fds[0]);
        int status = 0;
        ::waitpid(pid, &status, 0);
        return text;
    };
    // Many systems leave /dev/net/tun open to everyone; a private copy readable by root alone shows the
    // refused open wherever the test runs.
    auto as_nobody = in_child([] {
        // The mounts are made private first, so the tmpfs over /dev/net doesn't spread to the rest
        // of the machine. The uid changes last, since mounting and mknod need root.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", "/dev/net", "tmpfs", 0, "mode=0755") != 0 ||
            ::mknod("/dev/net/tun", S_IFCHR | 0600, ::makedev(10, 200)) != 0)
            ::_exit(1);
        (void)!::setuid(65534);
    });
    EXPECT_EQ(as_nobody,
              "Can't open /dev/net/tun (Permission denied). The tunnel needs administrator rights: run with sudo, or "
              "`sudo setcap cap_net_admin+ep` on the program");
    auto without_admin = in_child([] {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2]{};
        ::syscall(SYS_capget, &header, data);
        // The process stays root and can open the device file, so the failure moves on to creating
        // the interface. Both sets lose the bit, as the kernel refuses an effective capability
        // that isn't permitted.
        data[0].effective &= ~(1u << CAP_NET_ADMIN);
        data[0].permitted &= ~(1u << CAP_NET_ADMIN);
        ::syscall(SYS_capset, &header, data);
    });
    EXPECT_EQ(without_admin, "Couldn't create the mesh device (Operation not permitted); it needs administrator rights");
}

}  // namespace
