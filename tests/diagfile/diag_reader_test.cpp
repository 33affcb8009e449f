/*
 * Feeds diagnostic files, good and damaged, to the reader and checks which are accepted and what
 * message the others get. One complete document is the base: most cases change it as a JSON value,
 * while faults that a JSON value can't hold, such as a repeated member, are put in by replacing
 * text. `parse_diag_file` is tested on text alone, where even an empty object reads.
 * `open_diag_file` is tested on real files, where size, encoding, format name and version count as
 * well and reader faults come wrapped in a friendlier sentence. The last test holds the reader to
 * its limits on values and memory.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <functional>

#include "backup/tools.hpp"
#include "diagfile/diag_reader.hpp"
#include "fixtures.hpp"
#include "support/heap_peak.hpp"
#include "support/temp_dir.hpp"

namespace zorvi::diagfile {
namespace {

using Json = nlohmann::ordered_json;
namespace tools = backup::testing;

// A complete file as this program writes it, with one of every part.
Json valid() {
    // Member order is kept, and the exact line and column expectations further down depend on it.
    // The fractions used, such as 6.25 and 0.5, are exact in binary, so they can be compared
    // without a tolerance.
    return Json::parse(R"({
      "format": "zorvi-diagnostics", "version": 1, "created": 1700000000000, "since": 1699395200000,
      "radio": {"num": 169552957, "name": "Ridge", "firmware": "2.6.11", "hwModel": "RAK4631", "role": "CLIENT",
                "region": "EU_868", "preset": "LONG_FAST", "channelNum": 0, "frequencyOffset": 0.5, "hopLimit": 3,
                "txEnabled": true, "rebroadcast": "ALL", "licensed": false, "publicKey": "a2V5", "nodeCount": 12},
      "channels": [{"index": 0, "name": "", "role": "PRIMARY", "keyId": "default 1"}],
      "about": {"num": 268435457, "name": "Hut", "keyIHave": "b2xk", "lastHeard": 1699999999000, "hopsAway": 2,
                "snr": 6.25, "favorite": true, "keyChanged": false},
      "sent": [{"packetId": 11, "time": 1699999000000, "pki": true, "outcome": "confirmed", "code": "NO_RESPONSE"}],
      "received": [{"packetId": 12, "time": 1699999500000, "pki": false, "snr": 6.5, "hops": 1}],
      "listening": [[1699990000000, 1700000000000]],
      "checks": [{"commands": [], "detail": "d", "fix": null, "fixLabel": null, "id": "hops", "level": "ok",
                  "link": null, "title": "Hop limit 3"}]
    })");
}

// The dump has no white space between tokens, which is why the replacement patterns below are
// written like `"version":1,`.
std::string text_of(const Json& j) { return j.dump(); }

// The text with the first `from` replaced by `to`.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
    // A pattern that isn't found fails the test but returns the text unchanged. Without that check
    // a case could quietly test the valid file.
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// A depth of 2 gives `[[]]`. Building it as text avoids making a JSON value of great depth.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(DiagReader, ReadsWhatIsValidAndNamesTheFirstFault) {
    struct Case {
        std::string name;
        std::function<std::string()> text;
        std::string error;  // a part of the reader's message; empty: it reads
    };
    // Wraps a change to the valid document as a function that makes the text only when its case
    // runs. The change is captured by value, because the parameter is gone by the time the
    // function is called.
    auto edit = [](std::function<void(Json&)> f) {
        return [f] {
            auto j = valid();
            f(j);
            return text_of(j);
        };
    };
    // Shared by the cases that replace text. They capture it by reference, so it has to outlive
    // the table.
    const auto base = text_of(valid());
    const Case cases[] = {
        {"the valid file", [] { return text_of(valid()); }, ""},
        // A null where none belongs, at each level.
        {"null version", edit([](Json& j) { j["version"] = nullptr; }), "invalid type: null, expected u32"},
        {"null radio name", edit([](Json& j) { j["radio"]["name"] = nullptr; }), "invalid type: null, expected a string"},
        {"null channel keyId", edit([](Json& j) { j["channels"][0]["keyId"] = nullptr; }), "invalid type: null, expected a string"},
        {"null about key", edit([](Json& j) { j["about"]["keyIHave"] = nullptr; }), "invalid type: null, expected a string"},
        {"null sent time", edit([](Json& j) { j["sent"][0]["time"] = nullptr; }), "invalid type: null, expected i64"},
        {"null received pki", edit([](Json& j) { j["received"][0]["pki"] = nullptr; }), "invalid type: null, expected a boolean"},
        {"null period end", edit([](Json& j) { j["listening"][0][1] = nullptr; }), "invalid type: null, expected i64"},
        {"null channels", edit([](Json& j) { j["channels"] = nullptr; }), "invalid type: null, expected a sequence"},
        // Nulls that read as absent.
        {"null optionals", edit([](Json& j) {
             j["about"]["hopsAway"] = j["about"]["snr"] = j["sent"][0]["code"] = nullptr;
             // A check may be null because its content is kept as raw JSON and isn't matched
             // against a fixed shape.
             j["received"][0]["snr"] = j["received"][0]["hops"] = j["checks"][0] = nullptr;
         }), ""},
        {"null about", edit([](Json& j) { j["about"] = nullptr; }), ""},
        // A member given twice, at each level.
        {"twice at the top", [&] { return replaced(base, "\"version\":1,", "\"version\":1,\"version\":1,"); },
         "duplicate member \"version\""},
        {"twice in radio", [&] { return replaced(base, "\"num\":169552957,", "\"num\":169552957,\"num\":1,"); },
         "duplicate member \"num\""},
        {"twice in a channel", [&] { return replaced(base, "\"index\":0,", "\"index\":0,\"index\":0,"); },
         "duplicate member \"index\""},
        {"twice in a sent message", [&] { return replaced(base, "\"outcome\":", "\"pki\":true,\"outcome\":"); },
         "duplicate member \"pki\""},
        {"twice in a check", [&] { return replaced(base, "\"id\":\"hops\"", "\"id\":\"hops\",\"id\":\"x\""); },
         "duplicate member \"id\""},
        {"twice unknown", [&] { return replaced(base, "{\"format\"", "{\"x\":1,\"x\":2,\"format\""); },
         "duplicate member \"x\""},
        // The wrong type, at each level.
        {"radio as a list", edit([](Json& j) { j["radio"] = Json::array(); }), "invalid type: sequence, expected struct RadioPart"},
        {"format a number", edit([](Json& j) { j["format"] = 1; }), "invalid type: number, expected a string"},
        {"txEnabled a text", edit([](Json& j) { j["radio"]["txEnabled"] = "yes"; }), "invalid type: string, expected a boolean"},
        {"index a text", edit([](Json& j) { j["channels"][0]["index"] = "0"; }), "invalid type: string, expected u32"},
        {"favorite a number", edit([](Json& j) { j["about"]["favorite"] = 1; }), "invalid type: number, expected a boolean"},
        {"a sent message as a list", edit([](Json& j) { j["sent"][0] = Json::array(); }), "expected struct Sent"},
        {"checks an object", edit([](Json& j) { j["checks"] = Json::object(); }), "invalid type: map, expected a sequence"},
        {"a period of three", edit([](Json& j) { j["listening"][0].push_back(1); }), "invalid length, expected a [start, end] pair"},
        {"a period of one", edit([](Json& j) { j["listening"][0] = Json::array({1}); }), "invalid length"},
        {"a fractional time", edit([](Json& j) { j["sent"][0]["time"] = 1.5; }), "invalid type: floating point `1.5`, expected i64"},
        // Numbers at the edges of their kinds.
        {"a u32 one too large", edit([](Json& j) { j["radio"]["num"] = 4294967296ull; }),
         "invalid value: integer `4294967296`, expected u32"},
        {"the largest u32", edit([](Json& j) { j["radio"]["num"] = 4294967295ull; }), ""},
        {"a negative hop count", edit([](Json& j) { j["received"][0]["hops"] = -1; }), "invalid value: integer `-1`, expected u32"},
        {"the largest node count", edit([](Json& j) { j["radio"]["nodeCount"] = 18446744073709551615ull; }), ""},
        {"a whole offset and snr", edit([](Json& j) { j["radio"]["frequencyOffset"] = -3, j["about"]["snr"] = 7; }), ""},
        {"a received snr past the float range", edit([](Json& j) { j["received"][0]["snr"] = 1e300; }),
         "number out of range: `1e+300`"},
        {"an offset past the float range", edit([](Json& j) { j["radio"]["frequencyOffset"] = -1e300; }),
         "number out of range: `-1e+300`"},
        {"the largest float", edit([](Json& j) { j["received"][0]["snr"] = 3.4028234663852886e38; }), ""},
        {"a double snr about the node", edit([](Json& j) { j["about"]["snr"] = 1e300; }), ""},
        {"a time past 64 bits", [&] { return replaced(base, "1700000000000", "9223372036854775808"); },
         "invalid value: integer `9223372036854775808`, expected i64"},
        // What surrounds the document.
        {"trailing text", [&] { return base + " x"; }, "trailing characters after the document at line 1, column"},
        {"trailing white space", [&] { return " \r\n" + base + " \t\r\n"; }, ""},
        {"empty text", [] { return std::string(); }, "the file ends where a value should be at line 1, column 1"},
        {"only white space", [] { return std::string("\n\n  "); }, "the file ends where a value should be at line 3, column 3"},
        {"cut short", [&] { return base.substr(0, base.find("\"sent\"")); }, "the file ends inside an object"},
        {"not JSON", [] { return std::string("zorvi-diagnostics"); }, "expected a value at line 1, column 1"},
        // Members the format doesn't know, of any type and anywhere.
        {"unknown members", edit([](Json& j) {
             j["extra"] = Json::parse(R"({"deep": [1, {"a": null}, "x", -2.5e3, true]})");
             j["radio"]["future"] = Json::array({true});
             j["sent"][0]["note"] = nullptr;
             // This is a known member, not an unknown one: a second period, earlier than the
             // first, which shows that the reader doesn't insist on order.
             j["listening"].push_back(Json::array({1, 2}));
         }), ""},
        {"empty object", [] { return std::string("{}"); }, ""},
        // Bounds on what someone else's file may make the reader do.
        {"checks nested to the limit", edit([](Json& j) { j["checks"] = Json::parse(nested(nesting_limit - 1)); }), ""},
        {"checks nested past the limit", [&] { return replaced(base, "\"checks\":[", "\"checks\":[" + nested(nesting_limit) + ","); },
         "nested deeper than 64 levels"},
        {"unknown members nested deep", [&] { return replaced(base, "{\"format\"", "{\"x\":" + nested(100000) + ",\"format\""); },
         "nested deeper than 64 levels"},
        {"an escape of a lone surrogate", [&] { return replaced(base, "\"Ridge\"", "\"\\ud800\""); }, "lone surrogate"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The text is made here, inside the trace, so a replacement that fails is reported under
        // its case's name.
        auto got = parse_diag_file(c.text());
        if (c.error.empty()) {
            EXPECT_TRUE(got) << got.error().message();
        } else {
            // Fatal, because the error can't be read from a result that holds a file. It ends the
            // whole test, so later cases don't run.
            ASSERT_FALSE(got);
            EXPECT_NE(got.error().message().find(c.error), std::string::npos) << got.error().message();
            // Every fault must tell its position, including those whose expected part above
            // doesn't mention one.
            EXPECT_NE(got.error().message().find(" at line "), std::string::npos) << got.error().message();
        }
    }
}

TEST(DiagReader, KeepsEveryValueAndTellsWhereAFaultIs) {
    auto got = parse_diag_file(text_of(valid()));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->radio.num, 169552957u);
    EXPECT_EQ(got->radio.frequency_offset, 0.5f);
    EXPECT_EQ(got->radio.node_count, 12u);
    ASSERT_TRUE(got->about);
    EXPECT_EQ(got->about->snr, 6.25);
    EXPECT_EQ(got->about->hops_away, 2u);
    // Comparing an optional with a plain value also fails when the optional is empty, so no
    // separate check for presence is needed.
    EXPECT_EQ(got->sent.at(0).code, "NO_RESPONSE");
    EXPECT_EQ(got->received.at(0).snr, 6.5f);
    EXPECT_EQ(got->listening.at(0), std::make_pair(std::int64_t{1699990000000}, std::int64_t{1700000000000}));
    // Checks are stored as plain `nlohmann::json`, while `valid()` returns the ordered type.
    // Dumping and parsing again converts the expected value.
    EXPECT_EQ(got->checks.at(0), nlohmann::json::parse(valid()["checks"][0].dump()));

    // Missing members take defaults at this level. It is `open_diag_file` that turns an empty
    // object away, for its format name.
    auto empty = parse_diag_file("{}");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->format, "");
    EXPECT_FALSE(empty->about);
    EXPECT_FALSE(empty->radio.tx_enabled);

}

TEST(DiagReader, TheFileItselfIsCheckedBeforeItsContent) {
    test_support::TempDir dir;
    // Returns the path, so a file can be written right in the table below. All of those files
    // therefore exist before the first case runs.
    auto write = [&](const std::string& name, const std::string& text) {
        tools::write_file(dir / name, text);
        return dir / name;
    };
    auto with = [](std::function<void(Json&)> f) {
        auto j = valid();
        f(j);
        return j.dump(2);
    };
    struct Case {
        std::string name;
        std::filesystem::path path;
        std::string error;
    };
    const Case cases[] = {
        {"missing", dir / "none.json", "No such file or directory"},
        {"a directory", dir.path(), "Is a directory"},
        {"not UTF-8", write("latin.json", "{\"format\": \"zorvi-diagnostics\", \"radio\": {\"name\": \"H\xfctte\"}}"),
         "That file isn't UTF-8 text"},
        {"empty", write("empty.json", ""), "Not a Zorvi diagnostic file (the file ends where a value should be at line 1, column 1)"},
        {"an empty object", write("object.json", "{}"), "Not a Zorvi diagnostic file"},
        {"a format with a space", write("space.json", with([](Json& j) { j["format"] = "zorvi-diagnostics "; })),
         "Not a Zorvi diagnostic file"},
        {"twice the format", write("twice.json", replaced(valid().dump(), "\"version\"", "\"format\":\"x\",\"version\"")),
         "Not a Zorvi diagnostic file (duplicate member \"format\" at line 1, column 31)"},
        {"version 2", write("v2.json", with([](Json& j) { j["version"] = 2; })),
         "This file is from a newer Zorvi (format 2); update to read it"},
        {"a fault on line 10", write("line.json", with([](Json& j) { j["radio"]["hwModel"] = 5; })),
         "Not a Zorvi diagnostic file (invalid type: number, expected a string at line 10, column 16)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = open_diag_file(c.path);
        ASSERT_FALSE(got);
        // These two parse without a fault and fail on the format name alone, so the message must
        // have no reason in brackets. A substring search would miss an extra one.
        if (c.name == "an empty object" || c.name == "a format with a space")
            EXPECT_EQ(got.error().message(), c.error);
        else
            EXPECT_NE(got.error().message().find(c.error), std::string::npos) << got.error().message();
    }
    // Versions up to 1 are accepted, 0 included; only a higher one counts as newer.
    for (std::uint32_t version : {0u, 1u}) {
        auto got = open_diag_file(write("ok.json", with([&](Json& j) { j["version"] = version; })));
        EXPECT_TRUE(got) << got.error().message();
    }
    // The format name and the version are enough; every other part may be missing.
    auto minimal = open_diag_file(write("minimal.json", R"({"format": "zorvi-diagnostics", "version": 1})"));
    EXPECT_TRUE(minimal) << minimal.error().message();

    // Past 64 MiB the file isn't read at all, whatever it holds.
    const auto big = dir / "big.json";
    // The file must exist first, because `truncate` doesn't create one.
    tools::write_file(big, "{}");
    // Extends the file to one byte past the limit without writing that many bytes; the added part
    // reads as zeros.
    ASSERT_EQ(::truncate(big.c_str(), static_cast<off_t>(their_file_limit + 1)), 0);
    auto too_big = open_diag_file(big);
    ASSERT_FALSE(too_big);
    // The message is about size, not about the zeros after the object, so the size is checked
    // before the content.
    EXPECT_EQ(too_big.error().message(), "That file is larger than 64 MiB, far more than any diagnostics file");
}

TEST(DiagReader, AFileOfMillionsOfTinyRecordsIsRefusedWithoutExpandingThem) {
    test_support::TempDir dir;
    // 20 million empty records in 60 MB: within the size cap, gigabytes once read.
    std::string text = R"({"format": "zorvi-diagnostics", "version": 1, "sent": [)";
    // Each record but the first takes three bytes with its comma, so the text is about 60,000,000
    // bytes, below the 67,108,864 of 64 MiB. The size check alone can't stop it.
    constexpr std::size_t records = 20'000'000;
    // Reserving the full length up front spares the string repeated growth and copying; the 8
    // extra bytes cover the closing brackets.
    text.reserve(text.size() + 3 * records + 8);
    for (std::size_t i = 0; i < records; ++i) text += i ? ",{}" : "{}";
    text += "]}";
    ASSERT_LT(text.size(), their_file_limit);
    tools::write_file(dir / "tiny.json", text);
    // Emptying the string keeps its buffer, so the shrink is needed to ask for the 60 MB back
    // before the heap is measured.
    text.clear();
    text.shrink_to_fit();

    // Starts as a failure with its own text, so the message check below can't pass unless the
    // lambda has assigned a new result.
    Result<File> got = fail("not read");
    // The reader must stop counting records at the limit instead of building them all. The peak
    // may be unavailable, in which case only the message is checked. The bound of 200 MiB leaves
    // room for the text and half a million records.
    const auto peak = test_support::heap_peak_of([&] { got = open_diag_file(dir / "tiny.json"); });
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "That file holds more than 500000 values, far more than any diagnostics file");
    // The text itself, and the records up to the bound.
    if (peak) EXPECT_LT(*peak, std::size_t{200} << 20);

    // At the bound the file still reads.
    std::string full = R"({"format": "zorvi-diagnostics", "version": 1, "sent": [)";
    // The rest of this text uses up three of the values allowed. With a limit of 500000, that
    // leaves 499997 records.
    for (std::size_t i = 0; i < value_limit - 3; ++i) full += i ? ",{}" : "{}";
    full += "]}";
    EXPECT_TRUE(parse_diag_file(full));
    // One more record at the front goes past the limit, which shows that the bound is exact.
    EXPECT_FALSE(parse_diag_file(replaced(full, "[{}", "[{},{}")));
}

}  // namespace
}  // namespace zorvi::diagfile
