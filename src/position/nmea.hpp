#pragma once

// NMEA 0183 sentences from a GPS receiver: GGA and RMC become fixes of the usb source.

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "position/positions.hpp"

namespace zorvi::position {

// What GGA sentences carry and later fixes reuse; reset each time the port is opened.
struct GpsReading {
    std::optional<double> hdop;
    std::optional<double> altitude;  // metres above mean sea level
    std::optional<std::uint32_t> satellites;
    std::int64_t last = 0;  // Unix ms of the last fix handed on
};

namespace nmea {
struct NotNmea {};
struct Nothing {};
struct NoFix {};
}  // namespace nmea

// not NMEA (no "$", a bad checksum), nothing (another sentence, unreadable fields), no fix (a
// receiver without a fix), or a fix.
using NmeaOutcome = std::variant<nmea::NotNmea, nmea::Nothing, nmea::NoFix, Fix>;

// "ddmm.mmmm" with its hemisphere ("N", "E", "S" or "W" exactly) as signed decimal degrees.
std::optional<double> nmea_to_degrees(std::string_view value, std::string_view hemisphere);

// A usb fix at `now`, unless one was handed on less than 900 ms before.
std::optional<Fix> gps_fix_from_nmea(GpsReading& reading, std::int64_t now, double lat, double lon);

// One trimmed line.
NmeaOutcome parse_nmea_line(std::string_view line, GpsReading& reading, std::int64_t now);

}  // namespace zorvi::position
