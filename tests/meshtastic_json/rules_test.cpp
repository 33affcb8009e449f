// The mapping's value forms: float text, escaping, layout, base64 and the scalar readers.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "meshtastic/json/rules.hpp"

namespace zorvi::meshtastic::json {
namespace {

// Each float is written twice: with the fewest digits that still identify the float, and as the
// double it widens to. Whole numbers keep ".0" in both. The exponent styles differ, "1e+20"
// against "1.0000000200408773e20", and so do the switching points: 1e13f already has an exponent
// in the first form but not in the second.
TEST(JsonText, FloatForms) {
    struct Case {
        float f;
        const char* single;
        const char* widened;
    };
    const Case cases[] = {
        {0.1f, "0.1", "0.10000000149011612"},
        {3.3f, "3.3", "3.299999952316284"},
        {5.25f, "5.25", "5.25"},
        {5.0f, "5.0", "5.0"},
        {-2.0f, "-2.0", "-2.0"},
        {1e-7f, "1e-7", "1.0000000116860974e-7"},
        {4.2f, "4.2", "4.199999809265137"},
        {1e20f, "1e+20", "1.0000000200408773e20"},
        {1.5e-7f, "1.5e-7", "1.500000053056283e-7"},
        {1e13f, "1e+13", "9999999827968.0"},
        {1e12f, "1000000000000.0", "999999995904.0"},
        {1e-6f, "0.000001", "9.999999974752427e-7"},
        {123456.0f, "123456.0", "123456.0"},
        {0.001f, "0.001", "0.0010000000474974513"},
        {0.0f, "0.0", "0.0"},
    };
    for (const auto& c : cases) {
        std::string s;
        // The function appends, so the string has to start empty for every row.
        append_float(s, c.f);
        EXPECT_EQ(s, c.single) << c.single;
        // Widening is exact, so the extra digits are the float's real value and not a new error.
        EXPECT_EQ(to_text(Value(static_cast<double>(c.f))), c.widened) << c.single;
    }
    // JSON has no form for NaN or the infinities, so both become null.
    EXPECT_EQ(to_text(Value(std::numeric_limits<double>::quiet_NaN())), "null");
    EXPECT_EQ(to_text(Value(-std::numeric_limits<double>::infinity())), "null");
}

TEST(JsonText, EscapesOnlyQuotesBackslashAndControls) {
    EXPECT_EQ(to_text(Value("a\"b\\c/d\x01\x1f\b\t\n\f\r\x7f\xc3\xa9")),
              "\"a\\\"b\\\\c/d\\u0001\\u001f\\b\\t\\n\\f\\r\x7f\xc3\xa9\"");
}

// Names sort by byte value, so capitals come first: HDOP, PDOP, a, b.
TEST(JsonText, ObjectsByNameAndIndentedLayout) {
    Value v = Value::parse(R"({"b":1,"HDOP":2,"a":{"x":[],"y":{}},"PDOP":-3})");
    EXPECT_EQ(to_text(v), R"({"HDOP":2,"PDOP":-3,"a":{"x":[],"y":{}},"b":1})");
    EXPECT_EQ(to_pretty_text(Value::parse(R"({"hasWifi":true,"display":{"width":2}})")),
              "{\n  \"display\": {\n    \"width\": 2\n  },\n  \"hasWifi\": true\n}");
    EXPECT_EQ(to_pretty_text(Value::object()), "{}");
}

TEST(JsonBase64, WritesPaddedStandard) {
    EXPECT_EQ(base64({1, 2, 3}), "AQID");
    EXPECT_EQ(base64({1, 2}), "AQI=");
    EXPECT_EQ(base64({1}), "AQ==");
    EXPECT_EQ(base64({0xfb, 0xff}), "+/8=");
    EXPECT_EQ(base64({}), "");
}

// In "AQJ=" the J stands for 001001, and two bytes leave its last two bits unused. They must be
// zero, so it is refused. Mixing the two alphabets, as in "+-8=", is refused as well.
TEST(JsonBase64, ReadsWithOrWithoutPadding) {
    struct Case {
        const char* text;
        std::vector<std::uint8_t> bytes;
        const char* error;
    };
    const Case cases[] = {
        {"AQI", {1, 2}, nullptr},
        {"AQI=", {1, 2}, nullptr},
        {"AQID", {1, 2, 3}, nullptr},
        {"AQ", {1}, nullptr},
        {"AQ==", {1}, nullptr},
        {"", {}, nullptr},
        {"-_8=", {0xfb, 0xff}, nullptr},
        {"+/8", {0xfb, 0xff}, nullptr},
        {"AQI==", {}, "Invalid symbol 61, offset 3."},
        {"AQJ=", {}, "Invalid last symbol 74, offset 2."},
        {"AQ=", {}, "Invalid padding"},
        {"A", {}, "Invalid input length: 1"},
        {"AQIDB", {}, "Invalid input length: 5"},
        {"AQ!D", {}, "Invalid symbol 33, offset 2."},
        {"=AQI", {}, "Invalid symbol 61, offset 0."},
        {"AQ=D", {}, "Invalid symbol 61, offset 2."},
        {"+-8=", {}, "Invalid symbol 43, offset 0."},
    };
    for (const auto& c : cases) {
        std::string err;
        auto r = decode_base64(c.text, err);
        // A null error marks a row that must decode.
        if (c.error) {
            EXPECT_FALSE(r) << c.text;
            EXPECT_EQ(err, c.error) << c.text;
        } else {
            ASSERT_TRUE(r) << c.text << ": " << err;
            EXPECT_EQ(*r, c.bytes) << c.text;
        }
    }
}

}  // namespace
}  // namespace zorvi::meshtastic::json
