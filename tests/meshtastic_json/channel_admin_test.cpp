// Channels in JSON, and admin messages with their payloads read from JSON.
#include <functional>
#include <set>

#include "settings_support.hpp"
#include "meshtastic/admin.json_schema.hpp"

namespace zorvi::meshtastic {
namespace {

using settings_test::expect_reads;
using settings_test::kUntagged;
using settings_test::one_of;
using settings_test::reread;
using settings_test::value_text;

// Adds the prefix that value_text and reread put before a failure, so one string can stand for
// either outcome.
std::string err(std::string_view s) { return "error: " + std::string(s); }

TEST(ChannelJson, WritesChannelsAndSettings) {
    // Fields at their default are left out, here index 0 and the absent settings.
    EXPECT_EQ(value_text(channel_to_json(Channel{.role = 1})), R"({"role":"PRIMARY"})");
    // Settings that are present but empty are still written, as {}. The keys come out in
    // alphabetical order, not in the order of the fields.
    EXPECT_EQ(value_text(channel_to_json(Channel{.index = -2, .settings = ChannelSettings{}, .role = 2})),
              R"({"index":-2,"role":"SECONDARY","settings":{}})");
    EXPECT_EQ(value_text(channel_to_json(Channel{.index = 3})), R"({"index":3})");
    // A number without a name cannot be written: the whole conversion fails instead of falling
    // back to the number.
    EXPECT_EQ(value_text(channel_to_json(Channel{.role = 3})), "error: Invalid variant 3");
    EXPECT_EQ(value_text(channel_to_json(Channel{.role = -1})), "error: Invalid variant -1");
    EXPECT_EQ(invalid_channel_role_error(7).message(), "Invalid variant 7");

    // Each member differs from its default, so each has to appear. The quote in the name checks
    // escaping, and the id is the largest 32-bit value.
    const ChannelSettings full{.channel_num = 1, .psk = {1, 2}, .name = "a\"b", .id = 4294967295, .uplink_enabled = true,
                               .downlink_enabled = true, .module_settings = ModuleSettings{.position_precision = 13, .is_muted = true},
                               .use_aead = true};
    // The bytes 1 and 2 become \"AQI=\": their 16 bits split into 0, 16 and 8, which are A, Q and
    // I, and one = fills the group. The id stays a plain number, unlike the 64-bit nonce further
    // down, which is written as a string.
    EXPECT_EQ(value_text(channel_settings_to_json(full)),
              R"({"channelNum":1,"downlinkEnabled":true,"id":4294967295,"moduleSettings":{"isMuted":true,"positionPrecision":13},)"
              R"("name":"a\"b","psk":"AQI=","uplinkEnabled":true,"useAead":true})");
    // The text writer appends and keeps what the string already holds, as the prefix shows. It
    // writes in field order, with psk before name, so its text differs from the sorted one above
    // though the content is the same.
    std::string sink = "Channels: ";
    channel_settings_to_json_text(full, sink);
    EXPECT_EQ(sink, R"(Channels: {"channelNum":1,"psk":"AQI=","name":"a\"b","id":4294967295,"uplinkEnabled":true,)"
                    R"("downlinkEnabled":true,"moduleSettings":{"positionPrecision":13,"isMuted":true},"useAead":true})");

    std::string empty;
    channel_settings_to_json_text(ChannelSettings{}, empty);
    EXPECT_EQ(empty, "{}");
    EXPECT_EQ(value_text(channel_settings_to_json(ChannelSettings{})), "{}");
    // The presence of the nested message is kept by both writers: an empty ModuleSettings gives
    // {}, an absent one gives no key.
    std::string muted;
    channel_settings_to_json_text(ChannelSettings{.module_settings = ModuleSettings{}}, muted);
    EXPECT_EQ(muted, R"({"moduleSettings":{}})");
    EXPECT_EQ(value_text(channel_settings_to_json(ChannelSettings{.module_settings = ModuleSettings{}})),
              R"({"moduleSettings":{}})");

    json::Value obj = json::Value::object();
    // Adds the settings to an existing object under the key it is given.
    channel_settings_field_to_json(obj, "broadcastOfferChannel", ChannelSettings{.name = "LongFast"});
    EXPECT_EQ(json::to_text(obj), R"({"broadcastOfferChannel":{"name":"LongFast"}})");
}

TEST(ChannelJson, PskLengths) {
    // One row gives the key length in bytes, the length of its base64 text and the padding at its
    // end.
    struct Case {
        std::size_t bytes;
        std::size_t chars;
        const char* ending;
    };
    // Base64 takes four characters per started group of three bytes: 16 bytes make 6 groups and 24
    // characters, 32 make 11 and 44. One byte left over, as with 1 and 16, pads with two =, two
    // left over, as with 32, with one.
    const Case cases[] = {{1, 4, "=="}, {16, 24, "=="}, {32, 44, "="}, {0, 0, ""}};
    for (const auto& c : cases) {
        ChannelSettings s;
        s.psk.assign(c.bytes, 0xA5);
        auto v = channel_settings_to_json(s);
        ASSERT_TRUE(v);
        // An empty key is left out altogether, so there is no text to measure or read back.
        if (c.bytes == 0) {
            EXPECT_FALSE(v->contains("psk"));
            continue;
        }
        const auto psk = v->at("psk").get<std::string>();
        EXPECT_EQ(psk.size(), c.chars) << c.bytes;
        // Ending in one = would also be true of two, so the character just before the expected
        // padding must not be a =.
        EXPECT_TRUE(psk.ends_with(c.ending) && psk[psk.size() - std::string_view(c.ending).size() - 1] != '=') << psk;
        auto back = channel_settings_from_json(*v);
        // Two layers to check: the outer one says whether reading succeeded, the inner one whether
        // there were settings at all.
        ASSERT_TRUE(back && *back);
        EXPECT_EQ((*back)->psk, s.psk);
    }
}

TEST(ChannelFromJson, ChannelsAndSettings) {
    const auto read = [](json::Value v) { return channel_from_json(std::move(v)); };
    const auto write = [](const Channel& c) { return channel_to_json(c); };
    // The list of names that ends the error for a role of the wrong kind or out of range. An
    // unknown name gets a different wording, spelled out in its row.
    const std::string roles = one_of({"DISABLED", "PRIMARY", "SECONDARY"});
    // Each row pairs an input with what comes back: the JSON written again after reading, or the
    // error. Integers may come as text, so \"5\" reads as 5, and a role may come as its number. An
    // unknown key such as colour is dropped, and a key without its padding, \"AQ\", is read and
    // written back as \"AQ==\". Null counts as absent for a nested message, even under both
    // spellings at once, but is refused for name, role and index.
    expect_reads(
        {
            {R"({"role":2})", R"({"role":"SECONDARY"})"},
            {R"({"index":"5","role":"PRIMARY"})", R"({"index":5,"role":"PRIMARY"})"},
            {R"({"index":"-1"})", R"({"index":-1})"},
            {R"({"role":"primary"})", err("unknown variant `primary`, expected one of `DISABLED`, `PRIMARY`, `SECONDARY`")},
            {R"({"role":3})", err("invalid value: integer `3`, expected " + roles)},
            {R"({"role":-1})", err("invalid value: integer `-1`, expected " + roles)},
            {R"({"role":true})", err("invalid type: boolean `true`, expected " + roles)},
            {R"({"role":null})", err("invalid type: null, expected " + roles)},
            {R"({"settings":null})", "{}"},
            {R"({"settings":[]})", err("invalid type: sequence, expected struct meshtastic.ChannelSettings")},
            {R"({"settings":{"uplinkEnabled":true,"uplink_enabled":true}})", err("duplicate field `uplinkEnabled`")},
            {R"({"settings":{"channelNum":1,"channel_num":1}})", err("duplicate field `channelNum`")},
            {R"({"settings":{"name":null}})", err("invalid type: null, expected a string")},
            {R"({"settings":{"name":"x","colour":"red"}})", R"({"settings":{"name":"x"}})"},
            {R"({"settings":{"psk":"AQ","id":"7","use_aead":true,"downlink_enabled":true}})",
             R"({"settings":{"downlinkEnabled":true,"id":7,"psk":"AQ==","useAead":true}})"},
            {R"({"settings":{"module_settings":{"position_precision":"32","is_muted":true}}})",
             R"({"settings":{"moduleSettings":{"isMuted":true,"positionPrecision":32}}})"},
            {R"({"settings":{"moduleSettings":null,"module_settings":null}})", R"({"settings":{}})"},
            {R"({"settings":{"moduleSettings":{"isMuted":true,"is_muted":false}}})", err("duplicate field `isMuted`")},
            {R"({"settings":{"moduleSettings":[]}})", err("invalid type: sequence, expected struct meshtastic.ModuleSettings")},
            {R"({"settings":{"uplinkEnabled":"yes"}})", err(R"(invalid type: string "yes", expected a boolean)")},
            {R"({"index":1.5})", std::string(kUntagged)},
            {R"({"index":null})", std::string(kUntagged)},
            {"[]", err("invalid type: sequence, expected struct meshtastic.Channel")},
            {"7", err("invalid type: integer `7`, expected struct meshtastic.Channel")},
        },
        read, write);
    // Null at the top is no error: the read succeeds and holds no settings.
    EXPECT_FALSE(channel_settings_from_json(json::Value())->has_value());
}

// The reader and writer shared by the admin tests below. The value is taken by copy, so it can be
// moved into the reader.
const auto read_admin = [](json::Value v) { return admin_message_from_json(std::move(v)); };
const auto write_admin = [](const AdminMessage& m) { return admin_message_to_json(m); };

// Every member of AdminMessage: read under both spellings to the same message, written back
// under its JSON name; both spellings together clash; a value of the wrong kind is refused.
TEST(AdminMessageFromJson, EveryMember) {
    struct Row {
        // The name used for writing, and the one that errors about duplicates give.
        const char* json;
        // The schema's own spelling, accepted when reading but not used when writing.
        const char* schema;
        // JSON text that goes into the input as it stands, which is why string values carry their
        // own quotes.
        const char* value;
        // Differs from value where writing settles on one form: \"3\" comes back as 3, the number
        // 16 as a name, and an empty list not at all.
        const char* written;
        // A value that has to be refused: the wrong JSON kind, a number out of range or an unknown
        // name.
        const char* bad;
        // Kept without the \"error: \" prefix, which err adds when the row is used.
        std::string error;
    };
    // kUntagged carries the prefix already. Its seven characters are cut off here so that err does
    // not add them twice.
    const std::string untagged(kUntagged.substr(7));
    // Builds the message for a payload that should have been an object. `found` describes the
    // value met, and for strings, numbers and booleans it includes the value itself.
    const auto not_struct = [](const char* found, const char* type) {
        return std::string("invalid type: ") + found + ", expected struct meshtastic." + type;
    };
    // Booleans are not read from text, whereas integers are.
    const std::string bool_error = R"(invalid type: string "true", expected a boolean)";
    const std::string string_error = "invalid type: integer `5`, expected a string";
    // The names stand in the order of their numbers, starting at 0. Ten names make 9 the last
    // valid number, so the row for getConfigRequest uses 10 as its bad value.
    const std::string config_types =
        one_of({"DEVICE_CONFIG", "POSITION_CONFIG", "POWER_CONFIG", "NETWORK_CONFIG", "DISPLAY_CONFIG", "LORA_CONFIG",
                "BLUETOOTH_CONFIG", "SECURITY_CONFIG", "SESSIONKEY_CONFIG", "DEVICEUI_CONFIG"});
    // Seventeen names, 0 to 16: the row below reads 16 as MESHBEACON_CONFIG and refuses 17.
    const std::string module_types =
        one_of({"MQTT_CONFIG", "SERIAL_CONFIG", "EXTNOTIF_CONFIG", "STOREFORWARD_CONFIG", "RANGETEST_CONFIG",
                "TELEMETRY_CONFIG", "CANNEDMSG_CONFIG", "AUDIO_CONFIG", "REMOTEHARDWARE_CONFIG", "NEIGHBORINFO_CONFIG",
                "AMBIENTLIGHTING_CONFIG", "DETECTIONSENSOR_CONFIG", "PAXCOUNTER_CONFIG", "STATUSMESSAGE_CONFIG",
                "TRAFFICMANAGEMENT_CONFIG", "TAK_CONFIG", "MESHBEACON_CONFIG"});
    // Only 0 and 1 are valid here. With just two names, the error for an unknown one reads
    // \"expected `FLASH` or `SD`\" instead of \"expected one of\".
    const std::string locations = "invalid value: integer `2`, expected " + one_of({"FLASH", "SD"});
    // The integer rows probe the limits of their types, and the error depends on how the number is
    // given. A JSON number that does not fit, such as 4294967296 for an unsigned field or
    // 2147483648 for a signed one, ends in the kUntagged error. Text gets an error of its own:
    // \"2147483648\" is too large, \"-2147483649\" too small, and \"-1\" for an unsigned field has
    // an invalid digit. A fraction is refused even when it is whole, as in 1.0.
    const Row rows[] = {
        {"sessionPasskey", "session_passkey", R"("AQI")", R"("AQI=")", "null", "invalid type: null, expected a base64 string"},
        {"getChannelRequest", "get_channel_request", R"("3")", "3", "-1", untagged},
        {"getChannelResponse", "get_channel_response", R"({"index":1})", R"({"index":1})", "[]", not_struct("sequence", "Channel")},
        {"getOwnerRequest", "get_owner_request", "false", "false", R"("true")", bool_error},
        {"getOwnerResponse", "get_owner_response", R"({"longName":"x"})", R"({"longName":"x"})", "1", not_struct("integer `1`", "User")},
        {"getConfigRequest", "get_config_request", R"("LORA_CONFIG")", R"("LORA_CONFIG")", "10",
         "invalid value: integer `10`, expected " + config_types},
        {"getConfigResponse", "get_config_response", R"({"lora":{}})", R"({"lora":{}})", "[]", not_struct("sequence", "Config")},
        {"getModuleConfigRequest", "get_module_config_request", "16", R"("MESHBEACON_CONFIG")", "17",
         "invalid value: integer `17`, expected " + module_types},
        {"getModuleConfigResponse", "get_module_config_response", R"({"mqtt":{}})", R"({"mqtt":{}})", "[]",
         not_struct("sequence", "ModuleConfig")},
        {"getCannedMessageModuleMessagesRequest", "get_canned_message_module_messages_request", "true", "true", R"("true")", bool_error},
        {"getCannedMessageModuleMessagesResponse", "get_canned_message_module_messages_response", R"("a|b")", R"("a|b")", "5", string_error},
        {"getDeviceMetadataRequest", "get_device_metadata_request", "true", "true", R"("true")", bool_error},
        {"getDeviceMetadataResponse", "get_device_metadata_response", R"({"hasWifi":true})", R"({"hasWifi":true})", "[]",
         not_struct("sequence", "DeviceMetadata")},
        {"getRingtoneRequest", "get_ringtone_request", "true", "true", R"("true")", bool_error},
        {"getRingtoneResponse", "get_ringtone_response", R"("")", R"("")", "5", string_error},
        {"getDeviceConnectionStatusRequest", "get_device_connection_status_request", "true", "true", R"("true")", bool_error},
        {"getDeviceConnectionStatusResponse", "get_device_connection_status_response", R"({"wifi":{}})", R"({"wifi":{}})", "[]",
         not_struct("sequence", "DeviceConnectionStatus")},
        {"setHamMode", "set_ham_mode", R"({"callSign":"K1"})", R"({"callSign":"K1"})", R"("x")",
         not_struct(R"(string "x")", "HamParameters")},
        {"getNodeRemoteHardwarePinsRequest", "get_node_remote_hardware_pins_request", "true", "true", R"("true")", bool_error},
        {"getNodeRemoteHardwarePinsResponse", "get_node_remote_hardware_pins_response", R"({"nodeRemoteHardwarePins":[]})", "{}",
         "[]", not_struct("sequence", "NodeRemoteHardwarePinsResponse")},
        {"enterDfuModeRequest", "enter_dfu_mode_request", "true", "true", R"("true")", bool_error},
        {"deleteFileRequest", "delete_file_request", R"("/prefs/x")", R"("/prefs/x")", "5", string_error},
        {"setScale", "set_scale", "3", "3", "3.5", untagged},
        {"backupPreferences", "backup_preferences", R"("SD")", R"("SD")", "2", locations},
        {"restorePreferences", "restore_preferences", "0", R"("FLASH")", "2", locations},
        {"removeBackupPreferences", "remove_backup_preferences", R"("FLASH")", R"("FLASH")", R"("sd")",
         "unknown variant `sd`, expected `FLASH` or `SD`"},
        {"sendInputEvent", "send_input_event", "{}", "{}", "[]", not_struct("sequence", "AdminMessage.InputEvent")},
        {"setOwner", "set_owner", "{}", "{}", R"("x")", not_struct(R"(string "x")", "User")},
        {"setChannel", "set_channel", R"({"role":"PRIMARY"})", R"({"role":"PRIMARY"})", "[]", not_struct("sequence", "Channel")},
        {"setConfig", "set_config", R"({"device":{}})", R"({"device":{}})", "true", not_struct("boolean `true`", "Config")},
        {"setModuleConfig", "set_module_config", R"({"tak":{}})", R"({"tak":{}})", "[]", not_struct("sequence", "ModuleConfig")},
        {"setCannedMessageModuleMessages", "set_canned_message_module_messages", R"("hi|yes")", R"("hi|yes")", "5", string_error},
        {"setRingtoneMessage", "set_ringtone_message", R"("24:d=32")", R"("24:d=32")", "5", string_error},
        {"removeByNodenum", "remove_by_nodenum", R"("4294967295")", "4294967295", "4294967296", untagged},
        {"setFavoriteNode", "set_favorite_node", "7", "7", "-7", untagged},
        {"removeFavoriteNode", "remove_favorite_node", "7", "7", "true", untagged},
        {"setFixedPosition", "set_fixed_position", R"({"latitudeI":1})", R"({"latitudeI":1})", "[]", not_struct("sequence", "Position")},
        {"removeFixedPosition", "remove_fixed_position", "true", "true", R"("true")", bool_error},
        {"setTimeOnly", "set_time_only", "4294967295", "4294967295", R"("-1")", "invalid digit found in string"},
        {"getUiConfigRequest", "get_ui_config_request", "true", "true", R"("true")", bool_error},
        {"getUiConfigResponse", "get_ui_config_response", R"({"theme":"RED"})", R"({"theme":"RED"})", "[]",
         not_struct("sequence", "DeviceUIConfig")},
        {"storeUiConfig", "store_ui_config", "{}", "{}", "[]", not_struct("sequence", "DeviceUIConfig")},
        {"setIgnoredNode", "set_ignored_node", "9", "9", R"("")", "cannot parse integer from empty string"},
        {"removeIgnoredNode", "remove_ignored_node", "9", "9", "[]", untagged},
        {"toggleMutedNode", "toggle_muted_node", "9", "9", "{}", untagged},
        {"getDisplayFrameRequest", "get_display_frame_request", "true", "true", R"("true")", bool_error},
        {"setDisplayMirror", "set_display_mirror", "true", "true", R"("true")", bool_error},
        {"beginEditSettings", "begin_edit_settings", "true", "true", R"("true")", bool_error},
        {"commitEditSettings", "commit_edit_settings", "true", "true", R"("true")", bool_error},
        {"addContact", "add_contact", R"({"nodeNum":5})", R"({"nodeNum":5})", "[]", not_struct("sequence", "SharedContact")},
        {"keyVerification", "key_verification", R"({"nonce":1})", R"({"nonce":"1"})", "[]",
         not_struct("sequence", "KeyVerificationAdmin")},
        {"factoryResetDevice", "factory_reset_device", "-1", "-1", "2147483648", untagged},
        {"rebootOtaSeconds", "reboot_ota_seconds", "5", "5", R"("5s")", "invalid digit found in string"},
        {"exitSimulator", "exit_simulator", "true", "true", R"("true")", bool_error},
        {"rebootSeconds", "reboot_seconds", R"("-1")", "-1", R"("-2147483649")", "number too small to fit in target type"},
        {"shutdownSeconds", "shutdown_seconds", "10", "10", R"("2147483648")", "number too large to fit in target type"},
        {"factoryResetConfig", "factory_reset_config", "1", "1", "1.0", untagged},
        {"nodedbReset", "nodedb_reset", "true", "true", R"("true")", bool_error},
        {"otaRequest", "ota_request", R"({"rebootOtaMode":"OTA_WIFI"})", R"({"rebootOtaMode":"OTA_WIFI"})", "[]",
         not_struct("sequence", "AdminMessage.OTAEvent")},
        {"sensorConfig", "sensor_config", "{}", "{}", "[]", not_struct("sequence", "SensorConfig")},
        {"lockdownAuth", "lockdown_auth", R"({"lockNow":true})", R"({"lockNow":true})", "[]", not_struct("sequence", "LockdownAuth")},
    };

    // The table holds every member of the schema, each once.
    std::set<std::string_view> in_table;
    for (const auto& r : rows) in_table.insert(r.schema);
    std::set<std::string_view> in_schema;
    // Unpacks the schema's tuple of fields and inserts the name of each; the fold over the comma
    // stands in for a loop, since the entries may differ in type.
    std::apply([&](const auto&... row) { (in_schema.insert(row.schema), ...); }, json::Schema<AdminMessage>::fields);
    // A member added to the schema needs a row above and a higher count here. Until then the
    // comparison of the two sets fails and shows the name that is missing.
    EXPECT_EQ(std::size(rows), 61u);
    EXPECT_EQ(in_table, in_schema);

    // Builds an object of one or two members from raw JSON text. The second is left out when its
    // name is empty.
    const auto obj = [](std::string_view a, std::string_view av, std::string_view b = {}, std::string_view bv = {}) {
        std::string s = "{\"" + std::string(a) + "\":" + std::string(av);
        if (!b.empty()) s += ",\"" + std::string(b) + "\":" + std::string(bv);
        return s + "}";
    };
    for (const auto& r : rows) {
        const std::string expected = obj(r.json, r.written);
        // Both spellings have to give the same output, and that output uses the JSON name.
        EXPECT_EQ(reread(obj(r.json, r.value), read_admin, write_admin), expected) << r.json;
        EXPECT_EQ(reread(obj(r.schema, r.value), read_admin, write_admin), expected) << r.schema;
        // The two values are equal here, and it is still an error: the clash is about the field
        // being given twice, not about its content. The message gives the JSON name.
        EXPECT_EQ(reread(obj(r.json, r.value, r.schema, r.value), read_admin, write_admin),
                  err("duplicate field `" + std::string(r.json) + "`"))
            << r.json;
        // Tried under the schema's spelling, which shows that this name leads to the same checks
        // and the same error text as the JSON name.
        EXPECT_EQ(reread(obj(r.schema, r.bad), read_admin, write_admin), err(r.error)) << r.schema;
        // The passkey is left out because it lies outside the one-of and refuses null; null is the
        // bad value in its row.
        if (std::string_view(r.json) != "sessionPasskey") {
            // null leaves the payload empty, under either spelling
            EXPECT_EQ(reread(obj(r.json, "null"), read_admin, write_admin), "{}") << r.json;
            // A null read first leaves the slot free, so the value under the other spelling can
            // still fill it. Once a value is in, a later null would clash, as the next test shows.
            EXPECT_EQ(reread(obj(r.json, "null", r.schema, r.value), read_admin, write_admin), expected) << r.json;
        }
    }
}

// The payload members share one slot, so giving two different ones is reported like giving the
// same one twice. The passkey has a place of its own and can stand beside any payload.
TEST(AdminMessageFromJson, PayloadSlotAndPasskey) {
    // With getOwnerRequest and setOwner both given, setOwner is blamed whichever stands first in
    // the text, so the order of writing does not matter. Null is harmless while the slot is empty,
    // but after getOwnerRequest has filled it even setOwner as null is a duplicate. Enum numbers
    // must be JSON numbers: 5 reads as LORA_CONFIG, while \"5\" is looked up as a name and
    // refused. Names must match in case. 4294967296 is one more than 32 bits can hold, and 3.0 is
    // not taken as an integer.
    expect_reads(
        {
            {"{}", "{}"},
            {R"({"getOwnerRequest":true})", R"({"getOwnerRequest":true})"},
            {R"({"getOwnerRequest":null,"setOwner":{}})", R"({"setOwner":{}})"},
            {R"({"getOwnerRequest":true,"setOwner":null})", err("duplicate field `setOwner`")},
            {R"({"setOwner":{},"getOwnerRequest":true})", err("duplicate field `setOwner`")},
            {R"({"get_channel_request":1,"getChannelRequest":2})", err("duplicate field `getChannelRequest`")},
            {R"({"sessionPasskey":"AQI=","session_passkey":"AQI="})", err("duplicate field `sessionPasskey`")},
            {R"({"sessionPasskey":"AQI="})", R"({"sessionPasskey":"AQI="})"},
            {R"({"sessionPasskey":"AQI=","setConfig":{"lora":{"hopLimit":3}}})",
             R"({"sessionPasskey":"AQI=","setConfig":{"lora":{"hopLimit":3}}})"},
            {R"({"getChannelRequest":3.0})", std::string(kUntagged)},
            {R"({"getChannelRequest":4294967296})", std::string(kUntagged)},
            {R"({"getConfigRequest":5})", R"({"getConfigRequest":"LORA_CONFIG"})"},
            {R"({"getConfigRequest":"lora_config"})", "error: unknown variant `lora_config`, expected one of `DEVICE_CONFIG`, "
                                                      "`POSITION_CONFIG`, `POWER_CONFIG`, `NETWORK_CONFIG`, `DISPLAY_CONFIG`, "
                                                      "`LORA_CONFIG`, `BLUETOOTH_CONFIG`, `SECURITY_CONFIG`, "
                                                      "`SESSIONKEY_CONFIG`, `DEVICEUI_CONFIG`"},
            {R"({"getConfigRequest":"5"})", "error: unknown variant `5`, expected one of `DEVICE_CONFIG`, "
                                            "`POSITION_CONFIG`, `POWER_CONFIG`, `NETWORK_CONFIG`, `DISPLAY_CONFIG`, "
                                            "`LORA_CONFIG`, `BLUETOOTH_CONFIG`, `SECURITY_CONFIG`, "
                                            "`SESSIONKEY_CONFIG`, `DEVICEUI_CONFIG`"},
            {R"({"unknown":[1,2],"setScale":3})", R"({"setScale":3})"},
            // a fault inside a payload comes out unchanged, with no path
            {R"({"setConfig":{"lora":{"hopLimit":"x"}}})", err("invalid digit found in string")},
            {R"({"setChannel":{"settings":{"name":5}}})", err("invalid type: integer `5`, expected a string")},
            {R"({"setModuleConfig":{"serial":{"baud":"fast"}}})",
             "error: unknown variant `fast`, expected one of `BAUD_DEFAULT`, `BAUD_110`, `BAUD_300`, `BAUD_600`, "
             "`BAUD_1200`, `BAUD_2400`, `BAUD_4800`, `BAUD_9600`, `BAUD_19200`, `BAUD_38400`, `BAUD_57600`, "
             "`BAUD_115200`, `BAUD_230400`, `BAUD_460800`, `BAUD_576000`, `BAUD_921600`"},
            {"[]", err("invalid type: sequence, expected struct meshtastic.AdminMessage")},
        },
        read_admin, write_admin);

    // false is a payload of its own, not an empty message
    auto owner = admin_message_from_json(json::Value::parse(R"({"getOwnerRequest":false})"));
    ASSERT_TRUE(owner);
    // The getter returns null unless its member is the one chosen. The assertion therefore proves
    // that the payload is set, and makes the next line's dereference valid.
    ASSERT_NE(owner->payload_variant.get_owner_request(), nullptr);
    EXPECT_FALSE(*owner->payload_variant.get_owner_request());
    // Null, in contrast, leaves the slot empty, and has_value() tells that apart from a payload of
    // false.
    auto empty = admin_message_from_json(json::Value::parse(R"({"getOwnerRequest":null})"));
    ASSERT_TRUE(empty);
    EXPECT_FALSE(empty->payload_variant.has_value());
    EXPECT_TRUE(empty->session_passkey.empty());
}

// Follows the same rules into the messages a payload can hold, several levels deep in places.
// Errors from there come out as they are, without naming the member they were found in.
TEST(AdminMessageFromJson, PayloadMessages) {
    // Wraps a body as the value of one admin member, for the input and for the expected output
    // alike.
    const auto in = [](std::string member, std::string body) { return "{\"" + member + "\":" + body + "}"; };
    // Null depends on the field: securityNumber and nested messages take it as absent, while
    // eventCode, the enums, the byte fields and the pin list refuse it. A null inside the pin list
    // is refused as well, but a pin of null within an element leaves that element as {}.
    // securityNumber keeps an explicit 0, since it has presence. has_pkc and can_shutdown count as
    // unknown keys, so they neither clash nor appear in the output, though hw_model and
    // firmware_version are accepted. Error texts are compared exactly, including the doubled
    // \"expected\" in some enum messages.
    expect_reads(
        {
            {in("sendInputEvent", R"({"kbChar":1,"kb_char":1})"), err("duplicate field `kbChar`")},
            {in("sendInputEvent", R"({"eventCode":null})"), std::string(kUntagged)},
            {in("sendInputEvent", R"({"event_code":"3","touch_x":4,"touchY":5})"),
             in("sendInputEvent", R"({"eventCode":3,"touchX":4,"touchY":5})")},
            {in("keyVerification", R"({"securityNumber":null})"), in("keyVerification", "{}")},
            {in("keyVerification", R"({"securityNumber":null,"security_number":7})"),
             in("keyVerification", R"({"securityNumber":7})")},
            {in("keyVerification", R"({"securityNumber":0})"), in("keyVerification", R"({"securityNumber":0})")},
            {in("keyVerification", R"({"messageType":"DO_VERIFY"})"), in("keyVerification", R"({"messageType":"DO_VERIFY"})")},
            {in("keyVerification", R"({"messageType":4})"),
             err(R"(invalid value: integer `4`, expected expected one of: ["INITIATE_VERIFICATION", )"
                 R"("PROVIDE_SECURITY_NUMBER", "DO_VERIFY", "DO_NOT_VERIFY"])")},
            {in("keyVerification", R"({"messageType":"do_verify"})"),
             err("unknown variant `do_verify`, expected one of `INITIATE_VERIFICATION`, `PROVIDE_SECURITY_NUMBER`, "
                 "`DO_VERIFY`, `DO_NOT_VERIFY`")},
            {in("keyVerification", R"({"messageType":null})"),
             err(R"(invalid type: null, expected expected one of: ["INITIATE_VERIFICATION", )"
                 R"("PROVIDE_SECURITY_NUMBER", "DO_VERIFY", "DO_NOT_VERIFY"])")},
            {in("keyVerification", R"({"nonce":"99999999999","remote_nodenum":1})"),
             in("keyVerification", R"({"nonce":"99999999999","remoteNodenum":1})")},
            {in("otaRequest", R"({"rebootOtaMode":3})"),
             err(R"(invalid value: integer `3`, expected expected one of: ["NO_REBOOT_OTA", "OTA_BLE", "OTA_WIFI"])")},
            {in("otaRequest", R"({"rebootOtaMode":null})"),
             err(R"(invalid type: null, expected expected one of: ["NO_REBOOT_OTA", "OTA_BLE", "OTA_WIFI"])")},
            {in("otaRequest", R"({"otaHash":null})"), err("invalid type: null, expected a base64 string")},
            {in("otaRequest", R"({"ota_hash":"AQID"})"), in("otaRequest", R"({"otaHash":"AQID"})")},
            {in("lockdownAuth", R"({"passphrase":null})"), err("invalid type: null, expected a base64 string")},
            {in("lockdownAuth", R"({"boots_remaining":2,"max_session_seconds":"60","disable":true})"),
             in("lockdownAuth", R"({"bootsRemaining":2,"disable":true,"maxSessionSeconds":60})")},
            {in("getNodeRemoteHardwarePinsResponse", R"({"nodeRemoteHardwarePins":null})"),
             err("invalid type: null, expected a sequence")},
            {in("getNodeRemoteHardwarePinsResponse", R"({"nodeRemoteHardwarePins":[null]})"),
             err("invalid type: null, expected struct meshtastic.NodeRemoteHardwarePin")},
            {in("getNodeRemoteHardwarePinsResponse",
                R"({"node_remote_hardware_pins":[{"node_num":5,"pin":{"gpio_pin":2,"type":"DIGITAL_READ"}},{"pin":null}]})"),
             in("getNodeRemoteHardwarePinsResponse",
                R"({"nodeRemoteHardwarePins":[{"nodeNum":5,"pin":{"gpioPin":2,"type":"DIGITAL_READ"}},{}]})")},
            {in("getDeviceMetadataResponse", R"({"display":null,"hasPKC":true,"has_pkc":false,"can_shutdown":true})"),
             in("getDeviceMetadataResponse", R"({"hasPKC":true})")},
            {in("getDeviceMetadataResponse", R"({"hwModel":"TBEAM","hw_model":4})"), err("duplicate field `hwModel`")},
            {in("getDeviceMetadataResponse", R"({"display":{"panelClass":"OLED","format":"RGB565","has_touch":true}})"),
             in("getDeviceMetadataResponse", R"({"display":{"format":"RGB565","hasTouch":true,"panelClass":"OLED"}})")},
            {in("getDeviceMetadataResponse", R"({"display":{"panelClass":6}})"),
             err(R"(invalid value: integer `6`, expected expected one of: ["PANEL_CLASS_UNSPECIFIED", "OLED", "LCD", )"
                 R"("TFT", "EINK", "HUB75"])")},
            {in("getDeviceMetadataResponse", R"({"firmware_version":"2.7","role":"TRACKER","hasWifi":true})"),
             in("getDeviceMetadataResponse", R"({"firmwareVersion":"2.7","hasWifi":true,"role":"TRACKER"})")},
            {in("getDeviceConnectionStatusResponse", R"({"wifi":{}})"), in("getDeviceConnectionStatusResponse", R"({"wifi":{}})")},
            {in("getDeviceConnectionStatusResponse", R"({"wifi":null})"), in("getDeviceConnectionStatusResponse", "{}")},
            {in("getDeviceConnectionStatusResponse", R"({"wifi":[]})"),
             err("invalid type: sequence, expected struct meshtastic.WifiConnectionStatus")},
            {in("getDeviceConnectionStatusResponse",
                R"({"wifi":{"status":{"is_connected":true},"ssid":"x","rssi":"-60"},"serial":{"baud":115200},)"
                R"("bluetooth":{"is_connected":true,"pin":123456},"ethernet":{"status":null}})"),
             in("getDeviceConnectionStatusResponse",
                R"({"bluetooth":{"isConnected":true,"pin":123456},"ethernet":{},"serial":{"baud":115200},)"
                R"("wifi":{"rssi":-60,"ssid":"x","status":{"isConnected":true}}})")},
            {in("getDeviceConnectionStatusResponse", R"({"ethernet":{"status":5}})"),
             err("invalid type: integer `5`, expected struct meshtastic.NetworkConnectionStatus")},
            {in("addContact", R"({"user":null,"node_num":3})"), in("addContact", R"({"nodeNum":3})")},
            {in("addContact", R"({"shouldIgnore":"true"})"), err(R"(invalid type: string "true", expected a boolean)")},
            {in("addContact", R"({"user":{"longName":"n","long_name":"n"}})"), err("duplicate field `longName`")},
            {in("setHamMode", R"({"call_sign":"K1ABC","tx_power":"-3","frequency":"433.5","short_name":"K1"})"),
             in("setHamMode", R"({"callSign":"K1ABC","frequency":433.5,"shortName":"K1","txPower":-3})")},
        },
        read_admin, write_admin);
}

}  // namespace
}  // namespace zorvi::meshtastic
