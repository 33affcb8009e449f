// Config sections, the screen settings and whole configurations written as JSON values, and the
// command line's compact text of them.
#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include "settings_support.hpp"

namespace zorvi::meshtastic {
namespace {

using settings_test::text_or_error;
using settings_test::value_text;

// JSON has no spelling for NaN or infinity; the cases that use these two expect null as the
// member's value, not an error and not a missing member.
const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// One row of the table below. build changes a fresh Config, and expected holds either the JSON
// text or "error: " and the message, so writing and refusing are checked by the same comparison.
struct WriteCase {
    const char* what;
    std::function<void(Config&)> build;
    const char* expected;
};

// The text is compared exactly, so member order counts too: a JSON value lists its members by
// name, whatever order the fields were set in.
TEST(ConfigJson, WritesEnvelopeAndSections) {
    // Enum rows come in pairs around the last named number: region 37 gives ITU2_125CM and 38
    // gives an error. A member holding its default is left out, so modem_preset 0 gives an empty
    // lora object, and -0.0 is dropped because it equals zero. A present sub-message stays even
    // when it is empty, as ipv4Config shows.
    const WriteCase cases[] = {
        {"no section", [](Config&) {}, "{}"},
        {"sessionkey", [](Config& c) { c.payload_variant.set_sessionkey(); }, R"({"sessionkey":{}})"},
        {"default device", [](Config& c) { c.payload_variant.set_device(); }, R"({"device":{}})"},
        {"role 12", [](Config& c) { c.payload_variant.set_device().role = 12; }, R"({"device":{"role":"CLIENT_BASE"}})"},
        {"role 13", [](Config& c) { c.payload_variant.set_device().role = 13; }, "error: Invalid variant 13"},
        {"role -1", [](Config& c) { c.payload_variant.set_device().role = -1; }, "error: Invalid variant -1"},
        {"device members by name",
         [](Config& c) {
             // The role is set first but comes out after disableTripleClick, since the output
             // follows the names and not the assignments.
             auto& d = c.payload_variant.set_device();
             d.role = 2;
             d.button_gpio = 5;
             d.buzzer_gpio = 6;
             d.buzzer_mode = 4;
             d.disable_triple_click = true;
             d.tzdef = "EST5EDT";
         },
         R"({"device":{"buttonGpio":5,"buzzerGpio":6,"buzzerMode":"DIRECT_MSG_ONLY","disableTripleClick":true,"role":"ROUTER","tzdef":"EST5EDT"}})"},
        {"gpsFormat 0", [](Config& c) { c.payload_variant.set_display().gps_format = 0; }, R"({"display":{}})"},
        {"gpsFormat 1", [](Config& c) { c.payload_variant.set_display().gps_format = 1; }, "error: Invalid variant 1"},
        {"units 1", [](Config& c) { c.payload_variant.set_display().units = 1; }, R"({"display":{"units":"IMPERIAL"}})"},
        {"units 2", [](Config& c) { c.payload_variant.set_display().units = 2; }, "error: Invalid variant 2"},
        {"12h clock before long names",
         [](Config& c) {
             // Byte order decides between the two names: they differ first at "1" against "L", and
             // digits sort before letters.
             auto& d = c.payload_variant.set_display();
             d.use_long_node_name = d.use_12h_clock = true;
         },
         R"({"display":{"use12hClock":true,"useLongNodeName":true}})"},
        {"addressMode 1", [](Config& c) { c.payload_variant.set_network().address_mode = 1; },
         R"({"network":{"addressMode":"STATIC"}})"},
        {"addressMode 2", [](Config& c) { c.payload_variant.set_network().address_mode = 2; }, "error: Invalid variant 2"},
        {"ipv4Config of zeros", [](Config& c) { c.payload_variant.set_network().ipv4_config.emplace(); },
         R"({"network":{"ipv4Config":{}}})"},
        {"wifi password as it is",
         [](Config& c) {
             // The password must appear unmasked, since this JSON carries the settings themselves.
             // wifiPsk comes before wifiSsid although it is set second.
             auto& n = c.payload_variant.set_network();
             n.wifi_ssid = "home";
             n.wifi_psk = "s3cret";
         },
         R"({"network":{"wifiPsk":"s3cret","wifiSsid":"home"}})"},
        {"region 37", [](Config& c) { c.payload_variant.set_lora().region = 37; }, R"({"lora":{"region":"ITU2_125CM"}})"},
        {"region 38", [](Config& c) { c.payload_variant.set_lora().region = 38; }, "error: Invalid variant 38"},
        {"modemPreset 16", [](Config& c) { c.payload_variant.set_lora().modem_preset = 16; },
         R"({"lora":{"modemPreset":"MEDIUM_TURBO"}})"},
        {"modemPreset 17", [](Config& c) { c.payload_variant.set_lora().modem_preset = 17; }, "error: Invalid variant 17"},
        {"modemPreset LONG_FAST left out", [](Config& c) { c.payload_variant.set_lora().modem_preset = 0; },
         R"({"lora":{}})"},
        {"femLnaMode 3", [](Config& c) { c.payload_variant.set_lora().fem_lna_mode = 3; }, "error: Invalid variant 3"},
        {"frequencyOffset -0.0", [](Config& c) { c.payload_variant.set_lora().frequency_offset = -0.0f; },
         R"({"lora":{}})"},
        {"frequencyOffset NaN", [](Config& c) { c.payload_variant.set_lora().frequency_offset = kNaN; },
         R"({"lora":{"frequencyOffset":null}})"},
        {"overrideFrequency infinity", [](Config& c) { c.payload_variant.set_lora().override_frequency = -kInf; },
         R"({"lora":{"overrideFrequency":null}})"},
        {"frequencyOffset 0.5", [](Config& c) { c.payload_variant.set_lora().frequency_offset = 0.5f; },
         R"({"lora":{"frequencyOffset":0.5}})"},
        {"frequencyOffset widened", [](Config& c) { c.payload_variant.set_lora().frequency_offset = 0.1f; },
         R"({"lora":{"frequencyOffset":0.10000000149011612}})"},
        {"txPower negative", [](Config& c) { c.payload_variant.set_lora().tx_power = -5; }, R"({"lora":{"txPower":-5}})"},
        {"ignoreIncoming in order", [](Config& c) { c.payload_variant.set_lora().ignore_incoming = {2, 1}; },
         R"({"lora":{"ignoreIncoming":[2,1]}})"},
        {"powermonEnables 1", [](Config& c) { c.payload_variant.set_power().powermon_enables = 1; },
         R"({"power":{"powermonEnables":"1"}})"},
        {"powermonEnables max", [](Config& c) { c.payload_variant.set_power().powermon_enables = ~0ull; },
         R"({"power":{"powermonEnables":"18446744073709551615"}})"},
        {"pairing mode 3", [](Config& c) { c.payload_variant.set_bluetooth().mode = 3; }, "error: Invalid variant 3"},
        {"fixed pin", [](Config& c) { c.payload_variant.set_bluetooth().fixed_pin = 123456; },
         R"({"bluetooth":{"fixedPin":123456}})"},
        {"keys",
         [](Config& c) {
             auto& s = c.payload_variant.set_security();
             // Bytes become padded base64. 32 bytes are ten groups of three and two left over, so
             // the text has 44 characters and ends in one "=". Three bytes of 0xAB give "q6ur".
             s.private_key = Bytes(32, 0xAB);
             // The empty second key must keep its place as "". Dropping it, as an empty single
             // member would be, would change the length of the list and the position of later
             // keys.
             s.admin_key = {Bytes(32, 0x01), Bytes{}};
             s.packet_signature_policy = 2;
         },
         R"({"security":{"adminKey":["AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=",""],)"
         R"("packetSignaturePolicy":"PACKET_SIGNATURE_POLICY_STRICT",)"
         R"("privateKey":"q6urq6urq6urq6urq6urq6urq6urq6urq6urq6urq6s="}})"},
        {"signature policy 3", [](Config& c) { c.payload_variant.set_security().packet_signature_policy = 3; },
         "error: Invalid variant 3"},
        {"default screen settings", [](Config& c) { c.payload_variant.set_device_ui(); }, R"({"deviceUi":{}})"},
        {"screen theme 3", [](Config& c) { c.payload_variant.set_device_ui().theme = 3; }, "error: Invalid variant 3"},
    };
    // Each row starts from a new Config, so no section or value leaks from one row into the next.
    for (const auto& c : cases) {
        Config cfg;
        c.build(cfg);
        // EXPECT lets the remaining rows run after a mismatch, and the row's label tells which one
        // failed.
        EXPECT_EQ(value_text(config_to_json(cfg)), c.expected) << c.what;
    }
}

// These writers put their section into an object that the caller already holds, and report only
// success or an error. The same obj is used to the end, so each step also checks that earlier
// members survive.
TEST(ConfigJson, SectionWritersAddOneMemberOrNothing) {
    json::Value obj = json::Value::object();
    // A number already stored under the section's name shows that the writer replaces what is
    // there: 1 becomes the device object.
    obj["device"] = 1;
    Config::DeviceConfig d;
    d.role = 1;
    ASSERT_TRUE(device_config_field_to_json(obj, d));
    EXPECT_EQ(json::to_text(obj), R"({"device":{"role":"CLIENT_MUTE"}})");

    // The role is still valid here and only the rebroadcast mode has no name, so a writer that
    // stored its section before finishing it would leave a partial object behind.
    d.rebroadcast_mode = 6;
    auto r = device_config_field_to_json(obj, d);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Invalid variant 6");
    // The failed call must leave the earlier device object exactly as it was.
    EXPECT_EQ(json::to_text(obj), R"({"device":{"role":"CLIENT_MUTE"}})");

    Config::LoRaConfig lora;
    lora.hop_limit = 3;
    ASSERT_TRUE(lora_config_field_to_json(obj, lora));
    // The plain writer returns the section without its name, while the field writer called just
    // before puts the same content under "lora".
    EXPECT_EQ(value_text(lora_config_to_json(lora)), R"({"hopLimit":3})");
    ASSERT_TRUE(mqtt_config_field_to_json(obj, ModuleConfig::MQTTConfig{.enabled = true}));
    // Here the caller picks the member's name; inside a Config the same settings are called
    // deviceUi.
    ASSERT_TRUE(device_ui_config_to_json(obj, "deviceuiConfig", DeviceUIConfig{.version = 2}));
    // deviceuiConfig was added last but stands second, because the object orders its members by
    // name.
    EXPECT_EQ(json::to_text(obj),
              R"({"device":{"role":"CLIENT_MUTE"},"deviceuiConfig":{"version":2},"lora":{"hopLimit":3},"mqtt":{"enabled":true}})");
}

// Every row is checked twice, once on its own and once inside a Config, so both routes must agree
// on text and on errors.
TEST(DeviceUiConfigJson, WritesScreenSettings) {
    // Like WriteCase, but build works on the screen settings directly.
    struct Case {
        const char* what;
        std::function<void(DeviceUIConfig&)> build;
        const char* expected;
    };
    // The language numbers have gaps: 22, 25 and 32 are refused while 30 and 31 have names, so a
    // check against the highest number would not do. Two bad members give one error, the theme's,
    // which is checked before the language. hopsAway is a plain integer, so -1 is written as it
    // is. The single byte 0xFF fills one base64 character and two bits of the next, giving "/w==".
    const Case cases[] = {
        {"defaults", [](DeviceUIConfig&) {}, "{}"},
        {"present empty filter", [](DeviceUIConfig& u) { u.node_filter.emplace(); }, R"({"nodeFilter":{}})"},
        {"home at zero", [](DeviceUIConfig& u) { u.map_data.emplace().home.emplace(); }, R"({"mapData":{"home":{}}})"},
        {"theme 3", [](DeviceUIConfig& u) { u.theme = 3; }, "error: Invalid variant 3"},
        {"theme -1", [](DeviceUIConfig& u) { u.theme = -1; }, "error: Invalid variant -1"},
        {"language 25", [](DeviceUIConfig& u) { u.language = 25; }, "error: Invalid variant 25"},
        {"language 22", [](DeviceUIConfig& u) { u.language = 22; }, "error: Invalid variant 22"},
        {"language 32", [](DeviceUIConfig& u) { u.language = 32; }, "error: Invalid variant 32"},
        {"language 30", [](DeviceUIConfig& u) { u.language = 30; }, R"({"language":"SIMPLIFIED_CHINESE"})"},
        {"language 31", [](DeviceUIConfig& u) { u.language = 31; }, R"({"language":"TRADITIONAL_CHINESE"})"},
        {"compassMode -1", [](DeviceUIConfig& u) { u.compass_mode = -1; }, "error: Invalid variant -1"},
        {"gpsFormat 6", [](DeviceUIConfig& u) { u.gps_format = 6; }, R"({"gpsFormat":"MLS"})"},
        {"gpsFormat 7", [](DeviceUIConfig& u) { u.gps_format = 7; }, "error: Invalid variant 7"},
        {"theme fails before language", [](DeviceUIConfig& u) { u.theme = 9; u.language = 40; }, "error: Invalid variant 9"},
        {"hopsAway -1", [](DeviceUIConfig& u) { u.node_filter.emplace().hops_away = -1; }, R"({"nodeFilter":{"hopsAway":-1}})"},
        {"calibration byte", [](DeviceUIConfig& u) { u.calibration_data = {0xFF}; }, R"({"calibrationData":"/w=="})"},
        {"every member, by name",
         [](DeviceUIConfig& u) {
             // The plain integers at this level all differ, so a value written under another
             // member's name would change the text.
             u.version = 1;
             u.screen_brightness = 2;
             u.screen_timeout = 3;
             // A false flag would be left out, so each must be true to show up under its name.
             u.screen_lock = u.settings_lock = u.alert_enabled = u.banner_enabled = u.is_clockface_analog = true;
             u.pin_code = 1234;
             u.theme = 2;
             u.ring_tone_id = 4;
             u.language = 1;
             u.node_filter = NodeFilter{.unknown_switch = true, .offline_switch = true, .public_key_switch = true,
                                        .hops_away = 2, .position_switch = true, .node_name = "n", .channel = 1};
             u.node_highlight = NodeHighlight{.chat_switch = true, .position_switch = true, .telemetry_switch = true,
                                              .iaq_switch = true, .node_name = "h"};
             u.calibration_data = {1};
             // zoom is given first but is written after latitude and longitude, as nested objects
             // are ordered by name too.
             u.map_data = Map{.home = GeoPoint{.zoom = 5, .latitude = -6, .longitude = 7}, .style = "s", .follow_gps = true};
             u.compass_mode = 2;
             u.screen_rgb_color = 8;
             // This gps_format has its own set of names: 1 is DMS here, while the display
             // section's field of the same name refuses 1.
             u.gps_format = 1;
         },
         R"({"alertEnabled":true,"bannerEnabled":true,"calibrationData":"AQ==","compassMode":"FREEZE_HEADING",)"
         R"("gpsFormat":"DMS","isClockfaceAnalog":true,"language":"FRENCH",)"
         R"("mapData":{"followGps":true,"home":{"latitude":-6,"longitude":7,"zoom":5},"style":"s"},)"
         R"("nodeFilter":{"channel":1,"hopsAway":2,"nodeName":"n","offlineSwitch":true,"positionSwitch":true,"publicKeySwitch":true,"unknownSwitch":true},)"
         R"("nodeHighlight":{"chatSwitch":true,"iaqSwitch":true,"nodeName":"h","positionSwitch":true,"telemetrySwitch":true},)"
         R"("pinCode":1234,"ringToneId":4,"screenBrightness":2,"screenLock":true,"screenRgbColor":8,"screenTimeout":3,)"
         R"("settingsLock":true,"theme":"RED","version":1})"},
    };
    for (const auto& c : cases) {
        DeviceUIConfig u;
        c.build(u);
        EXPECT_EQ(value_text(device_ui_config_to_json(u)), c.expected) << c.what;
        // Inside a Config the same object is the deviceUi member, or the same error.
        Config cfg;
        cfg.payload_variant.set_device_ui(u);
        const std::string in_config = value_text(config_to_json(cfg));
        // Expected JSON starts with "{", so the prefix is enough to tell the two kinds of row
        // apart. An error passes through the envelope unchanged, without the section's name; JSON
        // is wrapped, so "{}" becomes {"deviceUi":{}}.
        if (std::string_view(c.expected).starts_with("error")) EXPECT_EQ(in_config, c.expected) << c.what;
        else EXPECT_EQ(in_config, std::string(R"({"deviceUi":)") + c.expected + "}") << c.what;
    }
}

// Unlike a Config, which carries one section at a time, this record can hold them all side by
// side, each written only when present.
TEST(LocalConfigJson, WritesPresentSectionsAndVersion) {
    LocalConfig lc;
    EXPECT_EQ(value_text(local_config_to_json(lc)), "{}");
    // The version is a plain number, left out while it is 0, which is why the first text is "{}".
    lc.version = 3;
    EXPECT_EQ(value_text(local_config_to_json(lc)), R"({"version":3})");
    // Presence is what counts for a section: one with nothing but defaults is still written, as an
    // empty object.
    lc.bluetooth.emplace();
    EXPECT_EQ(value_text(local_config_to_json(lc)), R"({"bluetooth":{},"version":3})");
    lc.device.emplace().role = 4;
    lc.position.emplace();
    lc.power.emplace();
    lc.network.emplace();
    lc.display.emplace();
    lc.lora.emplace().hop_limit = 7;
    lc.security.emplace();
    // The sections were added in another order than the one expected here, which is by name, with
    // version last.
    EXPECT_EQ(value_text(local_config_to_json(lc)),
              R"({"bluetooth":{},"device":{"role":"REPEATER"},"display":{},"lora":{"hopLimit":7},"network":{},)"
              R"("position":{},"power":{},"security":{},"version":3})");
    // One bad enum in one section fails the whole record, although the other seven sections could
    // be written.
    lc.display->gps_format = 1;
    EXPECT_EQ(value_text(local_config_to_json(lc)), "error: Invalid variant 1");

    LocalModuleConfig lm;
    lm.version = 1;
    lm.tak.emplace();
    EXPECT_EQ(value_text(local_module_config_to_json(lm)), R"({"tak":{},"version":1})");
    // The tak section and the version, written a moment ago, do not appear beside the error.
    lm.serial.emplace().mode = 12;
    EXPECT_EQ(value_text(local_module_config_to_json(lm)), "error: Invalid variant 12");

    // Read back as a backup holds them: each section by its reader, the whole by its own name.
    auto back = local_config_from_json(json::Value::parse(R"({"bluetooth":{},"lora":{"hop_limit":7},"version":3})"));
    // Stops here on failure, because the next line dereferences the result.
    ASSERT_TRUE(back) << back.error().message();
    // The input spelled the member hop_limit and the output spells it hopLimit: the reader takes
    // the schema's spelling, the writer gives the camel case one.
    EXPECT_EQ(value_text(local_config_to_json(*back)), R"({"bluetooth":{},"lora":{"hopLimit":7},"version":3})");
    // An array is not taken as a list of sections. The message names the kind of value found and
    // the full name of the record expected.
    EXPECT_EQ(local_config_from_json(json::Value::array()).error().message(),
              "invalid type: sequence, expected struct meshtastic.LocalConfig");
    // For a string the message also quotes the value that was found.
    EXPECT_EQ(local_module_config_from_json(json::Value("x")).error().message(),
              R"(invalid type: string "x", expected struct meshtastic.LocalModuleConfig)");
}

// This writer makes text directly and keeps the schema's member order, unlike the JSON values
// above, whose members are sorted by name.
TEST(SettingsText, ConfigsInSchemaOrder) {
    // Taking the vector by value lets each check pass a braced list; errors come back as "error: "
    // text, as in the tables above.
    const auto text = [](std::vector<Config> v) { return text_or_error(configs_to_json_text(v)); };
    EXPECT_EQ(text({}), "[]");
    // A Config with no section keeps its place in the list as an empty object.
    EXPECT_EQ(text({Config{}}), "[{}]");

    Config device;
    device.payload_variant.set_device().role = 2;
    // device() reaches the section set on the line before, so the role is kept.
    device.payload_variant.device()->button_gpio = 5;
    EXPECT_EQ(text({device}), R"([{"device":{"role":"ROUTER","buttonGpio":5}}])");
    // The same record through the other writer: buttonGpio now comes before role.
    EXPECT_EQ(value_text(config_to_json(device)), R"({"device":{"buttonGpio":5,"role":"ROUTER"}})");

    Config lora;
    auto& l = lora.payload_variant.set_lora();
    l.use_preset = true;
    // The compact text uses the shortest digits that give the float back, 0.1, where the JSON
    // value widens it to 0.10000000149011612.
    l.frequency_offset = 0.1f;
    // A large float is expected in exponent form, 1e+20, not as a row of digits.
    l.override_frequency = 1e20f;
    l.tx_power = -3;
    l.ignore_incoming = {7, 8};
    Config power;
    power.payload_variant.set_power().adc_multiplier_override = kNaN;
    // 64-bit integers are written in quotes, even one as small as 1, because a reader that keeps
    // numbers as doubles loses exactness above 2 to the power 53.
    power.payload_variant.power()->powermon_enables = 1;
    Config key;
    key.payload_variant.set_sessionkey();
    EXPECT_EQ(text({lora, power, key}),
              R"([{"lora":{"usePreset":true,"frequencyOffset":0.1,"txPower":-3,"overrideFrequency":1e+20,)"
              R"("ignoreIncoming":[7,8]}},{"power":{"adcMultiplierOverride":null,"powermonEnables":"1"}},)"
              R"({"sessionkey":{}}])");

    Config tz;
    tz.payload_variant.set_device().tzdef = "a\tb\"c\x01";
    EXPECT_EQ(text({tz}), R"([{"device":{"tzdef":"a\tb\"c\u0001"}}])");

    Config display;
    display.payload_variant.set_display().gps_format = 1;
    // The bad section stands between two good ones, and still no part of the list is returned.
    EXPECT_EQ(text({device, display, lora}), "error: Invalid variant 1");
}

TEST(SettingsText, ModuleConfigsInSchemaOrder) {
    const auto text = [](std::vector<ModuleConfig> v) { return text_or_error(module_configs_to_json_text(v)); };
    EXPECT_EQ(text({}), "[]");

    ModuleConfig notify;
    auto& n = notify.payload_variant.set_external_notification();
    // active is set together with enabled, yet the schema places output and outputVibra between
    // them in the text.
    n.enabled = n.active = n.use_i2s_as_buzzer = true;
    n.output = 3;
    n.output_vibra = 8;
    ModuleConfig beacon;
    auto& b = beacon.payload_variant.set_mesh_beacon();
    // This field records whether it was set, so 0 is written as LONG_FAST, while the lora
    // section's modem_preset drops the same number.
    b.broadcast_offer_preset = 0;
    // The inner moduleSettings is present but holds only defaults, so it has to appear as {} two
    // levels down.
    b.broadcast_offer_channel = ChannelSettings{.psk = {1}, .name = "x", .module_settings = ModuleSettings{}};
    // Set last but written first, as flags leads in the schema's order.
    b.flags = 6;
    EXPECT_EQ(text({notify, beacon, ModuleConfig{}}),
              R"([{"externalNotification":{"enabled":true,"output":3,"outputVibra":8,"active":true,"useI2sAsBuzzer":true}},)"
              R"({"meshBeacon":{"flags":6,"broadcastOfferChannel":{"psk":"AQ==","name":"x","moduleSettings":{}},)"
              R"("broadcastOfferPreset":"LONG_FAST"}},{}])");

    ModuleConfig bad;
    bad.payload_variant.set_canned_message().inputbroker_event_press = 13;
    // The valid first element does not save the list: the error replaces the text.
    EXPECT_EQ(text({notify, bad}), "error: Invalid variant 13");
}

TEST(SettingsText, DeviceMetadata) {
    const auto text = [](std::optional<DeviceMetadata> m) { return text_or_error(device_metadata_to_json_text(m)); };
    // Missing metadata is the JSON word null, which keeps it apart from a present record of
    // defaults.
    EXPECT_EQ(text(std::nullopt), "null");
    EXPECT_EQ(text(DeviceMetadata{.hasWifi = true}), R"({"hasWifi":true})");
    // Presence decides for the nested display as well.
    EXPECT_EQ(text(DeviceMetadata{.display = DisplayInfo{}}), R"({"display":{}})");
    EXPECT_EQ(text(DeviceMetadata{.firmware_version = "2.7.1", .role = 11, .hw_model = 4, .hasPKC = true,
                                  .display = DisplayInfo{.width = 128, .format = 2, .panel_class = 5}}),
              R"({"firmwareVersion":"2.7.1","role":"ROUTER_LATE","hwModel":"TBEAM","hasPKC":true,)"
              R"("display":{"width":128,"format":"RGB565","panelClass":"HUB75"}})");
    // 255 lies far from the other board numbers but has a name, so the name is used.
    EXPECT_EQ(text(DeviceMetadata{.hw_model = 255}), R"({"hwModel":"PRIVATE_HW"})");
    // What the radio reports of itself keeps a board or role newer than the schema as its number.
    EXPECT_EQ(text(DeviceMetadata{.hw_model = 153}), R"({"hwModel":153})");
    // The device section of a Config refuses this same role, 13, with an error.
    EXPECT_EQ(text(DeviceMetadata{.role = 13}), R"({"role":13})");
    // The rule for unnamed numbers reaches into the nested display too.
    EXPECT_EQ(text(DeviceMetadata{.display = DisplayInfo{.format = 3}}), R"({"display":{"format":3}})");
}

}  // namespace
}  // namespace zorvi::meshtastic
