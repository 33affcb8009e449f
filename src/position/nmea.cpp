/*
 * Turns one received line of text into an outcome: rejected, ignored, no fix, or a position fix.
 * The framing and checksum are tested first, then the fields are split and the sentence type picks
 * which of them hold the coordinates, which are converted to degrees and rate limited before a Fix
 * is built. The caller's GpsReading carries state from call to call: GGA stores satellites, hdop
 * and altitude there, and a later RMC fix takes them over. It also holds the time of the last fix,
 * so both sentence types share one limit.
 */
#include "position/nmea.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>
#include <vector>

namespace zorvi::position {
namespace {

constexpr std::int64_t fix_every_ms = 900;

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<double> decimal(std::string_view text) {
    if (text.empty()) return std::nullopt;
    // from_chars refuses a leading "+", which a receiver may write.
    if (text.front() == '+') text.remove_prefix(1);
    double v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // The whole text must be used up, so "12.3x" fails instead of giving 12.3. from_chars also
    // reads "inf" and "nan", which the last test refuses.
    if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v)) return std::nullopt;
    return v;
}

std::optional<std::uint32_t> unsigned_decimal(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::uint32_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return v;
}

std::vector<std::string_view> split_fields(std::string_view body) {
    std::vector<std::string_view> fields;
    for (;;) {
        auto comma = body.find(',');
        // Without a further comma this takes the rest, so even an empty body gives one empty field
        // and callers may read the first field unchecked.
        fields.push_back(body.substr(0, comma));
        if (comma == std::string_view::npos) break;
        body.remove_prefix(comma + 1);
    }
    return fields;
}

NmeaOutcome fix_or_nothing(GpsReading& reading, std::int64_t now, std::string_view lat, std::string_view lat_h,
                           std::string_view lon, std::string_view lon_h) {
    auto la = nmea_to_degrees(lat, lat_h);
    auto lo = nmea_to_degrees(lon, lon_h);
    if (!la || !lo) return nmea::Nothing{};
    if (auto fix = gps_fix_from_nmea(reading, now, *la, *lo)) return *fix;
    return nmea::Nothing{};
}

}  // namespace

std::optional<double> nmea_to_degrees(std::string_view value, std::string_view hemisphere) {
    auto v = decimal(value);
    if (!v) return std::nullopt;
    // Splits the degrees from the minutes: 4807.038 gives d = 48, then 48 + 7.038 / 60 = 48.1173.
    const double d = std::trunc(*v / 100);
    double degrees = d + (*v - d * 100) / 60;
    if (hemisphere == "N" || hemisphere == "E") return degrees;
    if (hemisphere == "S" || hemisphere == "W") return -degrees;
    return std::nullopt;
}

std::optional<Fix> gps_fix_from_nmea(GpsReading& reading, std::int64_t now, double lat, double lon) {
    if (now - reading.last < fix_every_ms) return std::nullopt;
    // Moved only when a fix is handed on, so a refused one does not put off the next.
    reading.last = now;
    Fix fix;
    fix.time = now;
    fix.lat = lat;
    fix.lon = lon;
    fix.alt = reading.altitude;
    // An hdop of 1.2 gives 6 metres; 0.3 would give 1.5 and is raised to 2.
    if (reading.hdop) fix.accuracy = std::max(*reading.hdop * 5, 2.0);
    fix.sats = reading.satellites;
    fix.kind = "gps";
    fix.source = PositionSource::usb;
    return fix;
}

NmeaOutcome parse_nmea_line(std::string_view line, GpsReading& reading, std::int64_t now) {
    if (!line.starts_with('$')) return nmea::NotNmea{};
    std::string_view body = line.substr(1);
    if (auto star = body.find('*'); star != std::string_view::npos) {
        // Both checksum digits must be there before they are read: a star at index 10 needs a body
        // of at least 13 characters.
        if (body.size() < star + 3) return nmea::NotNmea{};
        const int hi = hex_digit(body[star + 1]);
        const int lo = hex_digit(body[star + 2]);
        if (hi < 0 || lo < 0) return nmea::NotNmea{};
        unsigned char sum = 0;
        for (char c : body.substr(0, star)) sum ^= static_cast<unsigned char>(c);
        if (sum != hi * 16 + lo) return nmea::NotNmea{};
        body = body.substr(0, star);
    }
    const auto f = split_fields(body);
    if (f[0].size() != 5) return nmea::Nothing{};
    // Skips the two characters before the type, so "GPGGA" and "GNGGA" are treated alike.
    const auto type = f[0].substr(2);

    if (type == "GGA" && f.size() >= 10) {
        const auto quality = unsigned_decimal(f[6]);
        // Stored before the quality is judged, so a sentence without a fix still refreshes them,
        // and an unreadable field clears the older value.
        reading.satellites = unsigned_decimal(f[7]);
        reading.hdop = decimal(f[8]);
        reading.altitude = decimal(f[9]);
        if (!quality || *quality == 0) return nmea::NoFix{};
        return fix_or_nothing(reading, now, f[2], f[3], f[4], f[5]);
    }
    if (type == "RMC" && f.size() >= 7) {
        if (f[2] != "A") return nmea::NoFix{};
        return fix_or_nothing(reading, now, f[3], f[4], f[5], f[6]);
    }
    return nmea::Nothing{};
}

}  // namespace zorvi::position
