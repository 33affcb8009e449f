// Config sections, the screen settings and owner records read from JSON by the common reading
// rules, and settings that once held a NaN reading back.
#include <cmath>
#include <limits>

#include "settings_support.hpp"

namespace zorvi::meshtastic {
namespace {

using settings_test::expect_reads;
using settings_test::kUntagged;
using settings_test::one_of;
using settings_test::ReadCase;
using settings_test::reread;
using settings_test::variants;

// The value is handed on with std::move, so v is spent once the call is made. This is the reading
// half of each round trip in this file that goes through a whole Config.
const auto read_config = [](json::Value v) { return config_from_json(std::move(v)); };
// The writing half. Rows compare what comes out of here rather than the Config itself, and a
// default enum value is left out of the output. So {"device":{"role":"CLIENT"}} comes back as
// {"device":{}}, and such a row cannot tell a default that was read from a field that was absent.
const auto write_config = [](const Config& c) { return config_to_json(c); };

// Puts the expected failure text in the same column as expected JSON, so one string comparison
// serves both outcomes. The wording after the prefix has to match to the last backtick. Rows using
// kUntagged skip this helper because that constant already is the whole expected text.
std::string err(std::string_view s) { return "error: " + std::string(s); }

// The order carries meaning: the position of a name is its number, so ROUTER at index 2 is what
// "role":2 reads as, CLIENT_BASE at 12 is the last one, and 13 is refused. Both kinds of enum
// error list the names in this order, so a new role belongs at the position of its number. As a
// namespace-scope list, its backing array lives as long as the program.
const std::initializer_list<std::string_view> kRoles = {
    "CLIENT", "CLIENT_MUTE", "ROUTER", "ROUTER_CLIENT", "REPEATER", "TRACKER", "SENSOR",
    "TAK", "CLIENT_HIDDEN", "LOST_AND_FOUND", "TAK_TRACKER", "ROUTER_LATE", "CLIENT_BASE"};

// A Config holds at most one section. A null section leaves the slot free for the next key, but
// once a section is held, a further section key is a duplicate even when its value is null. Keys
// are met in name order, not text order: {"lora":{},"bluetooth":{}} takes bluetooth first and
// therefore blames lora. Two spellings of one field clash in the reader, while the same spelling
// twice simply keeps the last value, as hopLimit 1 then 2 gives 2. Unknown keys, including ones
// that differ in case, are skipped.
TEST(ConfigFromJson, EnvelopeAndSectionMembers) {
    // Quoted integers fail with a specific parse message, while bare numbers of the wrong range or
    // form give the general kUntagged text: 4294967296 is one past the 32-bit unsigned maximum and
    // fails both ways, with different errors. 64-bit values are written as strings. 1e39 is beyond
    // the float range of about 3.4e38, so it becomes infinity and is written as null. Base64 is
    // read in the standard or URL alphabet, with or without padding, and written in standard
    // padded form: "-_8" holds the bytes FB FF and returns as "+/8=".
    expect_reads(
        {
            {"{}", "{}"},
            {R"({"device":null})", "{}"},
            {R"({"Device":{},"other":[1,{}]})", "{}"},
            {R"({"device":null,"position":{}})", R"({"position":{}})"},
            {R"({"device":{},"position":null})", err("duplicate field `position`")},
            {R"({"deviceUi":{},"device_ui":{}})", err("duplicate field `deviceUi`")},
            {R"({"device_ui":{"version":1}})", R"({"deviceUi":{"version":1}})"},
            {R"({"lora":{},"bluetooth":{}})", err("duplicate field `lora`")},
            {R"({"bluetooth":{},"lora":null})", err("duplicate field `lora`")},
            {R"({"sessionkey":{"anything":[1]}})", R"({"sessionkey":{}})"},
            {R"({"sessionkey":"a"})", err(R"(invalid type: string "a", expected struct meshtastic.Config.SessionkeyConfig)")},
            {"[]", err("invalid type: sequence, expected struct meshtastic.Config")},
            {"null", err("invalid type: null, expected struct meshtastic.Config")},
            {R"({"lora":[]})", err("invalid type: sequence, expected struct meshtastic.Config.LoRaConfig")},
            {R"({"device":5})", err("invalid type: integer `5`, expected struct meshtastic.Config.DeviceConfig")},
            // both spellings of every field, deprecated ones too
            {R"({"lora":{"hop_limit":3,"tx_enabled":true,"sx126x_rx_boosted_gain":true}})",
             R"({"lora":{"hopLimit":3,"sx126xRxBoostedGain":true,"txEnabled":true}})"},
            {R"({"display":{"use_12h_clock":true,"compass_north_top":true}})",
             R"({"display":{"compassNorthTop":true,"use12hClock":true}})"},
            {R"({"device":{"serial_enabled":true,"is_managed":true,"tzdef":" x "}})",
             R"({"device":{"isManaged":true,"serialEnabled":true,"tzdef":" x "}})"},
            {R"({"lora":{"hopLimit":3,"hop_limit":3}})", err("duplicate field `hopLimit`")},
            {R"({"lora":{"HopLimit":3}})", R"({"lora":{}})"},
            {R"({"lora":{"hopLimit":1,"hopLimit":2}})", R"({"lora":{"hopLimit":2}})"},
            // integers
            {R"({"lora":{"hopLimit":"3"}})", R"({"lora":{"hopLimit":3}})"},
            {R"({"lora":{"hopLimit":"+3"}})", R"({"lora":{"hopLimit":3}})"},
            {R"({"lora":{"hopLimit":"003"}})", R"({"lora":{"hopLimit":3}})"},
            {R"({"lora":{"hopLimit":" 3"}})", err("invalid digit found in string")},
            {R"({"lora":{"hopLimit":"3.0"}})", err("invalid digit found in string")},
            {R"({"lora":{"hopLimit":"0x3"}})", err("invalid digit found in string")},
            {R"({"lora":{"hopLimit":"-5"}})", err("invalid digit found in string")},
            {R"({"lora":{"hopLimit":""}})", err("cannot parse integer from empty string")},
            {R"({"lora":{"hopLimit":"4294967296"}})", err("number too large to fit in target type")},
            {R"({"lora":{"hopLimit":4294967295}})", R"({"lora":{"hopLimit":4294967295}})"},
            {R"({"lora":{"hopLimit":3.0}})", std::string(kUntagged)},
            {R"({"lora":{"hopLimit":5e0}})", std::string(kUntagged)},
            {R"({"lora":{"hopLimit":-1}})", std::string(kUntagged)},
            {R"({"lora":{"hopLimit":4294967296}})", std::string(kUntagged)},
            {R"({"lora":{"hopLimit":null}})", std::string(kUntagged)},
            {R"({"lora":{"hopLimit":true}})", std::string(kUntagged)},
            {R"({"lora":{"txPower":"-5"}})", R"({"lora":{"txPower":-5}})"},
            {R"({"lora":{"txPower":-2147483648}})", R"({"lora":{"txPower":-2147483648}})"},
            {R"({"lora":{"txPower":"-2147483649"}})", err("number too small to fit in target type")},
            {R"({"power":{"powermonEnables":"18446744073709551615"}})",
             R"({"power":{"powermonEnables":"18446744073709551615"}})"},
            {R"({"power":{"powermonEnables":18446744073709551615}})",
             R"({"power":{"powermonEnables":"18446744073709551615"}})"},
            {R"({"power":{"powermonEnables":"18446744073709551616"}})", err("number too large to fit in target type")},
            {R"({"network":{"ipv4Config":{"ip":"16885952","dns":4294967295}}})",
             R"({"network":{"ipv4Config":{"dns":4294967295,"ip":16885952}}})"},
            {R"({"position":{"positionFlags":811}})", R"({"position":{"positionFlags":811}})"},
            {R"({"position":{"positionFlags":"ALTITUDE"}})", err("invalid digit found in string")},
            {R"({"bluetooth":{"fixedPin":"0001234"}})", R"({"bluetooth":{"fixedPin":1234}})"},
            // floats
            {R"({"lora":{"frequencyOffset":2}})", R"({"lora":{"frequencyOffset":2.0}})"},
            {R"({"lora":{"frequencyOffset":"-Infinity"}})", R"({"lora":{"frequencyOffset":null}})"},
            {R"({"lora":{"frequencyOffset":"1.5e3"}})", R"({"lora":{"frequencyOffset":1500.0}})"},
            {R"({"lora":{"frequencyOffset":1e39}})", R"({"lora":{"frequencyOffset":null}})"},
            {R"({"lora":{"frequencyOffset":""}})", err("cannot parse float from empty string")},
            {R"({"lora":{"frequencyOffset":"1,5"}})", err("invalid float literal")},
            {R"({"lora":{"frequencyOffset":[]}})", std::string(kUntagged)},
            // booleans, strings, bytes, lists, nested messages
            {R"({"lora":{"txEnabled":"true"}})", err(R"(invalid type: string "true", expected a boolean)")},
            {R"({"lora":{"txEnabled":1}})", err("invalid type: integer `1`, expected a boolean")},
            {R"({"lora":{"txEnabled":null}})", err("invalid type: null, expected a boolean")},
            {R"({"network":{"wifiSsid":5}})", err("invalid type: integer `5`, expected a string")},
            {R"({"network":{"ntpServer":null}})", err("invalid type: null, expected a string")},
            {R"({"security":{"adminKey":null}})", err("invalid type: null, expected a sequence")},
            {R"({"security":{"adminKey":[]}})", R"({"security":{}})"},
            {R"({"security":{"adminKey":["","AAAA"]}})", R"({"security":{"adminKey":["","AAAA"]}})"},
            {R"({"security":{"adminKey":[5]}})", err("invalid type: integer `5`, expected a base64 string")},
            {R"({"security":{"publicKey":"-_8="}})", R"({"security":{"publicKey":"+/8="}})"},
            {R"({"security":{"publicKey":"+/8"}})", R"({"security":{"publicKey":"+/8="}})"},
            {R"({"security":{"privateKey":"AQ=="}})", R"({"security":{"privateKey":"AQ=="}})"},
            {R"({"security":{"publicKey":"A"}})", err("Invalid input length: 1")},
            {R"({"security":{"publicKey":null}})", err("invalid type: null, expected a base64 string")},
            {R"({"lora":{"ignoreIncoming":[1,"2"]}})", R"({"lora":{"ignoreIncoming":[1,2]}})"},
            {R"({"lora":{"ignoreIncoming":[1,-2]}})", std::string(kUntagged)},
            {R"({"network":{"ipv4Config":null}})", R"({"network":{}})"},
            {R"({"network":{"ipv4Config":{}}})", R"({"network":{"ipv4Config":{}}})"},
            {R"({"network":{"ipv4Config":[]}})",
             err("invalid type: sequence, expected struct meshtastic.Config.NetworkConfig.IpV4Config")},
            {R"({"network":{"ipv4Config":{},"ipv4_config":null}})", err("duplicate field `ipv4Config`")},
            {R"({"network":{"ipv4Config":null,"ipv4_config":{"ip":1}}})", R"({"network":{"ipv4Config":{"ip":1}}})"},
            // the first fault in name order is the one reported
            {R"({"lora":{"region":"MARS","hopLimit":"x"}})", err("invalid digit found in string")},
        },
        read_config, write_config);
}

// An enum takes either a name or a whole number, and each has its own error style. An unknown name
// lists the choices in backticks, and a bad number or a wrong kind lists them in double quotes
// inside brackets. A quoted number counts as a name here, so "2" is refused for role, although
// integer fields accept quoted digits.
TEST(ConfigFromJson, Enumerations) {
    // Built once for the rows about numbers and wrong kinds, and used again for the direct call at
    // the end. The rows about unknown names need variants(kRoles) instead, because that message
    // formats the same names differently.
    const std::string roles = one_of(kRoles);
    // Several rows sit right at the end of a range: role 13, modemPreset 17 and region 38 are each
    // one past the last known number, while modemPreset 16 still reads as MEDIUM_TURBO. A new enum
    // value therefore moves the boundary row as well as the name list. The backtick wording
    // depends on how many names exist: one stands alone as `UNUSED`, two are joined as `DHCP` or
    // `STATIC`, and longer lists begin with "one of".
    expect_reads(
        {
            {R"({"device":{"role":"ROUTER"}})", R"({"device":{"role":"ROUTER"}})"},
            {R"({"device":{"role":2}})", R"({"device":{"role":"ROUTER"}})"},
            {R"({"device":{"role":"CLIENT"}})", R"({"device":{}})"},
            {R"({"device":{"role":"router"}})", err("unknown variant `router`, expected " + variants(kRoles))},
            {R"({"device":{"role":"2"}})", err("unknown variant `2`, expected " + variants(kRoles))},
            {R"({"device":{"role":13}})", err("invalid value: integer `13`, expected " + roles)},
            {R"({"device":{"role":-1}})", err("invalid value: integer `-1`, expected " + roles)},
            {R"({"device":{"role":2.0}})", err("invalid type: floating point `2.0`, expected " + roles)},
            {R"({"device":{"role":null}})", err("invalid type: null, expected " + roles)},
            {R"({"device":{"role":[]}})", err("invalid type: sequence, expected " + roles)},
            {R"({"display":{"gpsFormat":"UNUSED"}})", R"({"display":{}})"},
            {R"({"display":{"gpsFormat":0}})", R"({"display":{}})"},
            {R"({"display":{"gpsFormat":1}})", err(R"(invalid value: integer `1`, expected expected one of: ["UNUSED"])")},
            {R"({"display":{"gpsFormat":"DMS"}})", err("unknown variant `DMS`, expected `UNUSED`")},
            {R"({"network":{"addressMode":"STATIC"}})", R"({"network":{"addressMode":"STATIC"}})"},
            {R"({"network":{"addressMode":"AUTO"}})", err("unknown variant `AUTO`, expected `DHCP` or `STATIC`")},
            {R"({"lora":{"region":"ITU2_125CM","modemPreset":16,"femLnaMode":"NOT_PRESENT"}})",
             R"({"lora":{"femLnaMode":"NOT_PRESENT","modemPreset":"MEDIUM_TURBO","region":"ITU2_125CM"}})"},
            {R"({"lora":{"modemPreset":17}})",
             err(R"(invalid value: integer `17`, expected expected one of: ["LONG_FAST", "LONG_SLOW", "VERY_LONG_SLOW", )"
                 R"("MEDIUM_SLOW", "MEDIUM_FAST", "SHORT_SLOW", "SHORT_FAST", "LONG_MODERATE", "SHORT_TURBO", "LONG_TURBO", )"
                 R"("LITE_FAST", "LITE_SLOW", "NARROW_FAST", "NARROW_SLOW", "TINY_FAST", "TINY_SLOW", "MEDIUM_TURBO"])")},
            {R"({"lora":{"region":38}})", "error: invalid value: integer `38`, expected expected one of: [\"UNSET\", \"US\", "
                                            "\"EU_433\", \"EU_868\", \"CN\", \"JP\", \"ANZ\", \"KR\", \"TW\", \"RU\", \"IN\", "
                                            "\"NZ_865\", \"TH\", \"LORA_24\", \"UA_433\", \"UA_868\", \"MY_433\", \"MY_919\", "
                                            "\"SG_923\", \"PH_433\", \"PH_868\", \"PH_915\", \"ANZ_433\", \"KZ_433\", \"KZ_863\", "
                                            "\"NP_865\", \"BR_902\", \"ITU1_2M\", \"ITU2_2M\", \"EU_866\", \"EU_874\", \"EU_917\", "
                                            "\"EU_N_868\", \"ITU3_2M\", \"ITU1_70CM\", \"ITU2_70CM\", \"ITU3_70CM\", \"ITU2_125CM\"]"},
            {R"({"lora":{"region":null}})", "error: invalid type: null, expected expected one of: [\"UNSET\", \"US\", "
                                              "\"EU_433\", \"EU_868\", \"CN\", \"JP\", \"ANZ\", \"KR\", \"TW\", \"RU\", \"IN\", "
                                              "\"NZ_865\", \"TH\", \"LORA_24\", \"UA_433\", \"UA_868\", \"MY_433\", \"MY_919\", "
                                              "\"SG_923\", \"PH_433\", \"PH_868\", \"PH_915\", \"ANZ_433\", \"KZ_433\", \"KZ_863\", "
                                              "\"NP_865\", \"BR_902\", \"ITU1_2M\", \"ITU2_2M\", \"EU_866\", \"EU_874\", \"EU_917\", "
                                              "\"EU_N_868\", \"ITU3_2M\", \"ITU1_70CM\", \"ITU2_70CM\", \"ITU3_70CM\", \"ITU2_125CM\"]"},
            {R"({"bluetooth":{"mode":"NO_PIN"}})", R"({"bluetooth":{"mode":"NO_PIN"}})"},
            {R"({"security":{"packetSignaturePolicy":3}})",
             err(R"(invalid value: integer `3`, expected expected one of: ["PACKET_SIGNATURE_POLICY_COMPATIBLE", )"
                 R"("PACKET_SIGNATURE_POLICY_BALANCED", "PACKET_SIGNATURE_POLICY_STRICT"])")},
        },
        read_config, write_config);

    // The role reader on its own, as the owner reader uses it.
    EXPECT_EQ(*device_role_from_json(json::Value("CLIENT_BASE")), 12);
    // Fractions are neither rounded nor cut: 12 is CLIENT_BASE, but 12.5 fails as a wrong type
    // before any range question arises. The same holds for 2.0 in the table above, even though its
    // value is whole.
    EXPECT_EQ(device_role_from_json(json::Value(12.5)).error().message(),
              "invalid type: floating point `12.5`, expected " + roles);
}

// Section readers return two layers: the outer one says whether reading worked, the inner one
// whether there is a section. Null is a success with an empty inner layer, which matches how a
// null section leaves the Config slot free. A value of the wrong kind, such as an array, is a
// failure of the outer layer.
TEST(ConfigFromJson, SectionReadersTakeNullAsNoSection) {
    // The arrow passes through the outer result, so has_value() asks about the inner optional and
    // not about success.
    EXPECT_FALSE(device_config_from_json(json::Value())->has_value());
    EXPECT_FALSE(lora_config_from_json(json::Value())->has_value());
    EXPECT_FALSE(device_ui_config_from_json(json::Value())->has_value());
    auto sec = security_config_from_json(json::Value::parse(R"({"isManaged":true})"));
    // Both layers must hold before the next line reaches the section through them: sec is the
    // success of the read, *sec the presence of the section. ASSERT ends the test here if either
    // is missing.
    ASSERT_TRUE(sec && *sec);
    EXPECT_TRUE((*sec)->is_managed);
    // An empty array is not taken as an empty section. The message names the full message type, so
    // each section reader has to supply its own name.
    EXPECT_EQ(position_config_from_json(json::Value::array()).error().message(),
              "invalid type: sequence, expected struct meshtastic.Config.PositionConfig");
}

// The screen settings go through the whole Config reader, so the envelope rules apply as well: a
// null deviceUi gives an empty Config, not an error. Inside, a nested message such as nodeFilter
// may be null and then leaves room for its other spelling, while null is refused for the integer
// version, the string style and the bytes in calibrationData.
TEST(DeviceUiConfigFromJson, ScreenSettings) {
    // Position does not equal number for this enum. AZERBAIJANI is at index 21 and
    // SIMPLIFIED_CHINESE follows at index 22, yet 22 is refused and 30 reads as
    // SIMPLIFIED_CHINESE. The list gives only the order in which the error text names the
    // languages.
    const auto langs = one_of({"ENGLISH", "FRENCH", "GERMAN", "ITALIAN", "PORTUGUESE", "SPANISH", "SWEDISH", "FINNISH",
                               "POLISH", "TURKISH", "SERBIAN", "RUSSIAN", "DUTCH", "GREEK", "NORWEGIAN", "SLOVENIAN",
                               "UKRAINIAN", "BULGARIAN", "CZECH", "DANISH", "HUNGARIAN", "AZERBAIJANI",
                               "SIMPLIFIED_CHINESE", "TRADITIONAL_CHINESE"});
    // Wraps a body as the deviceUi section, for the input and for the expected output alike. The
    // output side works because the writer uses the camelCase key, whichever spelling was read.
    // ui("{}") yields {"deviceUi":{}}, which differs from the plain "{}" expected when the section
    // is null.
    const auto ui = [](std::string body) { return R"({"deviceUi":)" + body + "}"; };
    // Signedness shows in the pairs: version is unsigned, so "-1" fails on its minus sign and a
    // bare -1 gives the general text, while hopsAway is signed and reads "-2" as -2. Duplicates
    // are found by field, so hopsAway beside hops_away is refused whatever the two values are.
    expect_reads(
        {
            {ui(R"({"screen_lock":true,"screenLock":false})"), err("duplicate field `screenLock`")},
            {ui(R"({"nodeFilter":null,"node_filter":{"hopsAway":"3"}})"), ui(R"({"nodeFilter":{"hopsAway":3}})")},
            {ui(R"({"nodeFilter":{},"node_filter":null})"), err("duplicate field `nodeFilter`")},
            {ui(R"({"theme":"LIGHT"})"), ui(R"({"theme":"LIGHT"})")},
            {ui(R"({"theme":1})"), ui(R"({"theme":"LIGHT"})")},
            {ui(R"({"theme":"light"})"), err("unknown variant `light`, expected one of `DARK`, `LIGHT`, `RED`")},
            {ui(R"({"language":22})"), err("invalid value: integer `22`, expected " + langs)},
            {ui(R"({"language":30})"), ui(R"({"language":"SIMPLIFIED_CHINESE"})")},
            {ui(R"({"gpsFormat":"7"})"),
             err("unknown variant `7`, expected one of `DEC`, `DMS`, `UTM`, `MGRS`, `OLC`, `OSGR`, `MLS`")},
            {ui(R"({"compassMode":3})"),
             err(R"(invalid value: integer `3`, expected expected one of: ["DYNAMIC", "FIXED_RING", "FREEZE_HEADING"])")},
            {ui(R"({"version":"+42"})"), ui(R"({"version":42})")},
            {ui(R"({"version":"-1"})"), err("invalid digit found in string")},
            {ui(R"({"version":-1})"), std::string(kUntagged)},
            {ui(R"({"version":null})"), std::string(kUntagged)},
            {ui(R"({"nodeFilter":{"hopsAway":"-2","hops_away":1}})"), err("duplicate field `hopsAway`")},
            {ui(R"({"nodeFilter":{"hops_away":"-2","node_name":"x","channel":3}})"),
             ui(R"({"nodeFilter":{"channel":3,"hopsAway":-2,"nodeName":"x"}})")},
            {ui(R"({"screenLock":"true"})"), err(R"(invalid type: string "true", expected a boolean)")},
            {ui(R"({"mapData":{"style":null}})"), err("invalid type: null, expected a string")},
            {ui(R"({"map_data":{"home":{"zoom":"3"},"follow_gps":true}})"),
             ui(R"({"mapData":{"followGps":true,"home":{"zoom":3}}})")},
            {ui(R"({"mapData":{"home":[]}})"), err("invalid type: sequence, expected struct meshtastic.GeoPoint")},
            {ui(R"({"nodeHighlight":5})"), err("invalid type: integer `5`, expected struct meshtastic.NodeHighlight")},
            {ui(R"({"mapData":"x"})"), err(R"(invalid type: string "x", expected struct meshtastic.Map)")},
            {ui(R"({"nodeFilter":true})"), err("invalid type: boolean `true`, expected struct meshtastic.NodeFilter")},
            {ui(R"({"calibrationData":"-_8"})"), ui(R"({"calibrationData":"+/8="})")},
            {ui(R"({"calibrationData":null})"), err("invalid type: null, expected a base64 string")},
            {ui(R"({"whatever":[1],"other":{"a":null},"x":null})"), ui("{}")},
            {ui("[]"), err("invalid type: sequence, expected struct meshtastic.DeviceUIConfig")},
            {ui("null"), "{}"},
        },
        read_config, write_config);
}

// An owner record is a message in its own right, so a top-level null is an error here, unlike a
// null section. isUnmessagable keeps presence apart from value: null leaves it unset and free for
// the other spelling, and an explicit false is written back. Once it holds a value, a null under
// the second spelling is a duplicate.
TEST(UserFromJson, OwnerRecords) {
    const auto read = [](json::Value v) { return user_from_json(std::move(v)); };
    const auto write = [](const User& u) { return user_to_json(u); };
    // The role rows expect the same names and messages as the device section, since both rely on
    // one role reader. Base64 and boolean rules also match those of Config, so a change to the
    // common readers shows up in both tables.
    expect_reads(
        {
            {"{}", "{}"},
            {"null", err("invalid type: null, expected struct meshtastic.User")},
            {"[]", err("invalid type: sequence, expected struct meshtastic.User")},
            {R"({"hwModel":"TBEAM"})", R"({"hwModel":"TBEAM"})"},
            {R"({"hw_model":4})", R"({"hwModel":"TBEAM"})"},
            {R"({"hwModel":255})", R"({"hwModel":"PRIVATE_HW"})"},
            {R"({"role":"ROUTER"})", R"({"role":"ROUTER"})"},
            {R"({"role":2})", R"({"role":"ROUTER"})"},
            {R"({"role":13})", err("invalid value: integer `13`, expected " + one_of(kRoles))},
            {R"({"publicKey":"AQI="})", R"({"publicKey":"AQI="})"},
            {R"({"public_key":"AQI"})", R"({"publicKey":"AQI="})"},
            {R"({"publicKey":"-_8"})", R"({"publicKey":"+/8="})"},
            {R"({"publicKey":null})", err("invalid type: null, expected a base64 string")},
            {R"({"macaddr":"AQIDBAUG"})", R"({"macaddr":"AQIDBAUG"})"},
            {R"({"isLicensed":"true"})", err(R"(invalid type: string "true", expected a boolean)")},
            {R"({"isUnmessagable":null})", "{}"},
            {R"({"isUnmessagable":null,"is_unmessagable":false})", R"({"isUnmessagable":false})"},
            {R"({"isUnmessagable":true,"is_unmessagable":null})", err("duplicate field `isUnmessagable`")},
            {R"({"longName":"a","long_name":"b"})", err("duplicate field `longName`")},
            {R"({"Longname":"a","short_name":"AB","id":"!0a1b2c3d","whatever":[]})",
             R"({"id":"!0a1b2c3d","shortName":"AB"})"},
            {R"({"id":null})", err("invalid type: null, expected a string")},
        },
        read, write);

    // Names are matched by exact case: "TBEAM" reads in the table above, "tbeam" does not. The
    // list of hardware names is long, so this checks only how the message starts and ends instead
    // of spelling it all out.
    auto bad_name = user_from_json(json::Value::parse(R"({"hwModel":"tbeam"})"));
    // Stops the test if the read succeeded, because there would then be no error whose message the
    // lines below could inspect.
    ASSERT_FALSE(bad_name);
    // The actual message is streamed in because EXPECT_TRUE on a bool would otherwise report only
    // false, with no hint of the text that failed to match.
    EXPECT_TRUE(bad_name.error().message().starts_with("unknown variant `tbeam`, expected one of `UNSET`, `TLORA_V2`, "))
        << bad_name.error().message();
    EXPECT_TRUE(bad_name.error().message().ends_with(", `PRIVATE_HW`")) << bad_name.error().message();
    // 200 lies below the valid 255 for PRIVATE_HW and is still refused. The known numbers have
    // gaps, so the reader has to test for membership and not just compare with a maximum.
    auto bad_number = user_from_json(json::Value::parse(R"({"hwModel":200})"));
    ASSERT_FALSE(bad_number);
    EXPECT_TRUE(bad_number.error().message().starts_with(R"(invalid value: integer `200`, expected expected one of: ["UNSET", )"))
        << bad_number.error().message();
}

// A float written as null (it held NaN or an infinity) reads back as NaN, so the section can
// still be changed and restored; floats of other messages keep refusing null.
TEST(SettingsNaN, NullFloatsReadBackAsNaN) {
    Config power;
    // Infinity is used here and NaN further down, since JSON has no number for either and both are
    // written as null. The trip loses information: infinity goes out as null and comes back as
    // NaN.
    power.payload_variant.set_power().adc_multiplier_override = std::numeric_limits<float>::infinity();
    // An ordinary neighbour in the same section, to show that the null float neither stops the
    // other fields from being written nor disturbs them when read.
    power.payload_variant.power()->wait_bluetooth_secs = 60;
    auto written = config_to_json(power);
    ASSERT_TRUE(written);
    EXPECT_EQ(json::to_text(*written), R"({"power":{"adcMultiplierOverride":null,"waitBluetoothSecs":60}})");
    auto back = config_from_json(*written);
    ASSERT_TRUE(back) << back.error().message();
    // NaN compares unequal to everything, itself included, so std::isnan is needed; an EXPECT_EQ
    // against a NaN would fail even on a correct read.
    EXPECT_TRUE(std::isnan(back->payload_variant.power()->adc_multiplier_override));
    EXPECT_EQ(back->payload_variant.power()->wait_bluetooth_secs, 60u);
    // Comparing text avoids the NaN comparison problem and shows that the form is stable after one
    // trip: infinity, null, NaN, then null again.
    EXPECT_EQ(settings_test::value_text(config_to_json(*back)), json::to_text(*written));

    // The compact text's null reads back the same way.
    Config lora;
    lora.payload_variant.set_lora().frequency_offset = std::numeric_limits<float>::quiet_NaN();
    // Negative infinity loses its sign as well, because null is the same for all three special
    // values. Two such fields in one section also show that each is handled on its own.
    lora.payload_variant.lora()->override_frequency = -std::numeric_limits<float>::infinity();
    // This writer produces text directly instead of a JSON tree, so it needs its own check that
    // special floats become null. The text is parsed again below to feed the ordinary reader.
    auto text = config_to_json_text(lora);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, R"({"lora":{"frequencyOffset":null,"overrideFrequency":null}})");
    auto lora_back = config_from_json(json::Value::parse(*text));
    ASSERT_TRUE(lora_back) << lora_back.error().message();
    EXPECT_TRUE(std::isnan(lora_back->payload_variant.lora()->frequency_offset));
    EXPECT_TRUE(std::isnan(lora_back->payload_variant.lora()->override_frequency));

    // Inside a backup-style whole configuration and an admin message.
    auto local = local_config_from_json(json::Value::parse(R"({"power":{"adc_multiplier_override":null}})"));
    // The whole configuration keeps its sections as separate members, so power is reached directly
    // and not through payload_variant as in a single Config. The input uses the snake_case
    // spelling, which shows that null is accepted under either name.
    ASSERT_TRUE(local) << local.error().message();
    EXPECT_TRUE(std::isnan(local->power->adc_multiplier_override));
    // The same null rule has to hold for a float in a message nested inside an admin message,
    // outside any config section. A normal callSign beside it keeps the message from being
    // otherwise empty.
    auto ham = admin_message_from_json(json::Value::parse(R"({"setHamMode":{"callSign":"K1","frequency":null}})"));
    ASSERT_TRUE(ham) << ham.error().message();
    EXPECT_TRUE(std::isnan(ham->payload_variant.set_ham_mode()->frequency));

    // Both spellings still clash, and a wrong kind is still refused.
    EXPECT_EQ(reread(R"({"lora":{"frequencyOffset":null,"frequency_offset":1}})", read_config, write_config),
              err("duplicate field `frequencyOffset`"));
    // Accepting null does not loosen the rule for other kinds: a boolean still ends in the general
    // text. Numbers, numeric strings and null are what this float reads in the rows of this file.
    EXPECT_EQ(reread(R"({"lora":{"frequencyOffset":true}})", read_config, write_config), std::string(kUntagged));
    // The counterpart to the cases above: rxSnr is a float in a radio packet and not a setting, so
    // its null stays an error. Making null readable in a float reader shared by all messages would
    // break this line. The two lambdas give the ToRadio pair the same shape as read_config and
    // write_config, so reread can drive it.
    EXPECT_EQ(reread(R"({"packet":{"rxSnr":null}})", [](json::Value v) { return to_radio_from_json(std::move(v)); },
                     [](const ToRadio& t) { return to_radio_to_json(t); }),
              std::string(kUntagged));
}

}  // namespace
}  // namespace zorvi::meshtastic
