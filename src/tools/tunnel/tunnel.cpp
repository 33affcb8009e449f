/*
 * Carries IPv4 packets between a Linux TUN device and the radio mesh. The device has to be opened
 * and configured before run_tunnel gets its descriptor. From there a reader thread moves packets
 * into a bounded queue and wakes a coroutine, which filters them, picks a node by the last two
 * address octets and sends them, paced by the radio's reports of free room. The same coroutine
 * takes radio messages from a feed, checks them and writes tunnel payloads back to the device.
 * Thread and coroutine meet in the Waiting struct, whose mutex guards the queue.
 */
#include "tools/tunnel/tunnel.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "meshtastic/codec.hpp"
#include "radio/packet_id.hpp"
#include "radio/watch.hpp"

namespace zorvi::tools::tunnel {

namespace {

std::string os_error(int error) { return std::strerror(error); }

// Reads two bytes in network order: 0x14 0xE9 gives 5120 + 233 = 5353. The caller must make sure
// that at + 1 lies inside the span.
std::uint16_t be16(std::span<const std::uint8_t> p, std::size_t at) {
    return static_cast<std::uint16_t>((p[at] << 8) | p[at + 1]);
}

std::optional<in_addr> parse_ipv4(std::string_view text) {
    if (text.size() > 15) return std::nullopt;
    std::string copy(text);
    in_addr out{};
    if (inet_pton(AF_INET, copy.c_str(), &out) != 1) return std::nullopt;
    return out;
}

// Packets from the reader thread, bounded: the oldest gives way when the mesh falls behind.
struct Waiting {
    // Held for the queue and the drop count, which the reader thread changes and the tunnel's
    // coroutine reads. The wake value is stored after the lock is released.
    std::mutex mutex;
    std::deque<std::vector<std::uint8_t>> packets;
    // A running total that is not reset; the coroutine subtracts what it has already reported.
    std::uint64_t dropped = 0;
    bool reader_done = false;
    radio::Watch<std::uint64_t> wake;
};

// Reads the device until stopped through `stop_fd` or a read fails.
void read_device(int fd, int stop_fd, Waiting& waiting, const std::function<void(std::uint64_t)>& on_read) {
    // Far above the interface MTU of 200, so one read takes in a whole packet.
    std::array<std::uint8_t, 2048> buffer{};
    std::uint64_t woken = 0, dropped = 0;
    for (;;) {
        // Without a timeout the thread sleeps until there is a packet or a stop signal, so the
        // stop descriptor is the way to end an idle reader.
        pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // Checked before the device, so a stop wins even when more packets are ready to be read.
        if (fds[1].revents) break;
        if (!(fds[0].revents & POLLIN)) {
            if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) break;
            continue;
        }
        auto n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            break;
        }
        {
            std::lock_guard lock(waiting.mutex);
            // With 64 packets waiting, the front one goes and is counted before the new one is
            // added, so the queue stays at 64.
            if (waiting.packets.size() >= waiting_limit) {
                waiting.packets.pop_front();
                ++waiting.dropped;
            }
            waiting.packets.emplace_back(buffer.begin(), buffer.begin() + n);
            // Copied under the lock so that on_read can run without it; a slow callback then holds
            // up this thread but not the coroutine.
            dropped = waiting.dropped;
        }
        // Stored after the packet is in the queue, so a coroutine woken by it finds the packet
        // there. The count rises by one per packet, so no two wakes carry the same value.
        waiting.wake.store(++woken);
        if (on_read) on_read(dropped);
    }
    {
        std::lock_guard lock(waiting.mutex);
        waiting.reader_done = true;
    }
    waiting.wake.store(~std::uint64_t{0});
}

// Owns both ends of the device while the tunnel runs; stopping wakes the reader and closes both
// descriptors together, so the interface goes away at once.
class Device {
public:
    // Takes over all three descriptors once construction succeeds. If the thread can't start, the
    // constructor throws and the destructor does not run, so the caller still has to close them.
    Device(int fd, int reader_fd, int stop_fd, std::shared_ptr<Waiting> waiting,
           std::function<void(std::uint64_t)> on_read)
        : fd_(fd), reader_fd_(reader_fd), stop_fd_(stop_fd),
          thread_([reader_fd, stop_fd, waiting, on_read = std::move(on_read)] {
              read_device(reader_fd, stop_fd, *waiting, on_read);
          }) {}
    // A copy would close the same descriptors a second time.
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;
    ~Device() {
        std::uint64_t one = 1;
        (void)!::write(stop_fd_, &one, sizeof one);
        // Joined before the closes: a descriptor closed under a running poll or read could have
        // its number reused by another file. The join also waits for an on_read call still in
        // progress.
        thread_.join();
        ::close(reader_fd_);
        ::close(fd_);
        ::close(stop_fd_);
    }
    int fd() const { return fd_; }

private:
    int fd_, reader_fd_, stop_fd_;
    std::thread thread_;
};

// Wraps one raw IP packet for the tunnel port. Channel 0 matches what trusted_incoming demands on
// the receiving side, and hop_start equals hop_limit at the origin so that a receiver can work out
// the hops travelled.
meshtastic::MeshPacket tunnel_packet(std::uint32_t to, std::uint32_t hops, std::span<const std::uint8_t> payload) {
    meshtastic::MeshPacket packet;
    packet.to = to;
    packet.channel = 0;
    packet.id = radio::new_packet_id();
    packet.hop_limit = hops;
    packet.hop_start = hops;
    packet.want_ack = false;
    auto& data = packet.payload_variant.set_decoded();
    data.portnum = meshtastic::PortNum::IP_TUNNEL_APP;
    data.payload.assign(payload.begin(), payload.end());
    return packet;
}

// Puts the next item in `slot`, so that waiting on it together with other sources hands over
// nothing but which one finished.
asio::awaitable<void> next_feed_item(radio::FromRadioFeed& feed, std::optional<radio::FeedItem>& slot) {
    slot.emplace(co_await feed.receive());
}
// Drops the value: the coroutine needs to know that something arrived, and looks in the queue for
// what it was.
asio::awaitable<void> next_wake(radio::Watch<std::uint64_t>::Receiver& wake) { (void)co_await wake.next(); }

}  // namespace

std::string tunnel_address(std::string_view prefix, std::uint32_t node) {
    return fmt::format("{}.{}.{}", prefix, (node >> 8) & 0xFF, node & 0xFF);
}

Result<int> open_tunnel_device(const char* path) {
    int fd = ::open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return fail(fmt::format("Can't open /dev/net/tun ({}). The tunnel needs administrator rights: run with sudo, or "
                                "`sudo setcap cap_net_admin+ep` on the program",
                                os_error(errno)));
    // Zeroed first, so copying at most IFNAMSIZ - 1 characters leaves the name terminated.
    ifreq request{};
    std::strncpy(request.ifr_name, device_name, IFNAMSIZ - 1);
    // IFF_NO_PI leaves out the extra header before each packet. The fixed offsets used here, such
    // as byte 9 for the protocol, count on the IP header coming first.
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    if (::ioctl(fd, TUNSETIFF, &request) < 0) {
        // Turned into text before close, which may overwrite errno.
        auto error = os_error(errno);
        ::close(fd);
        return fail(fmt::format("Couldn't create the {} device ({}); it needs administrator rights", device_name, error));
    }
    return fd;
}

Status configure_tunnel_interface(std::string_view address) {
    auto parsed = parse_ipv4(address);
    if (!parsed) return fail("invalid IPv4 address syntax");
    // Carries no traffic; the interface ioctls just need a socket to act through.
    int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) return fail("Couldn't open a socket");
    // Each step starts from a fresh request, because the address, MTU and flags share one union
    // inside ifreq and would overwrite each other.
    auto request = [] {
        ifreq r{};
        std::strncpy(r.ifr_name, device_name, IFNAMSIZ - 1);
        return r;
    };
    auto set_address = [](ifreq& r, in_addr a) {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr = a;
        std::memcpy(&r.ifr_addr, &sa, sizeof sa);
    };
    auto step = [sock](unsigned long code, ifreq& r, const char* what) -> Status {
        if (::ioctl(sock, code, &r) < 0) return fail(fmt::format("Couldn't {} ({})", what, os_error(errno)));
        return {};
    };
    // The steps run inside a lambda so that an early return from any of them still reaches the
    // close below.
    Status done = [&]() -> Status {
        auto r = request();
        set_address(r, *parsed);
        if (auto s = step(SIOCSIFADDR, r, "set the tunnel's address"); !s) return s;
        r = request();
        in_addr mask{};
        // The mask covers the two prefix octets, so the addresses of all nodes with the same
        // prefix are routed into this interface. It is set after the address because Linux picks a
        // default mask when the address is assigned.
        mask.s_addr = htonl(0xFFFF0000);
        set_address(r, mask);
        if (auto s = step(SIOCSIFNETMASK, r, "set the tunnel's netmask"); !s) return s;
        r = request();
        // 200 stays below largest_payload (233), so packets the system sends through the interface
        // fit into one mesh packet.
        r.ifr_mtu = tunnel_mtu;
        if (auto s = step(SIOCSIFMTU, r, "set the tunnel's MTU"); !s) return s;
        r = request();
        // The current flags are read first and added to, so that bringing the interface up doesn't
        // clear the others.
        if (auto s = step(SIOCGIFFLAGS, r, "read the tunnel's flags"); !s) return s;
        r.ifr_flags = static_cast<short>(r.ifr_flags | IFF_UP | IFF_RUNNING);
        return step(SIOCSIFFLAGS, r, "bring the tunnel up");
    }();
    ::close(sock);
    return done;
}

bool tunnel_filter(std::span<const std::uint8_t> p) {
    // 20 bytes is the shortest IPv4 header. Callers rely on this check before they read the
    // addresses at bytes 12 to 19.
    if (p.size() < 20 || (p[0] >> 4) != 4) return false;
    // The low four bits count 32-bit words: a first byte of 0x45 gives 5 * 4 = 20, so the ports
    // start at byte 20 and the destination port is at byte 22.
    const std::size_t h = static_cast<std::size_t>(p[0] & 0x0F) * 4;
    const auto protocol = p[9];
    if (protocol == 2 || protocol == 0x80) return false;
    // Too short to hold both ports, so there is no port to judge and the packet passes.
    if (h + 4 > p.size()) return true;
    const auto port = be16(p, h + 2);
    // Protocol 6 is TCP and 17 is UDP. The destination port alone is compared, so replies coming
    // from one of these ports are not caught.
    if (protocol == 6) return port != 5900;
    if (protocol == 17) return port != 1900 && port != 5353 && port != 9001 && port != 64512;
    return true;
}

std::optional<std::uint32_t> tunnel_destination(std::span<const std::uint8_t> packet,
                                                const std::vector<std::uint32_t>& nodes) {
    // Reads bytes 18 and 19 unchecked, so the packet must have passed tunnel_filter. The two
    // leading octets are not compared; any address ending in 255.255 goes to the whole mesh.
    if (packet[18] == 255 && packet[19] == 255) return broadcast_node;
    const std::uint32_t low = be16(packet, 18);
    // When several nodes share the two low bytes, the first in the list wins.
    for (auto node : nodes)
        if ((node & 0xFFFF) == low) return node;
    return std::nullopt;
}

bool trusted_incoming(const meshtastic::MeshPacket& packet, std::span<const std::uint8_t> payload,
                      std::string_view prefix) {
    if (packet.channel != 0 || payload.size() < 20) return false;
    // Rebuilds the address the sender should have, with the same rule that gives a node its own,
    // and compares it with the source address at bytes 12 to 15. Both are in network order, so the
    // bytes can be compared directly.
    auto expected = parse_ipv4(tunnel_address(prefix, packet.from));
    if (!expected) return false;
    return std::memcmp(payload.data() + 12, &expected->s_addr, 4) == 0;
}

asio::awaitable<Status> run_tunnel(radio::Session& session, int device, TunnelOptions options, LineSink lines) {
    using namespace asio::experimental::awaitable_operators;
    auto now = [&options] { return options.clock ? options.clock() : std::chrono::steady_clock::now(); };
    auto waiting = std::make_shared<Waiting>();
    // Subscribed before the reader thread starts, so no wake is stored ahead of the receiver.
    auto wake = waiting->wake.subscribe();

    // The thread reads through its own duplicate, while the coroutine writes through the original
    // descriptor.
    int reader_fd = ::dup(device);
    if (reader_fd < 0) {
        auto error = os_error(errno);
        ::close(device);
        co_return fail(error);
    }
    int stop_fd = ::eventfd(0, EFD_CLOEXEC);
    if (stop_fd < 0) {
        auto error = os_error(errno);
        ::close(reader_fd);
        ::close(device);
        co_return fail(error);
    }
    // Lives in the coroutine's frame, so each later way out, by return or exception, stops the
    // reader and closes the descriptors.
    std::optional<Device> owner;
    try {
        owner.emplace(device, reader_fd, stop_fd, waiting, options.on_read);
    } catch (const std::system_error& e) {
        ::close(stop_fd);
        ::close(reader_fd);
        ::close(device);
        co_return fail(fmt::format("Couldn't start the tunnel's reader ({})", e.what()));
    }
    auto feed = session.subscribe_from_radio();
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor);

    // The radio reported room after the last packet, or none was sent yet.
    bool room = true;
    auto last_sent = now();
    // The known node numbers, ascending. A copy of the whole state per packet costs as much as the
    // mesh is large, so the list is read again only after the radio reported a node (the state's
    // node list changes with nothing else) or the feed lost messages.
    std::vector<std::uint32_t> nodes;
    bool nodes_stale = true;
    auto read_nodes = [&]() -> asio::awaitable<void> {
        nodes.clear();
        for (const auto& [num, info] : (co_await session.snapshot()).nodes) nodes.push_back(num);
        nodes_stale = false;
    };
    std::uint64_t reported_drops = 0;
    std::optional<std::chrono::steady_clock::time_point> last_drop_note;

    for (;;) {
        // Hand waiting packets to the mesh while the radio has room for them.
        for (;;) {
            std::vector<std::uint8_t> packet;
            std::uint64_t dropped = 0;
            {
                std::lock_guard lock(waiting->mutex);
                dropped = waiting->dropped;
                // Leaving the loop here also releases the lock, before anything is awaited.
                if (waiting->packets.empty()) break;
                // The packet stays in the queue while it waits for room, so it can still be pushed
                // out as the oldest.
                if (!room && now() - last_sent < options.pace_timeout) break;
                packet = std::move(waiting->packets.front());
                waiting->packets.pop_front();
            }
            // At most one note a minute, the first at once. If 5 drops were reported and the total
            // is now 12, the next note says 7.
            if (dropped > reported_drops &&
                (!last_drop_note || now() - *last_drop_note >= std::chrono::minutes(1))) {
                lines(true, fmt::format("Dropped {} packets the mesh couldn't keep up with", dropped - reported_drops));
                reported_drops = dropped;
                last_drop_note = now();
            }
            // Runs before the destination lookup, which reads fixed header offsets. A packet
            // refused here does not use up the radio's room.
            if (!tunnel_filter(packet)) continue;
            // Remembered because read_nodes clears nodes_stale; it keeps an unknown address from
            // causing two reads in a row for one packet.
            const bool read_now = nodes_stale;
            if (read_now) co_await read_nodes();
            auto to = tunnel_destination(packet, nodes);
            // A node the radio reported just now may not have reached the feed yet.
            if (!to && !read_now) {
                co_await read_nodes();
                to = tunnel_destination(packet, nodes);
            }
            if (!to) {
                lines(false, fmt::format("Dropped a packet for {}.{}.{}.{}: no such node", packet[16], packet[17],
                                         packet[18], packet[19]));
                continue;
            }
            if (packet.size() > largest_payload) co_return fail("A packet was larger than the mesh carries");
            auto sent = co_await session.send_and_await_ack(tunnel_packet(*to, co_await session.hop_limit(), packet),
                                                            std::chrono::milliseconds(0), false);
            if (!sent) co_return fail(sent.error());
            // From here the next packet needs a queue status with free space, or the pace timeout.
            room = false;
            last_sent = now();
        }

        // With a limit of 2000 ms and 500 ms since the last send, the timer runs for 1500 ms. The
        // floor of 1 ms covers a limit that passed in the meantime.
        bool pending;
        {
            std::lock_guard lock(waiting->mutex);
            pending = !waiting->packets.empty();
        }
        // A packet held back for room waits at most until the pace limit passes.
        timer.expires_after(pending ? std::max<std::chrono::steady_clock::duration>(
                                          options.pace_timeout - (now() - last_sent), std::chrono::milliseconds(1))
                                    : std::chrono::hours(24));
        std::optional<radio::FeedItem> slot;
        auto event = co_await (next_feed_item(*feed, slot) || next_wake(wake) || timer.async_wait(asio::use_awaitable));
        // Index 2 is the timer, the third operand. The radio stayed silent for the whole pace
        // limit, so sending goes on without its report.
        if (event.index() == 2) {
            room = true;
            continue;
        }
        // A wake without a feed item goes back to drain the queue. If the feed filled the slot in
        // the same round, the item is still handled below.
        if (!slot) continue;
        radio::FeedItem item = std::move(*slot);
        if (std::holds_alternative<radio::FeedMissed>(item)) {
            nodes_stale = true;
            continue;
        }
        if (std::holds_alternative<radio::FeedClosed>(item)) co_return fail("The connection to the radio closed");
        const auto& message = std::get<meshtastic::FromRadio>(item);
        if (message.payload_variant.node_info()) {
            nodes_stale = true;
            continue;
        }
        // A report with no free space leaves room as it is; it does not take back room noted
        // earlier.
        if (const auto* status = message.payload_variant.queueStatus()) {
            if (status->free > 0) room = true;
            continue;
        }
        const auto* packet = message.payload_variant.packet();
        // Our own packets are skipped so that they don't come back into the interface they left
        // from.
        if (!packet || packet->from == options.own_node) continue;
        const auto* data = packet->payload_variant.decoded();
        if (!data || data->portnum != meshtastic::PortNum::IP_TUNNEL_APP) continue;
        const auto& payload = data->payload;
        // The filter for outgoing packets applies here too. What fails is dropped without a line
        // to the sink, and the tunnel runs on.
        if (!tunnel_filter(payload) || !trusted_incoming(*packet, payload, options.prefix)) continue;
        if (::write(owner->fd(), payload.data(), payload.size()) < 0)
            co_return fail(fmt::format("Couldn't write to the tunnel ({})", os_error(errno)));
    }
}

}  // namespace zorvi::tools::tunnel
