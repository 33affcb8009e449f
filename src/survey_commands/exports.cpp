/*
 * Turns the samples of one stored survey into a complete text document held in memory, as CSV, GPX
 * or KML. The small helpers come first: they format one value or escape one name, and they leave
 * out whatever a sample lacks. The three exporters then walk the samples in the order given and
 * append to one string. CSV keeps a row for every sample, while the two map formats pass over
 * samples without a position. Nothing here touches the store or keeps state, so the results depend
 * only on the arguments.
 */
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>

#include "survey_commands/survey_commands.hpp"

// The three export formats of a survey: CSV for spreadsheets, GPX 1.1 for GPS tools and KML 2.2
// for globe viewers.
namespace zorvi::survey_commands {
namespace {

using store::SurveySample;

constexpr const char* gpx_namespace = "http://www.topografix.com/GPX/1/1";
constexpr const char* kml_namespace = "http://www.opengis.net/kml/2.2";

// Falls back to the node number as eight hex digits padded with zeros, so 0x1a2b without a known
// name becomes "!00001a2b".
std::string node_label(const SurveySample& s, const NodeNames& names) {
    if (auto it = names.find(s.from_node); it != names.end()) return it->second;
    return fmt::format("!{:08x}", s.from_node);
}

bool positioned(const SurveySample& s) { return s.lat && s.lon; }

// The casts matter because std::tolower is undefined for negative values, which a plain char
// holding a UTF-8 byte can be.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// An optional sign, digits with an optional fraction, an optional exponent; or inf, infinity, nan.
bool decimal_number(std::string_view t) {
    // The sign goes first, so that "-inf" and "+5" are judged by what follows it.
    if (!t.empty() && (t.front() == '+' || t.front() == '-')) t.remove_prefix(1);
    if (iequals(t, "inf") || iequals(t, "infinity") || iequals(t, "nan")) return true;
    std::size_t i = 0, digits = 0;
    auto is_digit = [&](std::size_t at) { return at < t.size() && t[at] >= '0' && t[at] <= '9'; };
    while (is_digit(i)) ++i, ++digits;
    if (i < t.size() && t[i] == '.') {
        ++i;
        while (is_digit(i)) ++i, ++digits;
    }
    // Digits are counted on both sides of the point, so "5." and ".5" pass while "-" and "." do
    // not.
    if (digits == 0) return false;
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
        // An exponent needs at least one digit: "-1e5" is a number, "-1e" and "-1e+" are not.
        if (!is_digit(i)) return false;
        while (is_digit(i)) ++i;
    }
    // Everything must be used up. "-12.5" is a number, but "-12 north" stops at the space and so
    // counts as text.
    return i == t.size();
}

// Makes a node name fit for one CSV cell. The apostrophe goes in before the quoting, so it ends up
// inside the quotes: =a,b becomes "'=a,b", while -12 is a plain number and stays as it is.
std::string csv_name(std::string name) {
    // A leading sign or at sign makes spreadsheets read a formula.
    if (!name.empty() && std::string_view("-=+@").find(name.front()) != std::string_view::npos &&
        !decimal_number(name))
        name.insert(name.begin(), '\'');
    // Only a comma, a quote or a line break forces quoting; other names are written bare.
    if (name.find_first_of("\",\n\r") == std::string::npos) return name;
    std::string quoted = "\"";
    for (char c : name) {
        // A quote inside a quoted cell is written twice, otherwise it would end the cell early.
        if (c == '"') quoted += '"';
        quoted += c;
    }
    return quoted + '"';
}

// Shortest text that reads back as the same float, never with an exponent.
std::string float_text(float v) {
    // Fixed notation can be long: the largest float takes 39 digits before the point, and tiny
    // ones need a long run of zeros after it. 64 characters hold either.
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    return ec == std::errc() ? std::string(buf, end) : std::string();
}

// An absent value gives an empty cell rather than no cell, which keeps the later columns in place.
// The formatter runs only when there is a value.
template <class T, class F>
std::string field(const std::optional<T>& v, F format) {
    return v ? format(*v) : std::string();
}

// XML escaping. Readers turn a raw carriage return into a line feed, so it goes as a reference;
// the characters XML 1.0 cannot carry at all (other controls, U+FFFE, U+FFFF) become U+FFFD.
std::string xml_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\r': out += "&#13;"; break;
        default:
            // The cast keeps the bytes of multi-byte UTF-8 characters out of this branch: as a
            // signed char they would be negative and so below 0x20. Tab and line feed are legal in
            // XML and pass through.
            if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n') {
                out += "\xEF\xBF\xBD";
            } else if (text.substr(i, 3) == "\xEF\xBF\xBE" || text.substr(i, 3) == "\xEF\xBF\xBF") {
                out += "\xEF\xBF\xBD";
                // The character is three bytes long; the loop's own increment skips the third.
                // Near the end of the text substr returns fewer bytes, so the comparison just
                // fails.
                i += 2;
            } else {
                out += c;
            }
        }
    }
    return out;
}

std::string description(const SurveySample& s, const NodeNames& names) {
    std::vector<std::string> parts{fmt::format("Heard {}", node_label(s, names))};
    if (s.snr) parts.push_back(fmt::format("SNR {:.1f} dB", *s.snr));
    if (s.rssi) parts.push_back(fmt::format("RSSI {} dBm", *s.rssi));
    if (s.hops) parts.push_back(*s.hops > 0 ? fmt::format("{} hops", *s.hops) : std::string("direct"));
    if (s.seq) parts.push_back(fmt::format("seq {}", *s.seq));
    if (s.distance) parts.push_back(fmt::format("{:.2f} km away", *s.distance / 1000));
    return fmt::format("{}", fmt::join(parts, ", "));
}

// Each returned word must also be a style id in export_survey_kml, which links to it. The limits
// are tested from the top and belong to the better class: 5.0 is good, -7.0 is weak and -7.1 is
// poor.
const char* quality(const SurveySample& s) {
    if (!s.snr) return "none";
    const float snr = *s.snr;
    if (snr >= 5.0f) return "good";
    if (snr >= 0.0f) return "ok";
    if (snr >= -7.0f) return "weak";
    return "poor";
}

}  // namespace

std::string survey_time_text(std::int64_t unix_ms) {
    using namespace std::chrono;
    // Rounds towards the past, which matters before 1970: -1 ms becomes 1969-12-31T23:59:59Z,
    // where plain division would give the first second of 1970.
    const auto at = sys_seconds(floor<seconds>(milliseconds(unix_ms)));
    const auto day = floor<days>(at);
    const year_month_day date(day);
    // The text has room for exactly four year digits and no sign.
    if (!date.ok() || int(date.year()) < 0 || int(date.year()) > 9999) return {};
    const hh_mm_ss time(at - day);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", int(date.year()), unsigned(date.month()),
                       unsigned(date.day()), time.hours().count(), time.minutes().count(), time.seconds().count());
}

std::string export_survey_csv(const std::vector<SurveySample>& samples, const NodeNames& names) {
    std::string out = "time,from_id,from_name,snr_db,rssi_dbm,hops,seq,lat,lon,alt_m,accuracy_m,position_source,"
                      "distance_m\n";
    auto integer = [](auto v) { return fmt::format("{}", v); };
    for (const auto& s : samples) {
        auto name = names.find(s.from_node);
        // The order must match the header line above. The join adds commas but no quoting, so a
        // cell that may hold a comma has to arrive already quoted. A sender without a known name
        // gets an empty name cell, as its number is in the cell before.
        const std::string fields[] = {
            survey_time_text(s.time),
            fmt::format("!{:08x}", s.from_node),
            name == names.end() ? std::string() : csv_name(name->second),
            field(s.snr, float_text),
            field(s.rssi, integer),
            field(s.hops, integer),
            field(s.seq, integer),
            field(s.lat, [](double v) { return fmt::format("{:.6f}", v); }),
            field(s.lon, [](double v) { return fmt::format("{:.6f}", v); }),
            field(s.alt, [](double v) { return fmt::format("{:.1f}", v); }),
            field(s.accuracy, [](double v) { return fmt::format("{:.0f}", v); }),
            s.source.value_or(""),
            field(s.distance, [](double v) { return fmt::format("{:.0f}", v); }),
        };
        out += fmt::format("{}\n", fmt::join(fields, ","));
    }
    return out;
}

// Each positioned sample is written twice: as a waypoint with its details, then as a bare point of
// one track. That takes two passes, because GPX wants all waypoints ahead of the track.
std::string export_survey_gpx(const store::StoredSurvey& survey, const std::vector<SurveySample>& samples,
                              const NodeNames& names) {
    const std::string title = xml_escape(survey.name);
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    out += fmt::format("<gpx version=\"1.1\" creator=\"Zorvi\" xmlns=\"{}\">\n", gpx_namespace);
    out += fmt::format("  <metadata><name>{}</name><time>{}</time></metadata>\n", title,
                       survey_time_text(survey.started));
    for (const auto& s : samples) {
        if (!positioned(s)) continue;
        // The GPX schema fixes the order of these children: elevation, time, name, description.
        out += fmt::format("  <wpt lat=\"{:.6f}\" lon=\"{:.6f}\">{}<time>{}</time><name>{}</name><desc>{}</desc></wpt>\n",
                           *s.lat, *s.lon, s.alt ? fmt::format("<ele>{:.1f}</ele>", *s.alt) : std::string(),
                           survey_time_text(s.time), xml_escape(node_label(s, names)),
                           xml_escape(description(s, names)));
    }
    out += fmt::format("  <trk><name>{}</name><trkseg>\n", title);
    for (const auto& s : samples) {
        if (!positioned(s)) continue;
        out += fmt::format("    <trkpt lat=\"{:.6f}\" lon=\"{:.6f}\"><time>{}</time></trkpt>\n", *s.lat, *s.lon,
                           survey_time_text(s.time));
    }
    out += "  </trkseg></trk>\n</gpx>\n";
    return out;
}

std::string export_survey_kml(const store::StoredSurvey& survey, const std::vector<SurveySample>& samples,
                              const NodeNames& names) {
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    out += fmt::format("<kml xmlns=\"{}\"><Document>\n", kml_namespace);
    out += fmt::format("<name>{}</name>\n", xml_escape(survey.name));
    // KML colours are alpha, blue, green, red.
    const std::pair<const char*, const char*> styles[] = {
        {"none", "ff9e9e9e"}, {"good", "ff3c9b1a"}, {"ok", "ff2bb3e0"}, {"weak", "ff1f7ff0"}, {"poor", "ff2b2bd6"},
    };
    // These ids are the targets of the placemarks' style links. In "ff1f7ff0" the blue is 1f, the
    // green 7f and the red f0, an orange.
    for (const auto& [id, colour] : styles)
        out += fmt::format("<Style id=\"{}\"><IconStyle><color>{}</color><scale>0.7</scale></IconStyle></Style>\n", id,
                           colour);
    for (const auto& s : samples) {
        if (!positioned(s)) continue;
        // KML puts longitude before latitude, the reverse of the GPX attributes, and takes the
        // altitude as an optional third number.
        out += fmt::format("<Placemark><name>{}</name><description>{}</description><TimeStamp><when>{}</when>"
                           "</TimeStamp><styleUrl>#{}</styleUrl><Point><coordinates>{:.6f},{:.6f}{}</coordinates>"
                           "</Point></Placemark>\n",
                           xml_escape(node_label(s, names)), xml_escape(description(s, names)),
                           survey_time_text(s.time), quality(s), *s.lon, *s.lat,
                           s.alt ? fmt::format(",{:.1f}", *s.alt) : std::string());
    }
    out += "</Document></kml>\n";
    return out;
}

}  // namespace zorvi::survey_commands
