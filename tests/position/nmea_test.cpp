#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <variant>
#include <vector>

#include "position/nmea.hpp"

namespace zorvi::position {
namespace {

// "$" body "*" and its checksum.
std::string sentence(const std::string& body) {
    unsigned char sum = 0;
    for (char c : body) sum ^= static_cast<unsigned char>(c);
    return fmt::format("${}*{:02X}", body, sum);
}

const std::string rmc_body = "GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W";

std::string kind_of(const NmeaOutcome& o) {
    if (std::holds_alternative<nmea::NotNmea>(o)) return "not nmea";
    if (std::holds_alternative<nmea::Nothing>(o)) return "nothing";
    if (std::holds_alternative<nmea::NoFix>(o)) return "no fix";
    return "fix";
}

TEST(Nmea, Lines) {
    struct Line {
        std::string text;
        std::int64_t at;
    };
    struct Case {
        const char* name;
        std::vector<Line> lines;
        std::vector<std::string> outcomes;
        // Of the last fix, when there is one.
        std::optional<double> lat, lon, alt, accuracy;
        std::optional<std::uint32_t> sats;
    };
    const Case cases[] = {
        {"an RMC fix alone", {{sentence(rmc_body), 1'000}}, {"fix"}, 48.1173, 11.516667, {}, {}, {}},
        {"a wrong checksum is ignored", {{"$" + rmc_body + "*6B", 1'000}}, {"not nmea"}, {}, {}, {}, {}, {}},
        {"a checksum in lower case", {{"$" + rmc_body + "*6a", 1'000}}, {"fix"}, 48.1173, 11.516667, {}, {}, {}},
        {"a checksum that is not hexadecimal", {{"$" + rmc_body + "*G1", 1'000}}, {"not nmea"}, {}, {}, {}, {}, {}},
        {"a checksum cut short", {{"$" + rmc_body + "*6", 1'000}}, {"not nmea"}, {}, {}, {}, {}, {}},
        {"no checksum at all is accepted", {{"$" + rmc_body, 1'000}}, {"fix"}, 48.1173, 11.516667, {}, {}, {}},
        {"no dollar", {{rmc_body, 1'000}}, {"not nmea"}, {}, {}, {}, {}, {}},
        {"GGA quality 0 keeps its HDOP, satellites and altitude for the next RMC",
         {{sentence("GPGGA,123519,4807.038,N,01131.000,E,0,08,1.2,545.4,M,46.9,M,,"), 1'000},
          {sentence(rmc_body), 1'100}},
         {"no fix", "fix"},
         48.1173,
         11.516667,
         545.4,
         6.0,
         8},
        {"GGA with a fix, HDOP 0.4 gives 2 m",
         {{sentence("GNGGA,123519,4807.038,S,01131.000,W,1,12,0.4,-3.5,M,46.9,M,,"), 5'000}},
         {"fix"},
         -48.1173,
         -11.516667,
         -3.5,
         2.0,
         12},
        {"RMC status V is no fix", {{sentence("GPRMC,123519,V,,,,,,,230394,,"), 1'000}}, {"no fix"}, {}, {}, {}, {}, {}},
        {"hemisphere n in lower case gives nothing",
         {{sentence("GPRMC,123519,A,4807.038,n,01131.000,E,022.4,084.4,230394,003.1,W"), 1'000}},
         {"nothing"}, {}, {}, {}, {}, {}},
        {"GSV alone is nothing", {{sentence("GPGSV,3,1,11,03,03,111,00,04,15,270,00,06,01,010,00,13,06,292,00"), 1'000}},
         {"nothing"}, {}, {}, {}, {}, {}},
        {"an address of six characters is nothing", {{sentence("GPXRMC,1,A,4807.038,N,01131.000,E"), 1'000}}, {"nothing"}, {}, {}, {}, {}, {}},
        {"RMC with too few fields", {{sentence("GPRMC,123519,A,4807.038,N,01131.000"), 1'000}}, {"nothing"}, {}, {}, {}, {}, {}},
        {"two GGA fixes 500 ms apart: only the first",
         {{sentence("GPGGA,1,4916.45,N,12311.12,W,1,05,1.0,10,M,,,,"), 10'000},
          {sentence("GPGGA,2,4916.46,N,12311.12,W,1,05,1.0,10,M,,,,"), 10'500}},
         {"fix", "nothing"},
         49.274166,
         -123.185333,
         10,
         5.0,
         5},
        {"900 ms later the next one passes",
         {{sentence("GPGGA,1,4916.45,N,12311.12,W,1,05,1.0,10,M,,,,"), 10'000},
          {sentence("GPGGA,2,4916.46,N,12311.12,W,1,05,,,M,,,,"), 10'900}},
         {"fix", "fix"},
         49.274333,
         -123.185333,
         {},
         {},
         5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GpsReading reading;
        std::vector<std::string> outcomes;
        std::optional<Fix> last;
        for (const auto& line : c.lines) {
            auto o = parse_nmea_line(line.text, reading, line.at);
            outcomes.push_back(kind_of(o));
            if (auto* f = std::get_if<Fix>(&o)) {
                last = *f;
                EXPECT_EQ(f->time, line.at);
            }
        }
        EXPECT_EQ(outcomes, c.outcomes);
        if (!c.lat) continue;
        ASSERT_TRUE(last);
        EXPECT_NEAR(last->lat, *c.lat, 1e-6);
        EXPECT_NEAR(last->lon, *c.lon, 1e-6);
        EXPECT_EQ(last->alt.has_value(), c.alt.has_value());
        if (c.alt) {
            EXPECT_DOUBLE_EQ(*last->alt, *c.alt);
        }
        EXPECT_EQ(last->accuracy.has_value(), c.accuracy.has_value());
        if (c.accuracy) {
            EXPECT_DOUBLE_EQ(*last->accuracy, *c.accuracy);
        }
        EXPECT_EQ(last->sats, c.sats);
        EXPECT_EQ(last->kind, "gps");
        EXPECT_EQ(last->source, PositionSource::usb);
    }
}

TEST(Nmea, Degrees) {
    struct Case {
        const char* value;
        const char* hemisphere;
        std::optional<double> degrees;
    };
    const Case cases[] = {
        {"4916.45", "N", 49.274166666},
        {"4916.45", "S", -49.274166666},
        {"12311.12", "W", -123.185333333},
        {"0.0", "E", 0.0},
        {"4916.45", "", {}},
        {"4916.45", "NE", {}},
        {"4916.45", "e", {}},
        {"", "N", {}},
        {"49x6", "N", {}},
    };
    for (const auto& c : cases) {
        auto d = nmea_to_degrees(c.value, c.hemisphere);
        ASSERT_EQ(d.has_value(), c.degrees.has_value()) << c.value << " " << c.hemisphere;
        if (d) {
            EXPECT_NEAR(*d, *c.degrees, 1e-8) << c.value;
        }
    }
}

}  // namespace
}  // namespace zorvi::position
