/*
 * Checks how the text given for a radio setting becomes a value of some kind, and how that value
 * turns into the JSON a given field takes. parse_setting_value picks the kind from the text alone,
 * parse_integer reads whole numbers of a chosen width, and value_for_field applies the rules of
 * one resolved field or builds the sentence that refuses the text. The tables compare printed
 * text, so rewording a message breaks rows here.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "script/schema/integer_parse.hpp"
#include "script/schema/setting_path.hpp"
#include "script/schema/setting_value.hpp"

namespace zorvi::script {
namespace {

struct WordCase {
    const char* text;
    const char* printed;
};

// Every reading shown through its printed form, which messages quote.
TEST(SettingValue, ReadsWordsFirstMatchWinning) {
    // Text that fits no other reading ends as Str, as 0xZZ and 1e+ do. An odd count of hex digits
    // is filled from the left: 0xabc is read as 0a bc, or 10 and 188. 9223372036854775808 is one
    // past the largest 64-bit integer and so becomes a Float. In base64:AR== the R stands for 17,
    // binary 010001, whose low four bits belong to no byte and must be zero. Empty text is Bytes,
    // not Str.
    const WordCase cases[] = {
        {"", "Bytes([])"},
        {"0x", "Bytes([])"},
        {"0xabc", "Bytes([10, 188])"},
        {"0xAB", "Bytes([171])"},
        {"0x+5", "Bytes([5])"},
        {"0X01", "Str(\"0X01\")"},
        {"0Xab", "Str(\"0Xab\")"},
        {"0xZZ", "Str(\"0xZZ\")"},
        {"0x+", "Str(\"0x+\")"},
        {"0x\u00e91", "Str(\"0x\u00e91\")"},
        {"base64:AQ==", "Bytes([1])"},
        {"base64:AQI=", "Bytes([1, 2])"},
        {"base64:", "Bytes([])"},
        {"base64:AQ", "Str(\"base64:AQ\")"},
        {"base64:AR==", "Str(\"base64:AR==\")"},  // bits after the last byte
        {"base64:A-==", "Str(\"base64:A-==\")"},
        {"base64", "Str(\"base64\")"},
        {"True", "Bool(true)"},
        {"YES", "Bool(true)"},
        {"t", "Bool(true)"},
        {"No", "Bool(false)"},
        {"F", "Bool(false)"},
        {"y", "Str(\"y\")"},
        {"on", "Str(\"on\")"},
        {"off", "Str(\"off\")"},
        {"1", "Int(1)"},
        {"-12", "Int(-12)"},
        {"+7", "Int(7)"},
        {"-0", "Int(0)"},
        {"9223372036854775807", "Int(9223372036854775807)"},
        {"-9223372036854775808", "Int(-9223372036854775808)"},
        {"9223372036854775808", "Float(9.223372036854776e18)"},
        {"1.0", "Float(1.0)"},
        {"3.", "Float(3.0)"},
        {".5", "Float(0.5)"},
        {"1e3", "Float(1000.0)"},
        {"2.5E-1", "Float(0.25)"},
        {"1e16", "Float(1e16)"},
        {"9999999999999998", "Int(9999999999999998)"},
        {"1234567.125", "Float(1234567.125)"},
        {"0.0001", "Float(0.0001)"},
        {"0.00001", "Float(1e-5)"},
        {"-1.5e-7", "Float(-1.5e-7)"},
        {"0.0", "Float(0.0)"},
        {"-0.0", "Float(-0.0)"},
        {"1e400", "Float(inf)"},
        {"-1e99999999999999999999", "Float(-inf)"},
        {"1e-400", "Float(0.0)"},
        {"nan", "Float(NaN)"},
        {"-NaN", "Float(NaN)"},
        {"inf", "Float(inf)"},
        {"-Infinity", "Float(-inf)"},
        {"infin", "Str(\"infin\")"},
        {"1e", "Str(\"1e\")"},
        {"1e+", "Str(\"1e+\")"},
        {"1e+-5", "Str(\"1e+-5\")"},
        {".", "Str(\".\")"},
        {"+", "Str(\"+\")"},
        {" 1", "Str(\" 1\")"},
        {"1,2", "Str(\"1,2\")"},
        {"a\"b", "Str(\"a\\\"b\")"},
        {"back\\slash", "Str(\"back\\\\slash\")"},
        {"tab\there\n", "Str(\"tab\\there\\n\")"},
        {"\x01\x7f", "Str(\"\\u{1}\\u{7f}\")"},
        {"caf\u00e9", "Str(\"caf\u00e9\")"},
    };
    for (const auto& c : cases) EXPECT_EQ(printed_form(parse_setting_value(c.text)), c.printed) << c.text;

    // NaN is unequal to itself, so comparing the value could not pass; the kind and isnan are
    // tested apart.
    const auto nan = parse_setting_value("nan");
    ASSERT_TRUE(std::holds_alternative<double>(nan));
    EXPECT_TRUE(std::isnan(std::get<double>(nan)));
    // Variants are equal only when they hold the same alternative, so this also proves that 1e16
    // stays a double and isn't turned into the whole number 10000000000000000.
    EXPECT_EQ(parse_setting_value("1e16"), SettingValue(1e16));
}

// One sample per name. The conversion errors further down quote these names after "got", as in
// "got a decimal number" for 2.5.
TEST(SettingValue, KindNames) {
    EXPECT_EQ(kind_name(parse_setting_value("0x01")), "bytes");
    EXPECT_EQ(kind_name(parse_setting_value("yes")), "true/false");
    EXPECT_EQ(kind_name(parse_setting_value("5")), "a whole number");
    EXPECT_EQ(kind_name(parse_setting_value("5.5")), "a decimal number");
    EXPECT_EQ(kind_name(parse_setting_value("five")), "text");
}

TEST(IntegerParse, StandardSentences) {
    const auto text = [](std::string_view s) {
        const auto r = parse_integer<std::int64_t>(s);
        return r ? std::to_string(*r) : r.error().message();
    };
    EXPECT_EQ(text(""), "cannot parse integer from empty string");
    EXPECT_EQ(text("+"), "invalid digit found in string");
    EXPECT_EQ(text("-"), "invalid digit found in string");
    EXPECT_EQ(text("12a"), "invalid digit found in string");
    EXPECT_EQ(text("9223372036854775808"), "number too large to fit in target type");
    EXPECT_EQ(text("-9223372036854775809"), "number too small to fit in target type");
    // Digits are read from the left: the nineteenth 9 already passes the limit, so the x after it
    // doesn't decide the message.
    EXPECT_EQ(text("99999999999999999999x"), "number too large to fit in target type");  // first fault
    // The smallest value has a magnitude one above the largest, so building the positive number
    // first and negating it afterwards would overflow here.
    EXPECT_EQ(text("-9223372036854775808"), "-9223372036854775808");
    // For an unsigned type the minus sign is a bad digit, so -1 is not reported as too small. A
    // plus sign is still accepted.
    const auto u8 = [](std::string_view s) {
        const auto r = parse_integer<std::uint8_t>(s);
        return r ? std::to_string(*r) : r.error().message();
    };
    EXPECT_EQ(u8("255"), "255");
    EXPECT_EQ(u8("+0"), "0");
    EXPECT_EQ(u8("256"), "number too large to fit in target type");
    EXPECT_EQ(u8("-1"), "invalid digit found in string");
    EXPECT_EQ(u8("-"), "invalid digit found in string");
}

struct FieldCase {
    const char* field;  // a setting path, or "channel." and a channel path
    const char* text;
    const char* expected;  // compact JSON, or "error: " and the sentence
};

// Resolves, converts and prints one row. A path that doesn't resolve gives a "no field" text that
// matches no expected value, so a renamed setting fails its row instead of dereferencing an empty
// result.
std::string converted(const FieldCase& c) {
    const std::string_view path = c.field;
    // The prefix has eight characters; what follows it, such as
    // module_settings.position_precision, is looked up among the channel fields.
    const auto field = path.starts_with("channel.") ? resolve_channel_path(path.substr(8)) : resolve_setting_path(path);
    if (!field) return "no field " + std::string(path);
    const auto r = value_for_field(*field, c.text);
    // JSON has no infinity or NaN and dump writes null for them, hence the null expected for inf
    // and nan.
    return r ? r->dump() : "error: " + r.error().message();
}

TEST(ValueForField, ConvertsByFieldKind) {
    // The field decides what a reading means: yes is 1 for a number but stays "yes" for a string
    // field, where 0x41 also keeps its typed form. Flag names add up, so ALTITUDE 1, DOP 8 and
    // SPEED 512 make 521, with blanks trimmed and empty parts skipped. Bytes go into JSON as
    // base64, so 0x0102 becomes AQI=. The number 4294967299 is 2^32 + 3, which cut to 32 bits
    // would pass for EU_868.
    const FieldCase cases[] = {
        {"lora.hop_limit", "yes", "1"},
        {"lora.hop_limit", "no", "0"},
        {"lora.hop_limit", "7", "7"},
        {"lora.hop_limit", "-3", "-3"},  // no range check here
        {"lora.hop_limit", "2.5", "error: lora.hop_limit can't be set to 2.5 (a whole number expected, got a decimal number)"},
        {"lora.hop_limit", "abc", "error: lora.hop_limit can't be set to abc (a whole number expected, got text)"},
        {"lora.hop_limit", "0x01", "error: lora.hop_limit can't be set to 0x01 (a whole number expected, got bytes)"},
        {"lora.tx_enabled", "2", "true"},
        {"lora.tx_enabled", "0", "false"},
        {"lora.tx_enabled", "TRUE", "true"},
        {"lora.tx_enabled", "maybe", "error: lora.tx_enabled can't be set to maybe (true or false expected, got text)"},
        {"lora.tx_enabled", "1.0", "error: lora.tx_enabled can't be set to 1.0 (true or false expected, got a decimal number)"},
        {"lora.frequency_offset", "inf", "null"},
        {"lora.frequency_offset", "nan", "null"},
        {"lora.frequency_offset", "3", "3.0"},
        {"lora.frequency_offset", "2.5", "2.5"},
        {"lora.frequency_offset", "yes", "error: lora.frequency_offset can't be set to yes (a number expected, got true/false)"},
        {"network.wifi_ssid", "0x41", "\"0x41\""},
        {"network.wifi_ssid", "0x", "\"\""},
        {"network.wifi_ssid", "base64:", "\"\""},
        {"network.wifi_ssid", "", "\"\""},
        {"network.wifi_ssid", " my net ", "\" my net \""},
        {"network.wifi_ssid", "yes", "\"yes\""},
        {"channel.psk", "0x0102", "\"AQI=\""},
        {"channel.psk", "base64:AQ==", "\"AQ==\""},
        {"channel.psk", "", "\"\""},
        {"channel.psk", "hello", "error: channel.psk can't be set to hello (bytes (base64:\u2026 or 0x\u2026) expected, got text)"},
        {"position.position_flags", "ALTITUDE, DOP,,SPEED", "521"},
        {"position.position_flags", "\u00a0SPEED\t,", "512"},
        {"position.position_flags", " , ", "0"},
        {"position.position_flags", "3", "3"},
        {"position.position_flags", "yes", "1"},
        {"position.position_flags", "altitude",
         "error: position.position_flags has no flag called altitude. Choices: UNSET, ALTITUDE, ALTITUDE_MSL, "
         "GEOIDAL_SEPARATION, DOP, HVDOP, SATINVIEW, SEQ_NO, TIMESTAMP, HEADING, SPEED"},
        {"network.enabled_protocols", "UDP_BROADCAST", "1"},
        {"position.gps_mode", "ALTITUDE", "error: position.gps_mode does not have an enum called ALTITUDE. Choices are: DISABLED, ENABLED, NOT_PRESENT"},
        {"lora.region", "EU_868", "\"EU_868\""},
        {"lora.region", "3", "\"EU_868\""},
        {"lora.region", "99", "error: lora.region has no value numbered 99"},
        {"lora.region", "4294967299", "error: lora.region has no value numbered 4294967299"},  // not 3 in 32 bits
        {"lora.region", "yes", "error: lora.region can't be set to yes (a name expected, got true/false)"},
        {"lora.modem_preset", "long_fast",
         "error: lora.modem_preset does not have an enum called long_fast. Choices are: LITE_FAST, LITE_SLOW, "
         "LONG_FAST, LONG_MODERATE, LONG_SLOW, LONG_TURBO, MEDIUM_FAST, MEDIUM_SLOW, MEDIUM_TURBO, NARROW_FAST, "
         "NARROW_SLOW, SHORT_FAST, SHORT_SLOW, SHORT_TURBO, TINY_FAST, TINY_SLOW, VERY_LONG_SLOW"},
        {"network.ipv4_config", "1",
         "error: network.ipv4_config is a group of settings; set its parts, e.g. network.ipv4_config.<field>"},
        {"channel.module_settings.position_precision", "13", "13"},
    };
    for (const auto& c : cases) EXPECT_EQ(converted(c), c.expected) << c.field << " = " << c.text;
}

TEST(ValueForField, FloatAndIntegerResultsKeepTheirJsonTypes) {
    const auto offset = resolve_setting_path("lora.frequency_offset");
    ASSERT_TRUE(offset);
    const auto three = value_for_field(*offset, "3");
    ASSERT_TRUE(three);
    // JSON 3 and 3.0 compare equal, so the stored type is asked for directly. The text 3 reads as
    // an Int and has to be widened for this field.
    EXPECT_TRUE(three->is_number_float());
    const auto flags = value_for_field(*resolve_setting_path("position.position_flags"), "SPEED");
    ASSERT_TRUE(flags);
    EXPECT_TRUE(flags->is_number_integer());
}

}  // namespace
}  // namespace zorvi::script
