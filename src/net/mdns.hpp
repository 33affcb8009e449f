#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

// Radios that announce their TCP stream service on the local network.
namespace zorvi::net {

struct NetworkRadio {
    std::string name;
    std::string host;  // dotted-decimal IPv4
    std::uint16_t port = 0;

    friend bool operator==(const NetworkRadio&, const NetworkRadio&) = default;
};

// Longer browses are refused: a day of listening is no scan, and the deadline stays representable.
inline constexpr std::uint64_t max_browse_seconds = 3600;

// "A scan can last at most 3600 seconds.", for any scan given more.
std::string too_long_scan_text();

// The full service name up to the first "._meshtastic", or all of it.
std::string instance_name(std::string_view full_name);

// Appends `radio` unless its host is listed already: the first resolution of an address wins.
void add_radio(std::vector<NetworkRadio>& radios, NetworkRadio radio);

// Listens through avahi-daemon for "_meshtastic._tcp" in the local domain for `seconds`, in the
// order the services resolved. Blocks for as long as it listens: run it with runtime::run_long.
Result<std::vector<NetworkRadio>> browse_mdns(std::uint64_t seconds);

}  // namespace zorvi::net
