#pragma once

// IPv4 over the mesh through a TUN interface named "mesh": packets the system routes into it go
// out on the tunnel port, and packets other nodes send on that port are written back into it.

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "radio/radio.hpp"
#include "util/error.hpp"

namespace zorvi::tools::tunnel {

inline constexpr const char* device_name = "mesh";
inline constexpr std::size_t largest_payload = 233;
inline constexpr int tunnel_mtu = 200;
// Packets read from the device that may wait for the mesh; older ones are dropped first.
inline constexpr std::size_t waiting_limit = 64;
inline constexpr std::uint32_t broadcast_node = 0xFFFFFFFF;

// prefix.b1.b0 from the node number's two low bytes.
std::string tunnel_address(std::string_view prefix, std::uint32_t node);

// Opens /dev/net/tun (or `path`) and creates the "mesh" interface on it.
Result<int> open_tunnel_device(const char* path = "/dev/net/tun");

// Gives "mesh" the address, netmask 255.255.0.0 and MTU 200, and brings it up.
Status configure_tunnel_interface(std::string_view address);

// Whether a packet may cross the tunnel (either way): IPv4 only, without the chatty discovery and
// remote-desktop traffic a mesh cannot carry.
bool tunnel_filter(std::span<const std::uint8_t> packet);

// The mesh node for a packet's IPv4 destination, matched on the two low octets against the known
// node numbers in ascending order; none when no node matches.
std::optional<std::uint32_t> tunnel_destination(std::span<const std::uint8_t> packet,
                                                const std::vector<std::uint32_t>& nodes);

// Whether a packet a node sent on the tunnel port may be written to the device: it came on the
// tunnel's channel and claims the sender's own tunnel address as its source.
bool trusted_incoming(const meshtastic::MeshPacket& packet, std::span<const std::uint8_t> payload,
                      std::string_view prefix);

struct TunnelOptions {
    std::string prefix = "10.115";
    std::uint32_t own_node = 0;
    // How long a packet waits for the radio to report room after the one before.
    std::chrono::milliseconds pace_timeout{2000};
    std::function<std::chrono::steady_clock::time_point()> clock;
    // Called on the reader thread after each packet read, with the count dropped so far.
    std::function<void(std::uint64_t dropped)> on_read;
};

using LineSink = std::function<void(bool warn, std::string text)>;

// Runs the tunnel on an open, configured device until it fails or is cancelled; the device is
// closed on the way out either way.
asio::awaitable<Status> run_tunnel(radio::Session& session, int device, TunnelOptions options, LineSink lines);

}  // namespace zorvi::tools::tunnel
