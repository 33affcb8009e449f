#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "discovery/device.hpp"
#include "discovery/serial_scan.hpp"

namespace zorvi::discovery {

// A USB serial port that may be a GPS receiver.
struct GpsPort {
    std::string port;
    std::string label;
    bool likely_gps = false;

    friend bool operator==(const GpsPort&, const GpsPort&) = default;
};

// The USB ports of `scanned`, in its order, without those that `devices` knows as radios.
std::vector<GpsPort> gps_ports(const DeviceList& devices, const std::vector<ScannedPort>& scanned);

// {"port", "label", "likelyGps"} in that order.
nlohmann::ordered_json to_json(const GpsPort& port);

}  // namespace zorvi::discovery
