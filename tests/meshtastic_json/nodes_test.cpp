// Nodes, the radio's own description, telemetry and waypoints in JSON; the Position, status,
// sensor configuration and enum readers.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "meshtastic/json.hpp"

namespace zorvi::meshtastic {
namespace {

// Folds success and failure into one string, so a table row can expect either JSON or an "error: "
// message with the same comparison. The text made here from a json::Value has its members in byte
// order of their names, which is why the expected strings start with capitals and do not follow
// the schema's order.
template <class R>
std::string value_text(const R& r) {
    if (!r) return "error: " + r.error().message();
    return json::to_text(*r);
}

// Counterpart of value_text for writers that already return text. It passes the text through
// untouched, so member order and line breaks stay as the writer made them and are part of what is
// compared.
template <class R>
std::string text_or_error(const R& r) {
    if (!r) return "error: " + r.error().message();
    return *r;
}

TEST(NodeJson, NodeInfoUserPosition) {
    // One row builds a record from defaults and names the JSON it must give. The builder is a
    // function, so a row can fill nested parts such as user or position.
    struct Case {
        const char* what;
        std::function<void(NodeInfo&)> build;
        const char* expected;
    };
    // The rows turn on presence. A plain member at its default is left out, so num 0 gives {},
    // while a member with presence is written once set, so hops_away 0 gives "hopsAway":0. An enum
    // number with a name is written as the name (255 becomes "PRIVATE_HW"), one without a name as
    // the number (153, 300, -2).
    const Case cases[] = {
        {"num 0 only", [](NodeInfo&) {}, "{}"},
        {"num only", [](NodeInfo& n) { n.num = 169552957; }, R"({"num":169552957})"},
        {"hw_model 153", [](NodeInfo& n) { n.user.emplace().hw_model = 153; }, R"({"user":{"hwModel":153}})"},
        {"hw_model 255", [](NodeInfo& n) { n.user.emplace().hw_model = 255; }, R"({"user":{"hwModel":"PRIVATE_HW"}})"},
        {"hw_model 300", [](NodeInfo& n) { n.user.emplace().hw_model = 300; }, R"({"user":{"hwModel":300}})"},
        {"role -2", [](NodeInfo& n) { n.user.emplace().role = -2; }, R"({"user":{"role":-2}})"},
        {"role 0", [](NodeInfo& n) { n.user.emplace().role = 0; }, R"({"user":{}})"},
        {"role 12", [](NodeInfo& n) { n.user.emplace().role = 12; }, R"({"user":{"role":"CLIENT_BASE"}})"},
        {"unmessagable false", [](NodeInfo& n) { n.user.emplace().is_unmessagable = false; },
         R"({"user":{"isUnmessagable":false}})"},
        {"user texts and keys",
         [](NodeInfo& n) {
             // The user is optional, so emplace has to create it before any member can be set.
             // Creating it is already visible in the output: a user with nothing else set is
             // written as {}.
             auto& u = n.user.emplace();
             u.id = "!0a1b2c3d";
             u.long_name = "Base \"1\"";
             // Bytes are written as padded base64. Three bytes fill one group exactly, so 1, 2, 3
             // become "AQID" with no padding, while 32 bytes leave two over and end in a single
             // "=".
             u.macaddr = {1, 2, 3};
             u.public_key = Bytes(32, 0);
         },
         R"({"user":{"id":"!0a1b2c3d","longName":"Base \"1\"","macaddr":"AQID","publicKey":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="}})"},
        {"empty position", [](NodeInfo& n) { n.position.emplace(); }, R"({"position":{}})"},
        {"position zeros present",
         [](NodeInfo& n) {
             // Three zeros are set but two are written: latitude_i and longitude_i have presence,
             // so zero is a real coordinate, while time is a plain member whose zero counts as
             // unset.
             auto& p = n.position.emplace();
             p.latitude_i = 0;
             p.longitude_i = 0;
             p.time = 0;
         },
         R"({"position":{"latitudeI":0,"longitudeI":0}})"},
        {"dops by name",
         [](NodeInfo& n) {
             // These are set in the order P, H, V and then altitude, but expected as HDOP, PDOP,
             // VDOP, altitude, because capitals sort before small letters in the value form.
             auto& p = n.position.emplace();
             p.PDOP = 150;
             p.HDOP = 1;
             p.VDOP = 2;
             p.altitude = 5;
         },
         R"({"position":{"HDOP":1,"PDOP":150,"VDOP":2,"altitude":5}})"},
        {"location source 4", [](NodeInfo& n) { n.position.emplace().location_source = 4; },
         R"({"position":{"locationSource":4}})"},
        {"altitude source 4", [](NodeInfo& n) { n.position.emplace().altitude_source = 4; },
         R"({"position":{"altitudeSource":"ALT_BAROMETRIC"}})"},
        {"hops away 0", [](NodeInfo& n) { n.hops_away = 0; }, R"({"hopsAway":0})"},
        {"battery 0", [](NodeInfo& n) { n.device_metrics.emplace().battery_level = 0; },
         R"({"deviceMetrics":{"batteryLevel":0}})"},
        {"snr NaN", [](NodeInfo& n) { n.snr = std::numeric_limits<float>::quiet_NaN(); }, R"({"snr":null})"},
        {"snr -0.0", [](NodeInfo& n) { n.snr = -0.0f; }, "{}"},
    };
    for (const auto& c : cases) {
        // A fresh record for each row keeps one builder's settings from leaking into the next
        // row's expected text.
        NodeInfo n;
        c.build(n);
        EXPECT_EQ(value_text(node_info_to_json(n)), c.expected) << c.what;
    }
}

TEST(NodeJson, MyNodeInfoAndDeviceMetadata) {
    // One record goes through both writers to show that their member order differs: the text form
    // starts with myNodeNum, the value form sorts deviceId first. A reader must not depend on
    // either order.
    MyNodeInfo my;
    my.firmware_edition = 16;
    my.device_id = {1, 2};
    my.my_node_num = 7;
    EXPECT_EQ(text_or_error(my_node_info_to_json_text(my)), R"({"myNodeNum":7,"deviceId":"AQI=","firmwareEdition":"OPEN_SAUCE"})");
    // Edition 16 was written by name above. 2 has no name here, so the same member turns into a
    // bare number instead of failing the whole record.
    my.firmware_edition = 2;
    EXPECT_EQ(value_text(my_node_info_to_json(my)), R"({"deviceId":"AQI=","firmwareEdition":2,"myNodeNum":7})");
    // An empty optional is a missing record and prints null, which differs from a record that
    // exists with everything at its default.
    EXPECT_EQ(text_or_error(my_node_info_to_json_text(std::optional<MyNodeInfo>{})), "null");

    EXPECT_EQ(text_or_error(device_metadata_to_pretty_json(std::nullopt)), "null");
    // A record with nothing to write stays on one line as {}, even in the pretty form. Line breaks
    // and the two-space indent appear once there is a member.
    EXPECT_EQ(text_or_error(device_metadata_to_pretty_json(DeviceMetadata{})), "{}");
    DeviceMetadata md;
    md.hasWifi = true;
    EXPECT_EQ(text_or_error(device_metadata_to_pretty_json(md)), "{\n  \"hasWifi\": true\n}");
    md.firmware_version = "2.7.1";
    md.hasPKC = true;
    md.hasRemoteHardware = true;
    md.canShutdown = true;
    md.hw_model = 255;
    // The members were set in a different order from the one expected in the pretty text, where
    // firmwareVersion leads and display comes last. The order belongs to the writer, not to the
    // assignments.
    auto& d = md.display.emplace();
    d.format = 2;
    d.panel_class = 4;
    EXPECT_EQ(value_text(device_metadata_to_json(md)),
              R"({"canShutdown":true,"display":{"format":"RGB565","panelClass":"EINK"},"firmwareVersion":"2.7.1",)"
              R"("hasPKC":true,"hasRemoteHardware":true,"hasWifi":true,"hwModel":"PRIVATE_HW"})");
    EXPECT_EQ(text_or_error(device_metadata_to_pretty_json(md)),
              "{\n  \"firmwareVersion\": \"2.7.1\",\n  \"canShutdown\": true,\n  \"hasWifi\": true,\n"
              "  \"hwModel\": \"PRIVATE_HW\",\n  \"hasRemoteHardware\": true,\n  \"hasPKC\": true,\n"
              "  \"display\": {\n    \"format\": \"RGB565\",\n    \"panelClass\": \"EINK\"\n  }\n}");
    // Changes one member of the display that is already there. The rest of the text must stay the
    // same, and only panelClass goes from a name to the number 6.
    md.display->panel_class = 6;
    EXPECT_EQ(text_or_error(device_metadata_to_pretty_json(md)),
              "{\n  \"firmwareVersion\": \"2.7.1\",\n  \"canShutdown\": true,\n  \"hasWifi\": true,\n"
              "  \"hwModel\": \"PRIVATE_HW\",\n  \"hasRemoteHardware\": true,\n  \"hasPKC\": true,\n"
              "  \"display\": {\n    \"format\": \"RGB565\",\n    \"panelClass\": 6\n  }\n}");
    EXPECT_EQ(invalid_user_hw_model_error(153).message(), "Invalid variant 153");
}

TEST(TelemetryJson, ValueAndCompactText) {
    Telemetry t;
    t.time = 1700000000;
    // Selecting the alternative returns a reference into t, so the lines below fill the telemetry
    // itself and not a copy.
    auto& dm = t.variant.set_device_metrics();
    dm.battery_level = 101;
    // 4.2 has no exact float. The text form prints the shortest decimal that reads back as the
    // same float, 4.2. The value form holds the float widened to double, so its digits show the
    // rounding: 4.199999809265137.
    dm.voltage = 4.2f;
    EXPECT_EQ(text_or_error(telemetry_to_json_text(t)),
              R"({"time":1700000000,"deviceMetrics":{"batteryLevel":101,"voltage":4.2}})");
    EXPECT_EQ(value_text(telemetry_to_json(t)),
              R"({"deviceMetrics":{"batteryLevel":101,"voltage":4.199999809265137},"time":1700000000})");

    EXPECT_EQ(text_or_error(telemetry_to_json_text(Telemetry{})), "{}");
    Telemetry ls;
    // Choosing an alternative is itself information: the empty localStats is written as {},
    // whereas a telemetry with no alternative chosen, as just above, gives no member at all.
    ls.variant.set_local_stats();
    EXPECT_EQ(text_or_error(telemetry_to_json_text(ls)), R"({"localStats":{}})");
    // NaN is not equal to zero, so the member is not dropped as a default. JSON has no NaN, and
    // null takes its place.
    ls.variant.local_stats()->channel_utilization = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(text_or_error(telemetry_to_json_text(ls)), R"({"localStats":{"channelUtilization":null}})");

    Telemetry host;
    auto& h = host.variant.set_host_metrics();
    // The largest 64-bit value, 2^64 - 1, is written as a quoted string, since a JSON reader that
    // keeps numbers as doubles could not hold it exactly. The quotes depend on the member's type
    // and not its size, so diskfree2_bytes has them at 0 too.
    h.freemem_bytes = 18446744073709551615ull;
    h.diskfree2_bytes = 0;
    h.user_string = "";
    EXPECT_EQ(value_text(telemetry_to_json(host)),
              R"({"hostMetrics":{"diskfree2Bytes":"0","freememBytes":"18446744073709551615","userString":""}})");

    Telemetry env;
    auto& e = env.variant.set_environment_metrics();
    e.soil_temperature = 1.5f;
    // A NaN inside a list becomes null in its own place and is not skipped, so the second reading
    // keeps its index: [21.5,null].
    e.one_wire_temperature = {21.5f, std::numeric_limits<float>::quiet_NaN()};
    e.adc_voltage_ch0 = 1e-7f;
    EXPECT_EQ(text_or_error(telemetry_to_json_text(env)),
              R"({"environmentMetrics":{"soilTemperature":1.5,"oneWireTemperature":[21.5,null],"adcVoltageCh0":1e-7}})");
    // e still refers into env, so clearing the list here changes the record written next. An empty
    // list is left out entirely, not written as [].
    e.one_wire_temperature.clear();
    EXPECT_EQ(text_or_error(telemetry_to_json_text(env)),
              R"({"environmentMetrics":{"soilTemperature":1.5,"adcVoltageCh0":1e-7}})");
}

TEST(WaypointJson, WritesReadsAndEncodes) {
    Waypoint w;
    w.id = 7;
    w.latitude_i = 0;
    w.name = "Camp";
    EXPECT_EQ(value_text(waypoint_to_json(w)), R"({"id":7,"latitudeI":0,"name":"Camp"})");
    Waypoint box;
    box.bounding_box.emplace();
    EXPECT_EQ(value_text(waypoint_to_json(box)), R"({"boundingBox":{}})");
    // 0x52 is the protobuf tag for field 10 with a length-delimited value (10 * 8 + 2), and 0x00
    // is its length. An empty box therefore survives encoding as present, just as the JSON keeps
    // it as {}.
    EXPECT_EQ(waypoint_encode(box), (Bytes{0x52, 0x00}));

    struct Case {
        const char* input;
        const char* expected;
    };
    const Case cases[] = {
        {R"({"id":"7","latitude_i":515000000})", R"({"id":7,"latitudeI":515000000})"},
        {R"({"id":"7","latitude_i":515000000,"locked_to":null})",
         "error: data did not match any variant of untagged enum Content"},
        {R"({"id":7,"boundingBox":null})", R"({"id":7})"},
        {R"({"bounding_box":{"latitude_north_i":-5,"longitudeWestI":"3"}})",
         R"({"boundingBox":{"latitudeNorthI":-5,"longitudeWestI":3}})"},
        {R"({"boundingBox":[]})", "error: invalid type: sequence, expected struct meshtastic.BoundingBox"},
        {R"({"notifyOnEnter":1})", "error: invalid type: integer `1`, expected a boolean"},
        {R"({"name":5})", "error: invalid type: integer `5`, expected a string"},
        {R"({"icon":128512,"description":"\u00e9"})", "{\"description\":\"\xc3\xa9\",\"icon\":128512}"},
        {"[1]", "error: invalid type: sequence, expected struct meshtastic.Waypoint"},
    };
    for (const auto& c : cases) {
        // The input is read into a record and the record is written again, so the expected text
        // shows what was stored rather than how it was spelled.
        auto r = waypoint_from_json(json::Value::parse(c.input));
        EXPECT_EQ(r ? value_text(waypoint_to_json(*r)) : "error: " + r.error().message(), c.expected) << c.input;
    }
}

TEST(PositionJson, Reader) {
    // Tail shared by the messages for a bad locationSource. It begins with its own "expected", so
    // after the "expected " of the message the word stands twice in the full text. A name that is
    // not known gets a different message, with the names in backquotes.
    const std::string loc = R"(expected one of: ["LOC_UNSET", "LOC_MANUAL", "LOC_INTERNAL", "LOC_EXTERNAL"])";
    struct Case {
        std::string input;
        std::string expected;
    };
    // Both spellings of a name are one field, so giving values to both is a duplicate. A null that
    // comes first does not count as a value: null then 2 reads as 2, but 2 then null is refused.
    // Unknown names are skipped, which is why "pdop" does not clash with "PDOP". The quoted time
    // "+123" is accepted, while -1, 1.5 and null are not.
    const Case cases[] = {
        {"{}", "{}"},
        {R"({"latitudeI":525,"longitude_i":"134"})", R"({"latitudeI":525,"longitudeI":134})"},
        {R"({"latitudeI":null})", "{}"},
        {R"({"time":null})", "error: data did not match any variant of untagged enum Content"},
        {R"({"time":"123"})", R"({"time":123})"},
        {R"({"time":"+123"})", R"({"time":123})"},
        {R"({"time":-1})", "error: data did not match any variant of untagged enum Content"},
        {R"({"time":1.5})", "error: data did not match any variant of untagged enum Content"},
        {R"({"latitudeI":1,"latitude_i":2})", "error: duplicate field `latitudeI`"},
        {R"({"latitude_i":5,"latitudeI":6})", "error: duplicate field `latitudeI`"},
        {R"({"latitudeI":null,"latitude_i":2})", R"({"latitudeI":2})"},
        {R"({"latitudeI":2,"latitude_i":null})", "error: duplicate field `latitudeI`"},
        {R"({"locationSource":"LOC_MANUAL"})", R"({"locationSource":"LOC_MANUAL"})"},
        {R"({"location_source":1})", R"({"locationSource":"LOC_MANUAL"})"},
        {R"({"locationSource":7})", R"({"locationSource":7})"},
        {R"({"locationSource":2147483648})", "error: invalid value: integer `2147483648`, expected " + loc},
        {R"({"locationSource":"loc_internal"})",
         "error: unknown variant `loc_internal`, expected one of `LOC_UNSET`, `LOC_MANUAL`, `LOC_INTERNAL`, `LOC_EXTERNAL`"},
        {R"({"locationSource":null})", "error: invalid type: null, expected " + loc},
        {R"({"altitudeSource":5})", R"({"altitudeSource":5})"},
        {R"({"altitudeSource":5.0})",
         R"(error: invalid type: floating point `5.0`, expected expected one of: ["ALT_UNSET", "ALT_MANUAL", "ALT_INTERNAL", "ALT_EXTERNAL", "ALT_BAROMETRIC"])"},
        {R"({"pdop":3,"PDOP":4})", R"({"PDOP":4})"},
        {R"({"sats_in_view":1.0})", "error: data did not match any variant of untagged enum Content"},
        {R"({"foo":[1,2]})", "{}"},
        {"[]", "error: invalid type: sequence, expected struct meshtastic.Position"},
        {R"("here")", "error: invalid type: string \"here\", expected struct meshtastic.Position"},
    };
    for (const auto& c : cases) {
        auto r = position_from_json(json::Value::parse(c.input));
        EXPECT_EQ(r ? value_text(position_to_json(*r)) : "error: " + r.error().message(), c.expected) << c.input;
    }
}

TEST(PositionJson, NetworkStatusAndSensorConfig) {
    // Null is a valid answer here: the read succeeds and holds an empty optional. That makes two
    // layers, whether the read worked and whether there was a status, and they are checked
    // separately.
    auto none = network_connection_status_from_json(nullptr);
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());
    auto a = network_connection_status_from_json(json::Value::parse(R"({"ipAddress":258})"));
    auto b = network_connection_status_from_json(json::Value::parse(R"({"ip_address":"258"})"));
    // Both layers of both results must hold before the lines below dereference them twice, and
    // ASSERT leaves the test if any of them does not.
    ASSERT_TRUE(a && b && *a && *b);
    EXPECT_EQ((*a)->ip_address, 258u);
    // Comparing whole records shows that neither the snake_case name nor the quoted number leaves
    // a trace in what is stored.
    EXPECT_EQ(**a, **b);
    // Quoted text is read as a number for integers but not as a boolean, so "true" in quotes is
    // refused.
    auto bad = network_connection_status_from_json(json::Value::parse(R"({"isConnected":"true"})"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "invalid type: string \"true\", expected a boolean");
    EXPECT_EQ(network_connection_status_from_json(json::Value::array()).error().message(),
              "invalid type: sequence, expected struct meshtastic.NetworkConnectionStatus");

    struct Case {
        const char* input;
        const char* expected;
    };
    // Each sensor's section is optional, and an empty one is kept as {} while null means absent.
    // Conversion follows the member's type: "400" becomes an integer, "21.5" and 21 become floats
    // (21 is written as 21.0), and 12.5 for an integer is refused. The misspelt section in the
    // last row is skipped like any unknown name, and so is tuning, leaving as3935Config present
    // but empty.
    const Case cases[] = {
        {"{}", "{}"},
        {R"({"scd4xConfig":{}})", R"({"scd4xConfig":{}})"},
        {R"({"scd4xConfig":null})", "{}"},
        {R"({"scd4xConfig":{"setAsc":true,"set_target_co2_conc":"400"}})",
         R"({"scd4xConfig":{"setAsc":true,"setTargetCo2Conc":400}})"},
        {R"({"scd4xConfig":{},"scd4x_config":{}})", "error: duplicate field `scd4xConfig`"},
        {R"({"scd4xConfig":null,"scd4x_config":{"factoryReset":false}})", R"({"scd4xConfig":{"factoryReset":false}})"},
        {R"({"sen5xConfig":{"setTemperature":"21.5"}})", R"({"sen5xConfig":{"setTemperature":21.5}})"},
        {R"({"sen5xConfig":{"setTemperature":21}})", R"({"sen5xConfig":{"setTemperature":21.0}})"},
        {R"({"scd30Config":{"setAltitude":12.5}})", "error: data did not match any variant of untagged enum Content"},
        {R"({"scd30Config":{"setAsc":1}})", "error: invalid type: integer `1`, expected a boolean"},
        {R"({"scd30Config":{"setAsc":null,"set_asc":true}})", R"({"scd30Config":{"setAsc":true}})"},
        {R"({"sen5xConfig":[]})", "error: invalid type: sequence, expected struct meshtastic.SEN5X_config"},
        {R"({"sen5xConfg":{"x":1},"as3935Config":{"tuning":2}})", R"({"as3935Config":{}})"},
    };
    for (const auto& c : cases) {
        auto r = sensor_config_from_json(json::Value::parse(c.input));
        EXPECT_EQ(r ? value_text(sensor_config_to_json(*r)) : "error: " + r.error().message(), c.expected) << c.input;
    }
}

TEST(EnumJson, SharedReaders) {
    using V = json::Value;
    // The reader has already run when a row is built, so got holds its finished result. The type
    // held by expected says which outcome is wanted: a number for success, or the start of an
    // error message.
    struct Case {
        const char* what;
        Result<std::int32_t> got;
        std::variant<std::int32_t, std::string> expected;
    };
    const std::string presets =
        R"(expected one of: ["LONG_FAST", "LONG_SLOW", "VERY_LONG_SLOW", "MEDIUM_SLOW", "MEDIUM_FAST", "SHORT_SLOW", "SHORT_FAST", "LONG_MODERATE", "SHORT_TURBO", "LONG_TURBO", "LITE_FAST", "LITE_SLOW", "NARROW_FAST", "NARROW_SLOW", "TINY_FAST", "TINY_SLOW", "MEDIUM_TURBO"])";
    const std::string chars = R"(expected one of: ["NONE", "UP", "DOWN", "LEFT", "RIGHT", "SELECT", "BACK", "CANCEL"])";
    // These readers accept only numbers that have a name, unlike the location source above, which
    // keeps 7. The 17 presets are numbered 0 to 16, so 17 is the first one refused. The hardware
    // rows show that the test is for a named number and not for a range: 255 is taken while 254
    // and 256 on either side of it fail. A quoted "10" is looked up as a name and fails although
    // the number 10 is accepted.
    const Case cases[] = {
        {"preset name", modem_preset_from_json(V("LONG_FAST")), 0},
        {"preset 0", modem_preset_from_json(V(0)), 0},
        {"preset 16", modem_preset_from_json(V(16)), 16},
        {"preset 17", modem_preset_from_json(V(17)), "invalid value: integer `17`, expected " + presets},
        {"preset -1", modem_preset_from_json(V(-1)), "invalid value: integer `-1`, expected " + presets},
        {"preset 1.0", modem_preset_from_json(V(1.0)), "invalid type: floating point `1.0`, expected " + presets},
        {"preset true", modem_preset_from_json(V(true)), "invalid type: boolean `true`, expected " + presets},
        {"preset array", modem_preset_from_json(V::array()), "invalid type: sequence, expected " + presets},
        {"preset object", modem_preset_from_json(V::object()), "invalid type: map, expected " + presets},
        {"preset null", modem_preset_from_json(V()), "invalid type: null, expected " + presets},
        {"region 37", region_code_from_json(V(37)), 37},
        {"region name", region_code_from_json(V("ITU2_125CM")), 37},
        {"region 38", region_code_from_json(V(38)), std::string("invalid value: integer `38`")},
        {"char 10", input_event_char_from_json(V(10)), 10},
        {"char 11", input_event_char_from_json(V(11)), "invalid value: integer `11`, expected " + chars},
        {"char \"10\"", input_event_char_from_json(V("10")),
         "unknown variant `10`, expected one of `NONE`, `UP`, `DOWN`, `LEFT`, `RIGHT`, `SELECT`, `BACK`, `CANCEL`"},
        {"hw 255", hardware_model_from_json(V(255)), 255},
        {"hw PRIVATE_HW", hardware_model_from_json(V("PRIVATE_HW")), 255},
        {"hw 153", hardware_model_from_json(V(153)), std::string("invalid value: integer `153`")},
        {"hw 254", hardware_model_from_json(V(254)), std::string("invalid value: integer `254`")},
        {"hw 256", hardware_model_from_json(V(256)), std::string("invalid value: integer `256`")},
    };
    for (const auto& c : cases) {
        if (std::holds_alternative<std::int32_t>(c.expected)) {
            // ASSERT and not EXPECT, because the next line dereferences the result. The error
            // message is streamed only when the check fails, which is when there is an error to
            // ask for.
            ASSERT_TRUE(c.got) << c.what << ": " << c.got.error().message();
            EXPECT_EQ(*c.got, std::get<std::int32_t>(c.expected)) << c.what;
        } else {
            ASSERT_FALSE(c.got) << c.what;
            // Comparing the start lets the region and hardware rows leave out their long lists of
            // names. The price is that a change in the rest of such a message goes unnoticed.
            EXPECT_TRUE(c.got.error().message().starts_with(std::get<std::string>(c.expected)))
                << c.what << ": " << c.got.error().message();
        }
    }
    auto none = backup_location_from_json(V());
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());
    // The first star opens the result and the second the optional inside it.
    EXPECT_EQ(**backup_location_from_json(V("SD")), 1);
    EXPECT_EQ(backup_location_from_json(V(2)).error().message(),
              R"(invalid value: integer `2`, expected expected one of: ["FLASH", "SD"])");
    // With two names to choose from, the message joins them with "or" instead of the "one of" list
    // that the longer enums get.
    EXPECT_EQ(backup_location_from_json(V("sd")).error().message(), "unknown variant `sd`, expected `FLASH` or `SD`");
}

}  // namespace
}  // namespace zorvi::meshtastic

namespace zorvi::meshtastic {
namespace {

// What the radio heard keeps an enum number newer than the schema: written as the number in
// both forms and read back to the same record.
template <class M, class ToJson, class ToText, class FromJson>
void expect_kept(const char* what, const M& record, ToJson to_json, ToText to_text, FromJson from_json,
                 const std::string& expected) {
    // Adds the record's label to every failure reported below, since all callers share these
    // lines. An ASSERT that fails here leaves this function but not the calling test, so the
    // records after it are still tried.
    SCOPED_TRACE(what);
    auto value = to_json(record);
    ASSERT_TRUE(value) << value.error().message();
    EXPECT_EQ(json::to_text(*value), expected);
    auto back = from_json(*value);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, record);
    // The text form comes from a second writer with its own order and float digits, so it is
    // tested on its own. No exact text is pinned for it: it has to parse and read back to an equal
    // record.
    auto text = to_text(record);
    ASSERT_TRUE(text) << text.error().message();
    auto from_text = from_json(json::Value::parse(*text));
    ASSERT_TRUE(from_text) << from_text.error().message();
    EXPECT_EQ(*from_text, record);
}

TEST(UnnamedEnumJson, HeardRecordsKeepTheNumber) {
    // Builds a heard node with the two enum numbers under test. Passing 0 for either leaves that
    // member out of the JSON, so a row can look at the other one alone.
    const auto node = [](std::int32_t hw, std::int32_t role) {
        NodeInfo n;
        // In decimal this is 169552957, the num in the expected strings below.
        n.num = 0x0a1b2c3d;
        auto& u = n.user.emplace();
        u.long_name = "Neighbour";
        u.hw_model = hw;
        u.role = role;
        return n;
    };
    // Wrapping the functions in lambdas gives the template one definite type to deduce, which a
    // bare function name cannot do when it has overloads.
    const auto node_json = [](NodeInfo n) { return node_info_to_json(n); };
    const auto node_text = [](NodeInfo n) { return node_info_to_json_text(n); };
    const auto node_back = [](json::Value v) { return node_info_from_json(std::move(v)); };
    expect_kept("hw_model 151", node(151, 0), node_json, node_text, node_back,
                R"({"num":169552957,"user":{"hwModel":151,"longName":"Neighbour"}})");
    expect_kept("hw_model 153", node(153, 0), node_json, node_text, node_back,
                R"({"num":169552957,"user":{"hwModel":153,"longName":"Neighbour"}})");
    expect_kept("hw_model 300", node(300, 0), node_json, node_text, node_back,
                R"({"num":169552957,"user":{"hwModel":300,"longName":"Neighbour"}})");
    // 43 has a name and 14 has none, so one user carries both forms side by side: "HELTEC_V3" and
    // a bare 14.
    expect_kept("role 14", node(43, 14), node_json, node_text, node_back,
                R"({"num":169552957,"user":{"hwModel":"HELTEC_V3","longName":"Neighbour","role":14}})");
    expect_kept("role -2", node(0, -2), node_json, node_text, node_back,
                R"({"num":169552957,"user":{"longName":"Neighbour","role":-2}})");

    Position pos;
    pos.latitude_i = 515000000;
    pos.location_source = 7;
    pos.altitude_source = 9;
    expect_kept("location source 7", pos, [](const Position& p) { return position_to_json(p); },
                [](const Position& p) { return position_to_json_text(p); },
                [](json::Value v) { return position_from_json(std::move(v)); },
                R"({"altitudeSource":9,"latitudeI":515000000,"locationSource":7})");

    // The schema's telemetry has no enum of its own: its packet carries them.
    MeshPacket tele;
    tele.from = 5;
    tele.priority = 15;
    tele.transport_mechanism = 12;
    auto& d = tele.payload_variant.set_decoded();
    d.portnum = 67;
    // The payload stays opaque bytes in JSON: it is written as base64, not unpacked, even though
    // portnum is written by name. Five bytes give eight characters with one "=" at the end.
    d.payload = {0x0d, 0x00, 0x00, 0x00, 0x00};
    expect_kept("telemetry packet", tele, [](const MeshPacket& p) { return mesh_packet_to_json(p); },
                [](const MeshPacket& p) { return mesh_packet_to_json_text(p); },
                [](json::Value v) { return mesh_packet_from_json(std::move(v)); },
                R"({"decoded":{"payload":"DQAAAAA=","portnum":"TELEMETRY_APP"},"from":5,"priority":15,"transportMechanism":12})");

    FromRadio from;
    // The node now sits one level deeper, which shows that the tolerance for unnamed numbers
    // carries through the enclosing message in both directions.
    from.payload_variant.set_node_info(node(151, 14));
    expect_kept("fromRadio", from, [](const FromRadio& f) { return from_radio_to_json(f); },
                [](const FromRadio& f) { return from_radio_to_json_text(f); },
                [](json::Value v) { return from_radio_from_json(std::move(v)); },
                R"({"nodeInfo":{"num":169552957,"user":{"hwModel":151,"longName":"Neighbour","role":14}}})");
}

TEST(UnnamedEnumJson, ReadersOfHeardRecordsTakeAnyThirtyTwoBitNumber) {
    const std::string roles =
        R"(expected one of: ["CLIENT", "CLIENT_MUTE", "ROUTER", "ROUTER_CLIENT", "REPEATER", "TRACKER", "SENSOR", "TAK", "CLIENT_HIDDEN", "LOST_AND_FOUND", "TAK_TRACKER", "ROUTER_LATE", "CLIENT_BASE"])";
    struct Case {
        const char* input;
        std::string expected;
    };
    // The first two rows are the lowest and highest 32-bit signed numbers, and the next two lie
    // one step outside. Numbers have to be bare integers: a quoted "14" is looked up as a name,
    // and 14.0 is refused as floating point even though its value is whole.
    const Case cases[] = {
        {R"({"role":-2147483648})", R"({"role":-2147483648})"},
        {R"({"role":2147483647})", R"({"role":2147483647})"},
        {R"({"role":2147483648})", "error: invalid value: integer `2147483648`, expected " + roles},
        {R"({"role":-2147483649})", "error: invalid value: integer `-2147483649`, expected " + roles},
        {R"({"role":"14"})", "error: unknown variant `14`, expected one of `CLIENT`, `CLIENT_MUTE`, `ROUTER`, "
                              "`ROUTER_CLIENT`, `REPEATER`, `TRACKER`, `SENSOR`, `TAK`, `CLIENT_HIDDEN`, "
                              "`LOST_AND_FOUND`, `TAK_TRACKER`, `ROUTER_LATE`, `CLIENT_BASE`"},
        {R"({"role":14.0})", "error: invalid type: floating point `14.0`, expected " + roles},
        {R"({"role":"ROUTER"})", R"({"role":"ROUTER"})"},
    };
    for (const auto& c : cases) {
        // The input is wrapped as the user of a node because the rule depends on where a user
        // stands: read inside a node it may hold an unnamed role, read by itself it may not.
        auto r = node_info_from_json(json::Value::parse(std::string(R"({"user":)") + c.input + "}"));
        EXPECT_EQ(r ? value_text(user_to_json(*r->user)) : "error: " + r.error().message(), c.expected) << c.input;
    }
}

TEST(UnnamedEnumJson, SettingsAndAdminKeepRefusingIt) {
    // Read on its own, a User is the owner setting.
    EXPECT_TRUE(user_from_json(json::Value::parse(R"({"role":14})")).error().message().starts_with("invalid value: integer `14`"));
    // The same User inside an admin message, and a settings section inside a FromRadio.
    const auto admin = admin_message_from_json(json::Value::parse(R"({"setOwner":{"hwModel":151}})"));
    ASSERT_FALSE(admin);
    EXPECT_TRUE(admin.error().message().starts_with("invalid value: integer `151`, expected expected one of: [\"UNSET\""))
        << admin.error().message();
    AdminMessage owner;
    // The writer is as strict as the reader here: the owner is one of the message's alternatives,
    // and its unnamed number makes the whole message fail with "Invalid variant 151" instead of
    // being written as a number.
    owner.payload_variant.set_set_owner().hw_model = 151;
    EXPECT_EQ(value_text(admin_message_to_json(owner)), "error: Invalid variant 151");
    // A FromRadio keeps the unnamed role of a node but refuses the same number under config, so
    // the rule follows the inner section and not the outermost message.
    const auto config = from_radio_from_json(json::Value::parse(R"({"config":{"device":{"role":14}}})"));
    ASSERT_FALSE(config);
    EXPECT_TRUE(config.error().message().starts_with("invalid value: integer `14`")) << config.error().message();
    EXPECT_EQ(value_text(config_to_json(Config{})), "{}");
    // An empty Config writes as {}, so the failure expected here comes from the role and not from
    // writing a Config as such.
    Config device;
    device.payload_variant.set_device().role = 14;
    EXPECT_EQ(value_text(config_to_json(device)), "error: Invalid variant 14");
}

}  // namespace
}  // namespace zorvi::meshtastic
