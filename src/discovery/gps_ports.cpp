/*
 * Offers the scanned USB ports as possible GPS receivers, leaving out those a probe has shown to
 * be Meshtastic radios. The device list only says which ports to drop; label and likelihood come
 * from each port's USB identity.
 */
#include "discovery/gps_ports.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <set>

namespace zorvi::discovery {
namespace {

// Makers of GPS receiver chips and their USB bridges.
constexpr std::uint16_t gps_vendors[] = {0x067B, 0x0E8D, 0x1199, 0x1546};

// tolower is undefined for negative values other than EOF, hence the unsigned char for bytes above
// 127.
std::string lower(std::string text) {
    std::ranges::transform(text, text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

}  // namespace

std::vector<GpsPort> gps_ports(const DeviceList& devices, const std::vector<ScannedPort>& scanned) {
    std::set<std::string> radios;
    for (const auto& device : devices) {
        const auto* serial = std::get_if<SerialDevice>(&device);
        if (serial && std::holds_alternative<probe_state::Meshtastic>(serial->probe)) radios.insert(serial->port);
    }
    std::vector<GpsPort> out;
    for (const auto& s : scanned) {
        if (!s.usb || radios.contains(s.port)) continue;
        std::string names;
        for (const auto& part : {s.usb->manufacturer, s.usb->product}) {
            if (!part || part->empty()) continue;
            if (!names.empty()) names += ' ';
            names += *part;
        }
        // Ids 067b:2303 without names give the label "USB device 067b:2303", and the port is
        // likely because 0x067B is in gps_vendors. Unlikely ports are listed too, with the flag
        // false.
        const std::string label =
            names.empty() ? fmt::format("USB device {:04x}:{:04x}", s.usb->vid, s.usb->pid) : names;
        const std::string text = lower(names);
        const bool likely = std::ranges::find(gps_vendors, s.usb->vid) != std::end(gps_vendors) ||
                            text.find("gps") != std::string::npos || text.find("gnss") != std::string::npos;
        out.push_back({s.port, label, likely});
    }
    return out;
}

nlohmann::ordered_json to_json(const GpsPort& port) {
    nlohmann::ordered_json out;
    out["port"] = port.port;
    out["label"] = port.label;
    out["likelyGps"] = port.likely_gps;
    return out;
}

}  // namespace zorvi::discovery
