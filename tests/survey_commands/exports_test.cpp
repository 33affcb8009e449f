// The survey exports: their exact layout where the format's layout is fixed, and their values as
// readers no one here wrote see them (Python's csv module, gpxpy, gpsbabel, xmllint).
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>

#include "support/command_output.hpp"
#include "support/needs.hpp"
#include "support/temp_dir.hpp"
#include "survey_commands/survey_commands.hpp"

namespace zorvi::survey_commands {
namespace {

using nlohmann::json;

// The name holds the characters XML must escape, and the start is 2025-05-03T12:04:05Z in
// milliseconds; the literal texts below depend on both.
store::StoredSurvey walk() {
    return {.id = 1, .kind = "wardrive", .name = "Tom & <Jerry>", .started = 1'746'273'845'000, .ended = std::nullopt,
            .samples = 0, .with_position = 0};
}

// A positioned sample whose values need rounding: the time has 678 ms that the exports drop, and
// the accuracy of 4.4 becomes 4 in CSV.
store::SurveySample at(std::uint32_t from, std::optional<float> snr, std::optional<std::uint32_t> hops) {
    store::SurveySample s;
    s.time = 1'746'273'845'678;
    s.from_node = from;
    s.snr = snr;
    s.hops = hops;
    s.lat = 47.5;
    s.lon = -8.25;
    s.alt = 410;
    s.accuracy = 4.4;
    s.source = "usb";
    return s;
}

TEST(SurveyExports, EmptySurveysInEachFormat) {
    // Without samples the CSV is still its header line, so a reader finds the columns.
    EXPECT_EQ(export_survey_csv({}, {}),
              "time,from_id,from_name,snr_db,rssi_dbm,hops,seq,lat,lon,alt_m,accuracy_m,position_source,distance_m\n");
    // The GPX keeps its track with an empty segment, and the name is escaped both in the metadata
    // and in the track.
    EXPECT_EQ(export_survey_gpx(walk(), {}, {}),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<gpx version=\"1.1\" creator=\"Zorvi\" xmlns=\"http://www.topografix.com/GPX/1/1\">\n"
              "  <metadata><name>Tom &amp; &lt;Jerry&gt;</name><time>2025-05-03T12:04:05Z</time></metadata>\n"
              "  <trk><name>Tom &amp; &lt;Jerry&gt;</name><trkseg>\n"
              "  </trkseg></trk>\n"
              "</gpx>\n");
    // All five styles are written even when no placemark refers to them. KML colours run alpha,
    // blue, green, red, so ff3c9b1a is an opaque green.
    EXPECT_EQ(export_survey_kml(walk(), {}, {}),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<kml xmlns=\"http://www.opengis.net/kml/2.2\"><Document>\n"
              "<name>Tom &amp; &lt;Jerry&gt;</name>\n"
              "<Style id=\"none\"><IconStyle><color>ff9e9e9e</color><scale>0.7</scale></IconStyle></Style>\n"
              "<Style id=\"good\"><IconStyle><color>ff3c9b1a</color><scale>0.7</scale></IconStyle></Style>\n"
              "<Style id=\"ok\"><IconStyle><color>ff2bb3e0</color><scale>0.7</scale></IconStyle></Style>\n"
              "<Style id=\"weak\"><IconStyle><color>ff1f7ff0</color><scale>0.7</scale></IconStyle></Style>\n"
              "<Style id=\"poor\"><IconStyle><color>ff2b2bd6</color><scale>0.7</scale></IconStyle></Style>\n"
              "</Document></kml>\n");
}

// Exact CSV text where readers are lenient: which fields are quoted and how numbers are written.
TEST(SurveyExports, CsvFieldsAndTheNameGuard) {
    store::SurveySample bare;
    // One and a half seconds before the epoch must round down to 23:59:58; cutting -1500 / 1000
    // towards zero would give 23:59:59.
    bare.time = -1'500;  // before 1970
    bare.from_node = 0x0a1b2c3d;
    bare.rssi = -97;
    bare.seq = 3;
    // A leading = or @ gets an apostrophe, so that a spreadsheet does not take the name for a
    // formula, while text that reads as a number, such as -12.5 or +inf, stays as it is. The guard
    // comes before the quoting: -x,y becomes '-x,y and is then quoted for its comma.
    const struct {
        std::string name;
        std::string field;
    } names[] = {
        {"=x", "'=x"}, {"-12.5", "-12.5"}, {"+inf", "+inf"}, {"-1e5", "-1e5"}, {"@home", "'@home"},
        {"a,b", "\"a,b\""}, {"say \"hi\"", "\"say \"\"hi\"\"\""}, {"a\rb", "\"a\rb\""}, {"-x,y", "\"'-x,y\""},
    };
    for (const auto& c : names) {
        // Everything after the first line break is the sample's row. The fields left unset come
        // out empty: SNR and hops around the -97, and the six from lat to distance_m at the end.
        const auto csv = export_survey_csv({bare}, {{0x0a1b2c3d, c.name}});
        EXPECT_EQ(csv.substr(csv.find('\n') + 1), "1969-12-31T23:59:58Z,!0a1b2c3d," + c.field + ",,-97,,3,,,,,,\n")
            << c.name;
    }
    // The SNR is written in the shortest form: no trailing zeros, and 6.1f as 6.1 although the
    // float is not exactly that.
    const struct {
        float snr;
        const char* text;
    } snrs[] = {{5, "5"}, {0, "0"}, {-7, "-7"}, {-7.25f, "-7.25"}, {6.1f, "6.1"}};
    // Zero hops must be written as 0, not left empty as if unknown. The distance of 1234.6 rounds
    // to 1235, and node 1 has no name, so its name field is empty.
    for (const auto& c : snrs) {
        auto s = at(1, c.snr, 0);
        s.distance = 1234.6;
        const auto csv = export_survey_csv({s}, {});
        EXPECT_EQ(csv.substr(csv.find('\n') + 1),
                  fmt::format("2025-05-03T12:04:05Z,!00000001,,{},,0,,47.500000,-8.250000,410.0,4,usb,1235\n", c.text));
    }
}

// The quality style of KML, which no outside reader here reports.
TEST(SurveyExports, KmlStylesFollowTheSignal) {
    // The values sit on the edges of the bands: 5 is already good and 4.99 is not, 0 is still ok,
    // -7 is still weak and -7.25 is poor. No SNR at all has a style of its own.
    const struct {
        std::optional<float> snr;
        const char* style;
    } cases[] = {{5, "good"}, {4.99f, "ok"}, {0, "ok"}, {-7, "weak"}, {-7.25f, "poor"}, {std::nullopt, "none"}};
    for (const auto& c : cases) {
        const auto kml = export_survey_kml(walk(), {at(9, c.snr, 0)}, {});
        // KML puts the longitude first, so the latitude 47.5 comes second in the searched text.
        EXPECT_NE(kml.find(fmt::format("</TimeStamp><styleUrl>#{}</styleUrl><Point><coordinates>-8.250000,47.500000,"
                                       "410.0</coordinates></Point></Placemark>\n",
                                       c.style)),
                  std::string::npos)
            << kml;
    }
}

// One sample as the readers must see it again.
struct Heard {
    store::SurveySample sample;
    std::optional<std::string> name;  // the node's long name, when known
    std::string xml_label;            // the name as an XML reader gets it
    std::string csv_name;             // the name field as a CSV reader gets it
    // Empty, like xml_label, for a sample without a position: it makes no waypoint, so neither is
    // compared.
    std::string description;
};

// Gives each sample its own minute, so a reader that mixed up two samples would show a wrong time.
// The optional fields stay unset for the caller to fill.
store::SurveySample sample(std::int64_t minute, std::uint32_t from) {
    store::SurveySample s;
    s.time = 1'746'273'845'678 + minute * 60'000;
    s.from_node = from;
    return s;
}

// Six samples, five of them with a position, each aimed at different edge cases. Their order
// matters: the readers' rows and waypoints are compared with them by index.
std::vector<Heard> heard() {
    std::vector<Heard> out;
    {
        // The literals with \x01 are split before the b because a hex escape swallows each hex
        // digit that follows it. Zero hops read as "direct", and 1234.6 m as 1.23 km.
        auto s = sample(0, 9);
        s.snr = 6, s.hops = 0, s.lat = 47.5, s.lon = -8.25, s.alt = 410, s.accuracy = 4.4, s.source = "usb",
        s.distance = 1234.6;
        // XML cannot carry U+0001 or U+FFFF at all; a carriage return must come back as one, not
        // as a line feed.
        out.push_back({s, "a\x01" "b\rc\nd\uFFFF", "a\uFFFD" "b\rc\nd\uFFFD", "a\x01" "b\rc\nd\uFFFF",
                       "Heard a\uFFFD" "b\rc\nd\uFFFD, SNR 6.0 dB, direct, 1.23 km away"});
    }
    {
        auto s = sample(1, 2);
        s.snr = -3.5f, s.rssi = -101, s.hops = 1, s.seq = 4, s.lat = -33.865143, s.lon = 151.2099,
        s.source = "radio";
        // A node without a name is labelled with its id in XML, but its CSV name field stays empty
        // since the id has a column of its own.
        out.push_back({s, std::nullopt, "!00000002", "", "Heard !00000002, SNR -3.5 dB, RSSI -101 dBm, 1 hops, seq 4"});
    }
    {
        auto s = sample(2, 3);
        s.rssi = -97;  // heard where no position was known
        // The CSV writer has to double the quotes in this name; the reader undoes that, so the
        // expected field is the plain name.
        out.push_back({s, "say \"hi\", then <leave> & go", "", "say \"hi\", then <leave> & go", ""});
    }
    {
        // The latitude is the smallest step that six decimals can show, and the longitude lies one
        // such step from the date line. The SNR of -7.25 is an exact tie, which one decimal
        // renders as -7.2.
        auto s = sample(3, 4);
        s.snr = -7.25f, s.hops = 3, s.lat = 0.000001, s.lon = -179.999999, s.alt = -12.5, s.accuracy = 30,
        s.source = "computer";
        // Only the CSV carries the apostrophe guard; the XML exports give the name unchanged.
        out.push_back({s, "=SUM(A1)", "=SUM(A1)", "'=SUM(A1)", "Heard =SUM(A1), SNR -7.2 dB, 3 hops"});
    }
    {
        auto s = sample(4, 5);
        // An SNR of 0 is a measurement and must appear as 0.0 dB, not vanish like a missing one.
        s.snr = 0, s.lat = 64.1, s.lon = -21.9, s.distance = 987654;
        out.push_back({s, "Zürich ☕ 東京 🛰 'x'", "Zürich ☕ 東京 🛰 'x'", "Zürich ☕ 東京 🛰 'x'",
                       "Heard Zürich ☕ 東京 🛰 'x', SNR 0.0 dB, 987.65 km away"});
    }
    {
        auto s = sample(5, 6);
        s.snr = 5, s.lat = -85, s.lon = 180;
        // This name starts with a minus but reads as a number, so the CSV leaves it without an
        // apostrophe.
        out.push_back({s, "-12.5", "-12.5", "-12.5", "Heard -12.5, SNR 5.0 dB"});
    }
    return out;
}

// Removes the breaks without putting a space in their place: "b\rc\nd" becomes "bcd".
std::string without_line_breaks(std::string text) {
    std::erase_if(text, [](char c) { return c == '\r' || c == '\n'; });
    return text;
}

// The expected times come from the exporter's own function, so comparisons with it show that a
// reader returns the text intact; the literal times in the tests above pin the format itself.
std::string time_text(std::int64_t ms) { return survey_time_text(ms); }

void expect_number(const json& got, std::optional<double> want, double within, const std::string& what) {
    if (!want) {
        EXPECT_TRUE(got.is_null()) << what << ": " << got;
        return;
    }
    // A failed ASSERT leaves only this helper, so the caller still checks its remaining fields.
    ASSERT_TRUE(got.is_number()) << what << ": " << got;
    EXPECT_NEAR(got.get<double>(), *want, within) << what;
}

// A CSV field as a number: empty when the value is absent.
void expect_field(const std::string& got, std::optional<double> want, double within, const std::string& what) {
    if (!want) {
        EXPECT_EQ(got, "") << what;
        return;
    }
    // std::stod throws on empty text, so a missing value has to fail here first.
    ASSERT_FALSE(got.empty()) << what;
    EXPECT_NEAR(std::stod(got), *want, within) << what;
}

// Both overloads pass an absent value on as absent, so expect_field demands an empty field and not
// a zero.
std::optional<double> wide(std::optional<float> v) { return v ? std::optional<double>(*v) : std::nullopt; }
template <class T>
std::optional<double> wide(std::optional<T> v) {
    return v ? std::optional<double>(static_cast<double>(*v)) : std::nullopt;
}

// gpsbabel reads a carriage return reference as it is, but its GPX writer leaves it raw, and an
// XML reader turns a raw one into a line feed.
std::string through_gpsbabel(std::string text) {
    std::replace(text.begin(), text.end(), '\r', '\n');
    return text;
}

// How waypoint names and descriptions are compared: as exported, with carriage returns turned into
// line feeds, or not at all, which leaves them to the caller.
enum class Texts { exact, after_gpsbabel, none };

// Waypoints of positioned samples, from gpxpy directly or after gpsbabel.
void expect_waypoints(const json& got, const std::vector<const Heard*>& placed, Texts texts, const char* reader) {
    // The sizes must match before the loop indexes both lists in step.
    ASSERT_EQ(got.size(), placed.size()) << reader << ": " << got;
    for (std::size_t i = 0; i < placed.size(); ++i) {
        const auto& h = *placed[i];
        const auto& w = got[i];
        SCOPED_TRACE(fmt::format("{} waypoint {}", reader, i));
        // The tolerances are half of the last digit written: 5e-7 for six decimals of a degree,
        // 0.05 for one decimal of a metre.
        expect_number(w["lat"], h.sample.lat, 5e-7, "lat");
        expect_number(w["lon"], h.sample.lon, 5e-7, "lon");
        expect_number(w["ele"], h.sample.alt, 0.05, "ele");
        EXPECT_EQ(w["time"], time_text(h.sample.time));
        if (texts == Texts::exact) {
            EXPECT_EQ(w["name"], h.xml_label);
            EXPECT_EQ(w["desc"], h.description);
        } else if (texts == Texts::after_gpsbabel) {
            EXPECT_EQ(w["name"], through_gpsbabel(h.xml_label));
            EXPECT_EQ(w["desc"], through_gpsbabel(h.description));
        }
    }
}

TEST(SurveyExports, OutsideReadersGetTheExportedValues) {
    for (const char* tool : {"/usr/bin/xmllint", "/usr/bin/gpsbabel", "/usr/bin/python3"})
        if (::access(tool, X_OK) != 0) ZORVI_MISSING(tool << " is missing (scripts/install-deps.sh installs it)");
    // Python can be present without the module, so the import is tried for real; any failure
    // leaves the output different from "1\n".
    if (test_support::command_output("/usr/bin/python3 -c 'import gpxpy; print(1)' 2>/dev/null") != "1\n")
        ZORVI_MISSING("gpxpy is missing (Debian's python3-gpxpy; scripts/install-deps.sh installs it)");

    const auto samples = heard();
    store::StoredSurvey survey = walk();
    // The line break must survive, while U+0002 and U+FFFE, which XML cannot carry, each come back
    // as one U+FFFD in survey_name.
    survey.name = "Hill & <dale> \"walk\" ü\r\n\x02\uFFFE";
    const std::string survey_name = "Hill & <dale> \"walk\" ü\r\n\uFFFD\uFFFD";
    NodeNames names, one_line_names;
    std::vector<store::SurveySample> records, positioned_records;
    std::vector<const Heard*> placed;
    for (const auto& h : samples) {
        records.push_back(h.sample);
        // Nodes without a name stay out of the map, which is what makes the exports fall back to
        // the id or an empty field.
        if (h.name) names[h.sample.from_node] = *h.name;
        if (h.name) one_line_names[h.sample.from_node] = without_line_breaks(*h.name);
        if (h.sample.lat) {
            // These pointers go into samples, which is const and lives until the test ends.
            placed.push_back(&h);
            positioned_records.push_back(h.sample);
        }
    }

    test_support::TempDir dir;
    // Returns the path in single quotes for the shell. The temporary stream closes at the end of
    // its statement, so the file is complete before the command runs.
    const auto save = [&](const char* file, const std::string& text) {
        std::ofstream(dir / file, std::ios::binary) << text;
        return "'" + (dir / file).string() + "'";
    };
    // The reader script gets the four files by position. Its error output joins the normal output,
    // so a Python traceback appears in the failure message.
    const auto command =
        fmt::format("/usr/bin/python3 '{}' {} {} {} {} 2>&1", ZORVI_SURVEY_READER,
                    save("walk.csv", export_survey_csv(records, names)),
                    save("walk.gpx", export_survey_gpx(survey, records, names)),
                    save("walk.kml", export_survey_kml(survey, records, names)),
                    save("placed.csv", export_survey_csv(positioned_records, one_line_names)));
    const auto output = test_support::command_output(command);
    // With exceptions off, text that is not JSON gives a discarded value, and the check below then
    // prints the raw output.
    const auto read = json::parse(output, nullptr, false);
    ASSERT_TRUE(read.is_object()) << output;

    // Python's csv module: every sample, every field.
    EXPECT_EQ(read["csv"]["header"],
              json::parse(R"(["time","from_id","from_name","snr_db","rssi_dbm","hops","seq","lat","lon","alt_m",)"
                          R"("accuracy_m","position_source","distance_m"])"));
    const auto& rows = read["csv"]["rows"];
    ASSERT_EQ(rows.size(), samples.size()) << rows;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const auto& s = samples[i].sample;
        const auto row = rows[i].get<std::vector<std::string>>();
        SCOPED_TRACE(fmt::format("csv row {}", i));
        // Checked before the fields are indexed; 13 is the number of columns in the header.
        ASSERT_EQ(row.size(), 13u);
        EXPECT_EQ(row[0], time_text(s.time));
        EXPECT_EQ(row[1], fmt::format("!{:08x}", s.from_node));
        EXPECT_EQ(row[2], samples[i].csv_name);
        if (s.snr) EXPECT_EQ(std::stof(row[3]), *s.snr) << "the SNR reads back as the same float";
        else EXPECT_EQ(row[3], "");
        // Whole numbers are written in full, so they must come back without any tolerance.
        expect_field(row[4], wide(s.rssi), 0, "rssi");
        expect_field(row[5], wide(s.hops), 0, "hops");
        expect_field(row[6], wide(s.seq), 0, "seq");
        expect_field(row[7], s.lat, 5e-7, "lat");
        expect_field(row[8], s.lon, 5e-7, "lon");
        expect_field(row[9], s.alt, 0.05, "alt");
        // Accuracy and distance are written in whole metres, hence half a metre of tolerance: 4.4
        // reads back as 4.
        expect_field(row[10], s.accuracy, 0.5, "accuracy");
        EXPECT_EQ(row[11], s.source.value_or(""));
        expect_field(row[12], s.distance, 0.5, "distance");
    }

    // gpxpy: the survey's name and start, a waypoint and a track point per positioned sample.
    const auto& gpx = read["gpx"];
    EXPECT_EQ(gpx["name"], survey_name);
    EXPECT_EQ(gpx["time"], time_text(survey.started));
    expect_waypoints(gpx["waypoints"], placed, Texts::exact, "gpxpy");
    ASSERT_EQ(gpx["tracks"].size(), 1u);
    EXPECT_EQ(gpx["tracks"][0]["name"], survey_name);
    const auto& points = gpx["tracks"][0]["points"];
    ASSERT_EQ(points.size(), placed.size());
    for (std::size_t i = 0; i < placed.size(); ++i) {
        expect_number(points[i]["lat"], placed[i]->sample.lat, 5e-7, "track lat");
        expect_number(points[i]["lon"], placed[i]->sample.lon, 5e-7, "track lon");
        EXPECT_EQ(points[i]["time"], time_text(placed[i]->sample.time));
    }

    // gpsbabel: the GPX and the KML give the same waypoints; the CSV of
    // positioned samples its points with the CSV's names (on one line: gpsbabel ends a row at
    // any line break, quoted or not).
    const auto& babel = read["gpsbabel"];
    expect_waypoints(babel["gpx"], placed, Texts::after_gpsbabel, "gpsbabel gpx");
    expect_waypoints(babel["kml"], placed, Texts::after_gpsbabel, "gpsbabel kml");
    // Names are left out here because the CSV path has its own name rules, checked in the loop
    // below.
    expect_waypoints(babel["csv"], placed, Texts::none, "gpsbabel csv");
    for (std::size_t i = 0; i < placed.size(); ++i)
        if (placed[i]->name) EXPECT_EQ(babel["csv"][i]["name"], without_line_breaks(placed[i]->csv_name)) << i;
}

}  // namespace
}  // namespace zorvi::survey_commands
