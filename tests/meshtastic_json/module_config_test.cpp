// The seventeen module sections written as JSON and read back.
#include <functional>

#include "settings_support.hpp"

namespace zorvi::meshtastic {
namespace {

using settings_test::expect_reads;
using settings_test::kUntagged;
using settings_test::one_of;
using settings_test::value_text;
using settings_test::variants;

// Adds the prefix that marks a failure in the expected strings, so results and errors can share
// one text column. kUntagged is used without this helper.
std::string err(std::string_view s) { return "error: " + std::string(s); }

// The reader and writer are wrapped as plain callables so that both reading tests can hand the
// same pair to expect_reads. The value is taken by copy and moved on, so a call uses up its own
// argument only.
const auto read_module = [](json::Value v) { return module_config_from_json(std::move(v)); };
const auto write_module = [](const ModuleConfig& c) { return module_config_to_json(c); };

// Covers the writing direction alone: each row builds a config in memory, and no JSON is parsed.
TEST(ModuleConfigJson, WritesSections) {
    struct Case {
        const char* what;
        // Changes an empty config in place. The rows use lambdas of different types, and
        // std::function lets them sit in one array.
        std::function<void(ModuleConfig&)> build;
        // Either the complete compact JSON or the error text with its prefix; a bad number
        // anywhere in the section leaves no partial output.
        const char* expected;
    };
    using MC = ModuleConfig;
    // A setter such as set_serial() selects the section and returns it for editing, so a section
    // left at its defaults still writes as an empty object, unlike a config with no section. Enum
    // rows sit at the edge of the named range: mode 11 is MODBUS and 12 fails. A plain zero is
    // left out, as with baud 0 or offer region 0, but a field with presence is written at zero, so
    // offer preset 0 gives LONG_FAST and offer slot 0 gives 0.
    const Case cases[] = {
        {"no section", [](MC&) {}, "{}"},
        {"default telemetry", [](MC& m) { m.payload_variant.set_telemetry(); }, R"({"telemetry":{}})"},
        {"empty status message", [](MC& m) { m.payload_variant.set_statusmessage(); }, R"({"statusmessage":{}})"},
        {"status message", [](MC& m) { m.payload_variant.set_statusmessage().node_status = "away"; },
         R"({"statusmessage":{"nodeStatus":"away"}})"},
        {"baud 11", [](MC& m) { m.payload_variant.set_serial().baud = 11; }, R"({"serial":{"baud":"BAUD_115200"}})"},
        {"baud 0", [](MC& m) { m.payload_variant.set_serial().baud = 0; }, R"({"serial":{}})"},
        {"baud 16", [](MC& m) { m.payload_variant.set_serial().baud = 16; }, "error: Invalid variant 16"},
        {"mode 12", [](MC& m) { m.payload_variant.set_serial().mode = 12; }, "error: Invalid variant 12"},
        {"mode 11", [](MC& m) { m.payload_variant.set_serial().mode = 11; }, R"({"serial":{"mode":"MODBUS"}})"},
        {"bitrate 10", [](MC& m) { m.payload_variant.set_audio().bitrate = 10; }, R"({"audio":{"bitrate":"CODEC2_450"}})"},
        {"bitrate 11", [](MC& m) { m.payload_variant.set_audio().bitrate = 11; }, "error: Invalid variant 11"},
        {"trigger 5", [](MC& m) { m.payload_variant.set_detection_sensor().detection_trigger_type = 5; },
         R"({"detectionSensor":{"detectionTriggerType":"EITHER_EDGE_ACTIVE_HIGH"}})"},
        {"trigger 6", [](MC& m) { m.payload_variant.set_detection_sensor().detection_trigger_type = 6; },
         "error: Invalid variant 6"},
        {"team 14", [](MC& m) { m.payload_variant.set_tak().team = 14; }, R"({"tak":{"team":"Brown"}})"},
        {"team 15", [](MC& m) { m.payload_variant.set_tak().team = 15; }, "error: Invalid variant 15"},
        {"team -3", [](MC& m) { m.payload_variant.set_tak().team = -3; }, "error: Invalid variant -3"},
        {"member role 8, role 0 left out", [](MC& m) { m.payload_variant.set_tak().role = 8; }, R"({"tak":{"role":"K9"}})"},
        {"member role 9", [](MC& m) { m.payload_variant.set_tak().role = 9; }, "error: Invalid variant 9"},
        {"offer preset present at 0", [](MC& m) { m.payload_variant.set_mesh_beacon().broadcast_offer_preset = 0; },
         R"({"meshBeacon":{"broadcastOfferPreset":"LONG_FAST"}})"},
        {"offer preset 17", [](MC& m) { m.payload_variant.set_mesh_beacon().broadcast_offer_preset = 17; },
         "error: Invalid variant 17"},
        {"offer slot present at 0", [](MC& m) { m.payload_variant.set_mesh_beacon().broadcast_offer_frequency_slot = 0; },
         R"({"meshBeacon":{"broadcastOfferFrequencySlot":0}})"},
        {"offer region 0", [](MC& m) { m.payload_variant.set_mesh_beacon().broadcast_offer_region = 0; },
         R"({"meshBeacon":{}})"},
        {"offer region 38", [](MC& m) { m.payload_variant.set_mesh_beacon().broadcast_offer_region = 38; },
         "error: Invalid variant 38"},
        {"flags as a number", [](MC& m) { m.payload_variant.set_mesh_beacon().flags = 6; }, R"({"meshBeacon":{"flags":6}})"},
        {"two empty targets", [](MC& m) { m.payload_variant.set_mesh_beacon().broadcast_targets.resize(2); },
         R"({"meshBeacon":{"broadcastTargets":[{},{}]}})"},
        {"targets in order",
         [](MC& m) {
             // The reference matters: a plain auto would copy the section, and the targets
             // assigned next would never reach the config.
             auto& b = m.payload_variant.set_mesh_beacon();
             // Designated initialisers have to follow the declaration order of the struct, while
             // the expected keys are alphabetical, so channelIndex comes first in the text. The
             // zeros given for preset and channel_index are written because they were set; the
             // second target sets only its region and shows nothing else. The array itself keeps
             // its order.
             b.broadcast_targets = {{.preset = 0, .region = 1, .channel_index = 0, .frequency_slot = 9}, {.region = 3}};
         },
         R"({"meshBeacon":{"broadcastTargets":[{"channelIndex":0,"frequencySlot":9,"preset":"LONG_FAST","region":"US"},)"
         R"({"region":"EU_868"}]}})"},
        {"target region 38", [](MC& m) { m.payload_variant.set_mesh_beacon().broadcast_targets = {{.region = 38}}; },
         "error: Invalid variant 38"},
        {"offer channel", [](MC& m) { m.payload_variant.set_mesh_beacon().broadcast_offer_channel.emplace().psk = {1}; },
         R"({"meshBeacon":{"broadcastOfferChannel":{"psk":"AQ=="}}})"},
        {"pin of type 3", [](MC& m) { m.payload_variant.set_remote_hardware().available_pins = {{.gpio_pin = 1, .type = 3}}; },
         "error: Invalid variant 3"},
        {"pins",
         [](MC& m) { m.payload_variant.set_remote_hardware().available_pins = {{.gpio_pin = 5, .type = 2}, {}}; },
         R"({"remoteHardware":{"availablePins":[{"gpioPin":5,"type":"DIGITAL_WRITE"},{}]}})"},
        {"wifi threshold", [](MC& m) { m.payload_variant.set_paxcounter().wifi_threshold = -80; },
         R"({"paxcounter":{"wifiThreshold":-80}})"},
        {"map report settings of zeros", [](MC& m) { m.payload_variant.set_mqtt().map_report_settings.emplace(); },
         R"({"mqtt":{"mapReportSettings":{}}})"},
        {"every mqtt member, by name",
         [](MC& m) {
             // Bound by reference so that the assignments below change the section held in the
             // config.
             auto& q = m.payload_variant.set_mqtt();
             // The flags are set to true because a false one would be left out and its key name
             // would go unchecked.
             q.enabled = q.encryption_enabled = q.json_enabled = q.tls_enabled = true;
             q.proxy_to_client_enabled = q.map_reporting_enabled = true;
             q.address = "mqtt.example";
             q.username = "u";
             q.password = "p";
             q.root = "msh";
             // A nested message with one nonzero member, so only that member shows. The expected
             // keys follow byte order: mapReportSettings precedes mapReportingEnabled because
             // capital S sorts before lowercase i.
             q.map_report_settings = ModuleConfig::MapReportSettings{.publish_interval_secs = 60};
         },
         R"({"mqtt":{"address":"mqtt.example","enabled":true,"encryptionEnabled":true,"jsonEnabled":true,)"
         R"("mapReportSettings":{"publishIntervalSecs":60},"mapReportingEnabled":true,"password":"p",)"
         R"("proxyToClientEnabled":true,"root":"msh","tlsEnabled":true,"username":"u"}})"},
        {"traffic management", [](MC& m) { m.payload_variant.set_traffic_management().unknown_packet_threshold = 4; },
         R"({"trafficManagement":{"unknownPacketThreshold":4}})"},
    };
    for (const auto& c : cases) {
        // A new config for every row; otherwise the section chosen by one row would still be set
        // in the next, and the row that builds nothing could not expect an empty object.
        ModuleConfig m;
        c.build(m);
        // value_text turns success and failure alike into one string, so a single comparison
        // serves both kinds of row. The label identifies the row when it fails.
        EXPECT_EQ(value_text(module_config_to_json(m)), c.expected) << c.what;
    }
}

// The canned-message events have eight scattered names; every other number fails both ways.
TEST(ModuleConfigJson, InputEventCharNamesOnly) {
    // The null pointer marks 0, which is a valid number but is left out on writing, so no name is
    // expected in the output. Its name, NONE, matters only for reading.
    const std::pair<int, const char*> named[] = {{0, nullptr}, {17, "UP"},    {18, "DOWN"},   {19, "LEFT"},
                                                 {20, "RIGHT"}, {10, "SELECT"}, {27, "BACK"}, {24, "CANCEL"}};
    for (const auto& [n, name] : named) {
        ModuleConfig m;
        m.payload_variant.set_canned_message().inputbroker_event_cw = n;
        // For 17 this builds {"cannedMessage":{"inputbrokerEventCw":"UP"}}; for 0 the section
        // stays but is empty.
        const std::string expected = name ? std::string(R"({"cannedMessage":{"inputbrokerEventCw":")") + name + "\"}}"
                                          : std::string(R"({"cannedMessage":{}})");
        EXPECT_EQ(value_text(module_config_to_json(m)), expected) << n;
        // The reader takes the bare number and returns it unchanged.
        EXPECT_EQ(*input_event_char_from_json(json::Value(n)), n);
        // The name must lead to the same number. For 0 the table holds no name, so NONE is put in
        // here; a null pointer must not reach the string constructor.
        EXPECT_EQ(*input_event_char_from_json(json::Value(name ? name : "NONE")), n);
    }
    // Wording used when the input is a number without a name or is not a string or integer at all.
    const std::string names = one_of({"NONE", "UP", "DOWN", "LEFT", "RIGHT", "SELECT", "BACK", "CANCEL"});
    // Most of these lie in the gaps between named numbers: 9 and 11 surround SELECT at 10, while
    // 16 and 21 surround the run from 17 to 20. A simple range check from 0 to 27 would let them
    // through, so validity has to be tested number by number. Only 28 and -1 fall outside that
    // range.
    for (int n : {1, 9, 11, 13, 16, 21, 23, 25, 26, 28, -1}) {
        ModuleConfig m;
        // Uses the counter-clockwise member where the loop above used the clockwise one, so both
        // go through the enum writer.
        m.payload_variant.set_canned_message().inputbroker_event_ccw = n;
        EXPECT_EQ(value_text(module_config_to_json(m)), "error: Invalid variant " + std::to_string(n));
        // Reading and writing refuse the same number with different messages: for 9 the writer
        // says "Invalid variant 9", while the reader quotes the integer and lists the accepted
        // names.
        EXPECT_EQ(input_event_char_from_json(json::Value(n)).error().message(),
                  "invalid value: integer `" + std::to_string(n) + "`, expected " + names);
    }
    // Wording for a string that is not a known name. It differs from the text in names, so the two
    // must not be swapped in the rows below.
    const std::string list = variants({"NONE", "UP", "DOWN", "LEFT", "RIGHT", "SELECT", "BACK", "CANCEL"});
    // Strings are matched only as exact names: "17" is not converted to a number and "up" fails on
    // case. A number must be an integer in form as well as in value, so 17.0 is refused, and 1.7e1
    // gives the same message because the parsed value is printed, not the input text.
    const std::pair<const char*, std::string> refused[] = {
        {R"("17")", "unknown variant `17`, expected " + list},
        {R"("up")", "unknown variant `up`, expected " + list},
        {"17.0", "invalid type: floating point `17.0`, expected " + names},
        {"1.7e1", "invalid type: floating point `17.0`, expected " + names},
        {"true", "invalid type: boolean `true`, expected " + names},
        {"null", "invalid type: null, expected " + names},
        {"[]", "invalid type: sequence, expected " + names},
        {"{}", "invalid type: map, expected " + names},
    };
    // Each text is parsed as a complete JSON document, which is why the string rows carry their
    // own quotes.
    for (const auto& [text, message] : refused)
        EXPECT_EQ(input_event_char_from_json(json::Value::parse(text)).error().message(), message) << text;
}

// Checks the rules for choosing a section, then the fields inside it. An accepted row is read and
// written again, so its second column is the normalised output and not a copy of the input.
TEST(ModuleConfigFromJson, EnvelopeAndFirstEightSections) {
    // Sixteen names for the numbers 0 to 15, in numeric order. The order is part of the error
    // text, and the rows for 15 and 16 test the end of the list.
    const std::string bauds = one_of({"BAUD_DEFAULT", "BAUD_110", "BAUD_300", "BAUD_600", "BAUD_1200", "BAUD_2400",
                                      "BAUD_4800", "BAUD_9600", "BAUD_19200", "BAUD_38400", "BAUD_57600", "BAUD_115200",
                                      "BAUD_230400", "BAUD_460800", "BAUD_576000", "BAUD_921600"});
    // Unknown keys are skipped, and matching is case-sensitive, so Serial and MQTT select nothing.
    // Both spellings of a key are read, but camel case is written. Only one section may be set: a
    // null before it is ignored, yet a null section after one that is set still counts as a
    // duplicate, and the error names the later key. Integer fields accept digits in quotes, as
    // "900" becomes 900, while the enum field refuses "9" because strings there are names. Null is
    // refused by plain booleans and enums.
    expect_reads(
        {
            {"{}", "{}"},
            {R"({"Serial":{},"MQTT":{}})", "{}"},
            {R"({"serial":null})", "{}"},
            {R"({"audio":null,"serial":{"baud":"BAUD_9600"}})", R"({"serial":{"baud":"BAUD_9600"}})"},
            {R"({"audio":{},"serial":null})", err("duplicate field `serial`")},
            {R"({"mqtt":{},"serial":{}})", err("duplicate field `serial`")},
            {R"({"storeForward":{},"store_forward":{}})", err("duplicate field `storeForward`")},
            {R"({"external_notification":{"output_vibra":"2"}})", R"({"externalNotification":{"outputVibra":2}})"},
            {R"({"range_test":{"clear_on_reboot":true}})", R"({"rangeTest":{"clearOnReboot":true}})"},
            {R"({"canned_message":{"allow_input_source":"rotEnc1","enabled":true}})",
             R"({"cannedMessage":{"allowInputSource":"rotEnc1","enabled":true}})"},
            {R"({"mqtt":{"tlsEnabled":true,"tls_enabled":false}})", err("duplicate field `tlsEnabled`")},
            {R"({"mqtt":{"mapReportSettings":null,"map_report_settings":{"should_report_location":true}}})",
             R"({"mqtt":{"mapReportSettings":{"shouldReportLocation":true}}})"},
            {R"({"mqtt":{"mapReportSettings":[]}})",
             err("invalid type: sequence, expected struct meshtastic.ModuleConfig.MapReportSettings")},
            {R"({"mqtt":{"jsonEnabled":true,"password":"p"}})", R"({"mqtt":{"jsonEnabled":true,"password":"p"}})"},
            {R"({"mqtt":{"enabled":null}})", err("invalid type: null, expected a boolean")},
            {R"({"mqtt":{"address":5}})", err("invalid type: integer `5`, expected a string")},
            {R"({"telemetry":{"deviceUpdateInterval":"900"}})", R"({"telemetry":{"deviceUpdateInterval":900}})"},
            {R"({"mqtt":[]})", err("invalid type: sequence, expected struct meshtastic.ModuleConfig.MQTTConfig")},
            {"[]", err("invalid type: sequence, expected struct meshtastic.ModuleConfig")},
            {R"({"serial":{"baud":15}})", R"({"serial":{"baud":"BAUD_921600"}})"},
            {R"({"serial":{"baud":16}})", err("invalid value: integer `16`, expected " + bauds)},
            {R"({"serial":{"baud":-1}})", err("invalid value: integer `-1`, expected " + bauds)},
            {R"({"serial":{"baud":9.0}})", err("invalid type: floating point `9.0`, expected " + bauds)},
            {R"({"serial":{"baud":"9"}})", "error: unknown variant `9`, expected one of `BAUD_DEFAULT`, `BAUD_110`, "
                                           "`BAUD_300`, `BAUD_600`, `BAUD_1200`, `BAUD_2400`, `BAUD_4800`, `BAUD_9600`, "
                                           "`BAUD_19200`, `BAUD_38400`, `BAUD_57600`, `BAUD_115200`, `BAUD_230400`, "
                                           "`BAUD_460800`, `BAUD_576000`, `BAUD_921600`"},
            {R"({"serial":{"baud":null}})", err("invalid type: null, expected " + bauds)},
            {R"({"serial":{"mode":"MODBUS"}})", R"({"serial":{"mode":"MODBUS"}})"},
            {R"({"serial":{"mode":12}})",
             err(R"(invalid value: integer `12`, expected expected one of: ["DEFAULT", "SIMPLE", "PROTO", "TEXTMSG", )"
                 R"("NMEA", "CALTOPO", "WS85", "VE_DIRECT", "MS_CONFIG", "LOG", "LOGTEXT", "MODBUS"])")},
            {R"({"cannedMessage":{"inputbrokerEventCw":17,"inputbroker_event_press":"CANCEL"}})",
             R"({"cannedMessage":{"inputbrokerEventCw":"UP","inputbrokerEventPress":"CANCEL"}})"},
            {R"({"cannedMessage":{"inputbrokerEventCw":5}})",
             err("invalid value: integer `5`, expected " +
                 one_of({"NONE", "UP", "DOWN", "LEFT", "RIGHT", "SELECT", "BACK", "CANCEL"}))},
            {R"({"audio":{"bitrate":10}})", R"({"audio":{"bitrate":"CODEC2_450"}})"},
            {R"({"audio":{"bitrate":11}})",
             err(R"(invalid value: integer `11`, expected expected one of: ["CODEC2_DEFAULT", "CODEC2_3200", "CODEC2_2400", )"
                 R"("CODEC2_1600", "CODEC2_1400", "CODEC2_1300", "CODEC2_1200", "CODEC2_700", "CODEC2_700B", "CODEC2_700C", )"
                 R"("CODEC2_450"])")},
        },
        read_module, write_module);
}

// Continues with the remaining sections, and adds lists of messages and fields that distinguish
// absent from zero.
TEST(ModuleConfigFromJson, RemoteHardwareToMeshBeacon) {
    // The spelling Unspecifed_Color is what the reader accepts, and a row below expects
    // Unspecified_Color to be refused, so do not alter it here. Being number 0, it reads
    // successfully and then disappears on writing.
    const std::string teams = variants({"Unspecifed_Color", "White", "Yellow", "Orange", "Magenta", "Red", "Maroon",
                                        "Purple", "Dark_Blue", "Blue", "Cyan", "Teal", "Green", "Dark_Green", "Brown"});
    // Three names cover 0 to 2, so a pin type of 3 is the first number refused. The row with "2"
    // in quotes gets the other wording, because a string is looked up as a name.
    const std::string pin_types = one_of({"UNKNOWN", "DIGITAL_READ", "DIGITAL_WRITE"});
    // What null means depends on the field. For an optional one it means absent and does not count
    // as a first use, so broadcastOfferPreset at null may be followed by broadcast_offer_preset
    // with a value. A plain integer, a list or a list element refuses null, each with its own
    // message. An empty list is accepted but not written. Repeating a plain field under its other
    // spelling is an error even when both values agree, as with the two 300s.
    expect_reads(
        {
            {R"({"remoteHardware":[]})",
             err("invalid type: sequence, expected struct meshtastic.ModuleConfig.RemoteHardwareConfig")},
            {R"({"neighborInfo":{"enabled":true,"Enabled":false,"foo":[]}})", R"({"neighborInfo":{"enabled":true}})"},
            {R"({"neighborInfo":{"updateInterval":"300"}})", R"({"neighborInfo":{"updateInterval":300}})"},
            {R"({"neighborInfo":{"updateInterval":300,"update_interval":300}})", err("duplicate field `updateInterval`")},
            {R"({"neighborInfo":{"enabled":1}})", err("invalid type: integer `1`, expected a boolean")},
            {R"({"neighbor_info":{"transmit_over_lora":true}})", R"({"neighborInfo":{"transmitOverLora":true}})"},
            {R"({"ambientLighting":{"led_state":true,"red":4294967295}})",
             R"({"ambientLighting":{"ledState":true,"red":4294967295}})"},
            {R"({"paxcounter":{"wifiThreshold":"-80","ble_threshold":-90}})",
             R"({"paxcounter":{"bleThreshold":-90,"wifiThreshold":-80}})"},
            {R"({"paxcounter":{"wifiThreshold":null}})", std::string(kUntagged)},
            {R"({"statusmessage":{"node_status":"ok"}})", R"({"statusmessage":{"nodeStatus":"ok"}})"},
            {R"({"trafficManagement":{"rate_limit_window_secs":5,"dropUnknown":true}})",
             R"({"trafficManagement":{"rateLimitWindowSecs":5}})"},
            {R"({"remoteHardware":{"availablePins":null}})", err("invalid type: null, expected a sequence")},
            {R"({"remoteHardware":{"availablePins":[]}})", R"({"remoteHardware":{}})"},
            {R"({"remoteHardware":{"availablePins":[null]}})",
             err("invalid type: null, expected struct meshtastic.RemoteHardwarePin")},
            {R"({"remote_hardware":{"available_pins":[{"gpio_pin":12,"name":"relay","type":"DIGITAL_WRITE"},{}]}})",
             R"({"remoteHardware":{"availablePins":[{"gpioPin":12,"name":"relay","type":"DIGITAL_WRITE"},{}]}})"},
            {R"({"remoteHardware":{"availablePins":[{"type":3}]}})", err("invalid value: integer `3`, expected " + pin_types)},
            {R"({"remoteHardware":{"availablePins":[{"type":"2"}]}})",
             err("unknown variant `2`, expected one of `UNKNOWN`, `DIGITAL_READ`, `DIGITAL_WRITE`")},
            {R"({"tak":{"team":"Unspecifed_Color"}})", R"({"tak":{}})"},
            {R"({"tak":{"team":"Unspecified_Color"}})", err("unknown variant `Unspecified_Color`, expected " + teams)},
            {R"({"tak":{"role":8}})", R"({"tak":{"role":"K9"}})"},
            {R"({"tak":{"role":-1}})",
             err(R"(invalid value: integer `-1`, expected expected one of: ["Unspecifed", "TeamMember", "TeamLead", )"
                 R"("HQ", "Sniper", "Medic", "ForwardObserver", "RTO", "K9"])")},
            {R"({"detectionSensor":{"detectionTriggerType":"RISING_EDGE","monitor_pin":3}})",
             R"({"detectionSensor":{"detectionTriggerType":"RISING_EDGE","monitorPin":3}})"},
            {R"({"detectionSensor":{"usePullup":5,"enabled":"yes"}})",
             err(R"(invalid type: string "yes", expected a boolean)")},
            {R"({"meshBeacon":{"broadcastOfferFrequencySlot":null,"broadcast_offer_frequency_slot":3}})",
             R"({"meshBeacon":{"broadcastOfferFrequencySlot":3}})"},
            {R"({"meshBeacon":{"broadcastOfferFrequencySlot":0}})", R"({"meshBeacon":{"broadcastOfferFrequencySlot":0}})"},
            {R"({"meshBeacon":{"broadcastOfferPreset":null,"broadcast_offer_preset":"LONG_FAST"}})",
             R"({"meshBeacon":{"broadcastOfferPreset":"LONG_FAST"}})"},
            {R"({"meshBeacon":{"broadcastTargets":[{"region":"US","preset":null}]}})",
             R"({"meshBeacon":{"broadcastTargets":[{"region":"US"}]}})"},
            {R"({"meshBeacon":{"broadcast_targets":[{"channel_index":0,"frequency_slot":"2"}]}})",
             R"({"meshBeacon":{"broadcastTargets":[{"channelIndex":0,"frequencySlot":2}]}})"},
            {R"({"meshBeacon":{"broadcastTargets":[[]]}})",
             err("invalid type: sequence, expected struct meshtastic.ModuleConfig.MeshBeaconConfig.BroadcastTarget")},
            {R"({"meshBeacon":{"broadcastOfferChannel":null}})", R"({"meshBeacon":{}})"},
            {R"({"meshBeacon":{"broadcast_offer_channel":{"name":"x","use_aead":true},"flags":"4"}})",
             R"({"meshBeacon":{"broadcastOfferChannel":{"name":"x","useAead":true},"flags":4}})"},
        },
        read_module, write_module);

    // The region is not optional: null goes to the region reader and fails there.
    auto region = module_config_from_json(json::Value::parse(R"({"meshBeacon":{"broadcastOfferRegion":null}})"));
    // Has to stop the test here, because the next check reads the error, which does not exist if
    // the read succeeded.
    ASSERT_FALSE(region);
    // Only the start is compared, which avoids repeating the whole region list. The doubled
    // "expected" belongs to the message: one comes from the sentence and one from the list
    // wording.
    EXPECT_TRUE(region.error().message().starts_with(R"(invalid type: null, expected expected one of: ["UNSET", "US", )"))
        << region.error().message();

    // Section readers on their own: null is no section; a pin must be an object.
    EXPECT_FALSE(mqtt_config_from_json(json::Value())->has_value());
    // There are two layers to the result: the arrow passes through a successful read, and
    // has_value() then asks whether a section came out of it. Null is therefore a success without
    // a value, not an error.
    EXPECT_FALSE(mesh_beacon_config_from_json(json::Value())->has_value());
    // A default-constructed value is null. Here it ends in an error, the same one that a null
    // inside availablePins gives through the full reader.
    EXPECT_EQ(remote_hardware_pin_from_json(json::Value()).error().message(),
              "invalid type: null, expected struct meshtastic.RemoteHardwarePin");
}

}  // namespace
}  // namespace zorvi::meshtastic
