// Byte examples and edge cases of the messages beyond ToRadio: FromRadio and its payloads,
// AdminMessage, the config and module sections, the local containers, DeviceProfile, the mesh
// payloads, the board-model tables and the embedded schema.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "hex.hpp"
#include "meshtastic/codec.hpp"
#include "meshtastic/embedded_schema.hpp"
#include "meshtastic/hardware_model.hpp"

namespace zorvi::meshtastic {
namespace {

using test::hex;
using test::to_hex;

// A record, the exact bytes it encodes to, and the check that those bytes decode back to an equal
// record that encodes the same way again.
struct Golden {
    // Also becomes the test's name through golden_name, so it must stay unique once punctuation is
    // replaced. The text "NaN" in it switches off the record comparison in golden().
    const char* name;
    // Builds the record anew on each call and encodes it.
    std::function<Bytes()> encode;
    // Takes the expected bytes rather than the encoder's output, so that decoding is judged on its
    // own.
    std::function<testing::AssertionResult(const Bytes&)> decode_equal;
    // The whole encoded message as hex text; an empty string stands for a message of no bytes.
    const char* bytes;
};

// Hides the record type T behind two std::function members, which lets rows of different messages
// share one array and one test body. T needs operator== for the comparison.
template <class T>
Golden golden(const char* name, std::function<T()> make, Bytes (*enc)(const T&),
              DecodeResult<T> (*dec)(std::span<const std::uint8_t>), const char* bytes) {
    // Captures by value: the lambdas run long after this call has returned, when the parameters
    // are gone. make is kept as a function, so each use gets a fresh record.
    return {name, [=] { return enc(make()); },
            [=](const Bytes& b) -> testing::AssertionResult {
                // Decoding has to succeed before the two comparisons, since both read the decoded
                // record.
                auto back = dec(b);
                if (!back) return testing::AssertionFailure() << back.error().text();
                // A NaN never equals itself; such records are compared by their bytes alone.
                const bool nan = std::string_view(name).find("NaN") != std::string_view::npos;
                // IEEE comparison holds -0.0 and 0.0 equal, so the row that leaves out a frequency
                // of -0.0 can decode to plain zero and still match.
                if (!nan && !(*back == make())) return testing::AssertionFailure() << "decodes to another record";
                // Catches a decoded record that compares equal but would go out in another form or
                // field order.
                if (enc(*back) != b) return testing::AssertionFailure() << "re-encodes differently";
                return testing::AssertionSuccess();
            },
            bytes};
}

// Starts from a default AdminMessage and lets f change it, so a table row states just the fields
// it sets.
AdminMessage admin(std::function<void(AdminMessage&)> f) {
    AdminMessage a;
    f(a);
    return a;
}

// Fixes T and the codec pair for the many AdminMessage rows. f is copied into the inner lambda
// because it is called when the test runs, not when the table is built.
Golden admin_case(const char* name, std::function<void(AdminMessage&)> f, const char* bytes) {
    return golden<AdminMessage>(name, [f] { return admin(f); }, admin_message_encode, admin_message_decode, bytes);
}

// Read the bytes from the outside in: key, length, then the nested message, so each length must
// grow with what is inside it. For "tak keyed 82 01", 9A 02 is 282 = 35 << 3 | 2, a body of 3
// bytes follows, and in it 82 01 is 130 = 16 << 3 | 2 with length 0. A one-of member is written
// even when empty, which keeps the choice itself on the wire.
const Golden kGolden[] = {
    // AdminMessage: a member is written whatever its value, before the passkey.
    admin_case("no member", [](auto&) {}, ""),
    admin_case("get_owner_request false", [](auto& a) { a.payload_variant.set_get_owner_request(false); }, "18 00"),
    admin_case("get_owner_request true", [](auto& a) { a.payload_variant.set_get_owner_request(true); }, "18 01"),
    admin_case("set_time_only 0", [](auto& a) { a.payload_variant.set_set_time_only(0); }, "DD 02 00 00 00 00"),
    admin_case("factory_reset_device -1", [](auto& a) { a.payload_variant.set_factory_reset_device(-1); },
               "F0 05 FF FF FF FF FF FF FF FF FF 01"),
    admin_case("unnamed ConfigType 42", [](auto& a) { a.payload_variant.set_get_config_request(42); }, "28 2A"),
    admin_case("set_channel without settings", [](auto& a) { a.payload_variant.set_set_channel({}); }, "8A 02 00"),
    admin_case("set_channel with empty settings",
               [](auto& a) { a.payload_variant.set_set_channel({}).settings.emplace(); }, "8A 02 02 12 00"),
    admin_case("ota_request before the passkey",
               [](auto& a) {
                   // The member has number 102 (B2 06) and the passkey 101 (AA 06), yet the member
                   // goes first: the one-of is written at the place of its lowest number. The body
                   // 08 01 12 01 AB makes the length 5.
                   a.payload_variant.set_ota_request({.reboot_ota_mode = 1, .ota_hash = {0xAB}});
                   a.session_passkey = {1, 2};
               },
               "B2 06 05 08 01 12 01 AB AA 06 02 01 02"),
    admin_case("metadata with every field default",
               [](auto& a) { a.payload_variant.set_get_device_metadata_response({}); }, "6A 00"),
    admin_case("metadata with an empty display",
               [](auto& a) { a.payload_variant.set_get_device_metadata_response({}).display.emplace(); },
               "6A 03 82 01 00"),
    admin_case("ham frequency NaN written",
               [](auto& a) {
                   // NaN differs from the zero default, so the plain float is written: key 1D is 3
                   // << 3 | 5, followed by 7FC00000 in little-endian order.
                   a.payload_variant.set_set_ham_mode({}).frequency = std::numeric_limits<float>::quiet_NaN();
               },
               "92 01 05 1D 00 00 C0 7F"),
    admin_case("ham frequency -0.0 left out",
               [](auto& a) { a.payload_variant.set_set_ham_mode({}).frequency = -0.0f; }, "92 01 00"),
    admin_case("ham tx_power -5", [](auto& a) { a.payload_variant.set_set_ham_mode({}).tx_power = -5; },
               "92 01 0B 10 FB FF FF FF FF FF FF FF FF 01"),
    admin_case("security_number present as 0",
               [](auto& a) { a.payload_variant.set_key_verification({}).security_number = 0u; }, "9A 04 02 20 00"),
    admin_case("empty shtxx_config",
               [](auto& a) { a.payload_variant.set_sensor_config({}).shtxx_config.emplace(); }, "BA 06 02 22 00"),
    admin_case("scd4x set_asc false",
               [](auto& a) { a.payload_variant.set_sensor_config({}).scd4x_config.emplace().set_asc = false; },
               "BA 06 04 0A 02 08 00"),
    admin_case("empty pin list", [](auto& a) { a.payload_variant.set_get_node_remote_hardware_pins_response({}); },
               "A2 01 00"),
    admin_case("pin list with an empty element",
               [](auto& a) {
                   // An element without any set field still takes 0A 00; leaving it out would
                   // change the length of the list.
                   a.payload_variant.set_get_node_remote_hardware_pins_response({}).node_remote_hardware_pins.emplace_back();
               },
               "A2 01 02 0A 00"),
    admin_case("ethernet without status",
               [](auto& a) { a.payload_variant.set_get_device_connection_status_response({}).ethernet.emplace(); },
               "8A 01 02 12 00"),
    admin_case("lockdown lock_now and disable",
               [](auto& a) { a.payload_variant.set_lockdown_auth({.lock_now = true, .disable = true}); },
               "C2 06 04 20 01 30 01"),
    // Config: sections, with ignore_incoming one key per element.
    admin_case("set_config without a section", [](auto& a) { a.payload_variant.set_set_config({}); }, "92 02 00"),
    admin_case("sessionkey inline",
               [](auto& a) { a.payload_variant.set_set_config({}).payload_variant.set_sessionkey({}); },
               "92 02 02 4A 00"),
    admin_case("ignore_incoming unpacked",
               [](auto& a) {
                   // Each element has its own key B8 06, 824 = 103 << 3. The values are 01 and AC
                   // 02, where 44 + (2 << 7) = 300; 3 + 4 bytes give the inner length 7, and with
                   // 32 07 in front the outer length 9.
                   a.payload_variant.set_set_config({}).payload_variant.set_lora({}).ignore_incoming = {1, 300};
               },
               "92 02 09 32 07 B8 06 01 B8 06 AC 02"),
    admin_case("lora tx_power -1",
               [](auto& a) { a.payload_variant.set_set_config({}).payload_variant.set_lora({}).tx_power = -1; },
               "92 02 0D 32 0B 50 FF FF FF FF FF FF FF FF FF 01"),
    admin_case("lora frequency_offset NaN",
               [](auto& a) {
                   // Same rule as the ham frequency, one level deeper: five bytes of float field
                   // inside lora, seven inside the config.
                   a.payload_variant.set_set_config({}).payload_variant.set_lora({}).frequency_offset =
                       std::numeric_limits<float>::quiet_NaN();
               },
               "92 02 07 32 05 35 00 00 C0 7F"),
    admin_case("empty admin_key element",
               [](auto& a) {
                   // An empty byte string counts as an element and is written as 1A 00, so a list
                   // of one empty key differs from an empty list.
                   a.payload_variant.set_set_config({}).payload_variant.set_security({}).admin_key = {Bytes{}};
               },
               "92 02 04 42 02 1A 00"),
    admin_case("ipv4_config present with zeros",
               [](auto& a) {
                   // The nested message is created and left at its defaults. 42 00 records that it
                   // is present, though none of its zeros are written.
                   a.payload_variant.set_set_config({}).payload_variant.set_network({}).ipv4_config.emplace();
               },
               "92 02 04 22 02 42 00"),
    // ModuleConfig: two-byte keys from 16 on, optional scalars written when present.
    admin_case("set_module_config without a section", [](auto& a) { a.payload_variant.set_set_module_config({}); },
               "9A 02 00"),
    admin_case("tak keyed 82 01",
               [](auto& a) { a.payload_variant.set_set_module_config({}).payload_variant.set_tak({}); },
               "9A 02 03 82 01 00"),
    admin_case("empty status message",
               [](auto& a) { a.payload_variant.set_set_module_config({}).payload_variant.set_statusmessage({}); },
               "9A 02 02 72 00"),
    admin_case("status message ok",
               [](auto& a) {
                   // The text takes 0A 02 6F 6B, four bytes, which is the 04 after the section key
                   // 72.
                   a.payload_variant.set_set_module_config({}).payload_variant.set_statusmessage({.node_status = "ok"});
               },
               "9A 02 06 72 04 0A 02 6F 6B"),
    admin_case("frequency slot present as 0",
               [](auto& a) {
                   // An optional scalar tracks presence, so assigning 0 is enough to have 10 00
                   // written.
                   a.payload_variant.set_set_module_config({}).payload_variant.set_mesh_beacon({})
                       .broadcast_offer_frequency_slot = 0u;
               },
               "9A 02 05 8A 01 02 10 00"),
    admin_case("beacon preset and target fields present as 0",
               [](auto& a) {
                   // The setter returns a reference to the member it has just selected, which the
                   // next lines fill in place.
                   auto& b = a.payload_variant.set_set_module_config({}).payload_variant.set_mesh_beacon({});
                   b.broadcast_offer_preset = 0;
                   // The first target holds three zeros that are present, six bytes in all; the
                   // second is empty and takes 6A 00. With 38 00 for the preset the beacon has 2 +
                   // 8 + 2 = 12 bytes, the 0C after its key.
                   b.broadcast_targets.push_back({.preset = 0, .channel_index = 0u, .frequency_slot = 0u});
                   b.broadcast_targets.emplace_back();
               },
               "9A 02 0F 8A 01 0C 38 00 6A 06 08 00 20 00 28 00 6A 00"),
    admin_case("paxcounter wifi_threshold -80",
               [](auto& a) {
                   // A negative int32 is sign-extended to 64 bits and needs ten varint bytes. The
                   // first is B0: the low seven bits of -80 are 48, with the continuation bit
                   // added.
                   a.payload_variant.set_set_module_config({}).payload_variant.set_paxcounter({}).wifi_threshold = -80;
               },
               "9A 02 0D 6A 0B 18 B0 FF FF FF FF FF FF FF FF 01"),
    // User, SharedContact, HardwareMessage.
    golden<User>("is_unmessagable present and false", [] { return User{.is_unmessagable = false}; }, user_encode,
                 user_decode, "48 00"),
    golden<User>("is_unmessagable absent", [] { return User{}; }, user_encode, user_decode, ""),
    golden<User>("hw_model -1", [] { return User{.hw_model = -1}; }, user_encode, user_decode,
                 "28 FF FF FF FF FF FF FF FF FF 01"),
    golden<User>("hw_model 255 PRIVATE_HW", [] { return User{.hw_model = HardwareModel::PRIVATE_HW}; }, user_encode,
                 user_decode, "28 FF 01"),
    golden<User>("unnamed hw_model 200", [] { return User{.hw_model = 200}; }, user_encode, user_decode, "28 C8 01"),
    golden<SharedContact>("present empty user", [] { return SharedContact{.user = User{}}; }, shared_contact_encode,
                          shared_contact_decode, "12 00"),
    golden<HardwareMessage>("all zero", [] { return HardwareMessage{}; }, hardware_message_encode,
                            hardware_message_decode, ""),
    golden<HardwareMessage>("READ_GPIOS mask 1",
                            [] { return HardwareMessage{.type = HardwareMessage::Type::READ_GPIOS, .gpio_mask = 1}; },
                            hardware_message_encode, hardware_message_decode, "08 04 10 01"),
    // Telemetry, Position, Waypoint.
    golden<Telemetry>("noise_floor -90",
                      [] { Telemetry t; t.variant.set_local_stats({}).noise_floor = -90; return t; },
                      telemetry_encode, telemetry_decode, "32 0B 78 A6 FF FF FF FF FF FF FF FF 01"),
    golden<Telemetry>("battery_level present as 0",
                      [] { Telemetry t; t.variant.set_device_metrics({}).battery_level = 0u; return t; },
                      telemetry_encode, telemetry_decode, "12 02 08 00"),
    golden<Telemetry>("one_wire_temperature unpacked",
                      [] { Telemetry t; t.variant.set_environment_metrics({}).one_wire_temperature = {1.5f, 2.0f}; return t; },
                      telemetry_encode, telemetry_decode, "1A 0C BD 01 00 00 C0 3F BD 01 00 00 00 40"),
    golden<Position>("latitude_i present as 0", [] { return Position{.latitude_i = 0}; }, position_encode,
                     position_decode, "0D 00 00 00 00"),
    golden<Position>("latitude_i -1", [] { return Position{.latitude_i = -1}; }, position_encode, position_decode,
                     "0D FF FF FF FF"),
    golden<Position>("altitude -5", [] { return Position{.altitude = -5}; }, position_encode, position_decode,
                     "18 FB FF FF FF FF FF FF FF FF 01"),
    golden<Position>("altitude_hae -30 zig-zag", [] { return Position{.altitude_hae = -30}; }, position_encode,
                     position_decode, "48 3B"),
    golden<Position>("unnamed location_source 9", [] { return Position{.location_source = 9}; }, position_encode,
                     position_decode, "28 09"),
    golden<Waypoint>("id and notify_on_exit", [] { return Waypoint{.id = 1, .notify_on_exit = true}; }, waypoint_encode,
                     waypoint_decode, "08 01 60 01"),
    golden<Waypoint>("waypoint latitude_i present as 0", [] { return Waypoint{.latitude_i = 0}; }, waypoint_encode,
                     waypoint_decode, "15 00 00 00 00"),
    golden<Waypoint>("empty bounding box", [] { return Waypoint{.bounding_box = BoundingBox{}}; }, waypoint_encode,
                     waypoint_decode, "52 00"),
    // The local containers: security at 9 and version between the sections; modules from audio
    // one number higher than in ModuleConfig.
    golden<LocalConfig>("only an empty lora", [] { return LocalConfig{.lora = Config::LoRaConfig{}}; },
                        local_config_encode, local_config_decode, "32 00"),
    golden<LocalConfig>("only version 1", [] { return LocalConfig{.version = 1}; }, local_config_encode,
                        local_config_decode, "40 01"),
    golden<LocalConfig>("bluetooth, version, security",
                        [] {
                            // version has number 8 and security 9, so 40 02 must come out between
                            // the bluetooth section 3A and the security section 4A.
                            return LocalConfig{.bluetooth = Config::BluetoothConfig{}, .version = 2,
                                               .security = Config::SecurityConfig{}};
                        },
                        local_config_encode, local_config_decode, "3A 00 40 02 4A 00"),
    golden<LocalModuleConfig>("only an empty mesh_beacon",
                              [] { return LocalModuleConfig{.mesh_beacon = ModuleConfig::MeshBeaconConfig{}}; },
                              local_module_config_encode, local_module_config_decode, "92 01 00"),
    golden<LocalModuleConfig>("canned_message, version, audio, tak",
                              [] {
                                  // tak is keyed 8A 01 here, number 17, while the ModuleConfig row
                                  // above has it at 82 01, number 16.
                                  return LocalModuleConfig{.canned_message = ModuleConfig::CannedMessageConfig{},
                                                           .version = 3, .audio = ModuleConfig::AudioConfig{},
                                                           .tak = ModuleConfig::TAKConfig{}};
                              },
                              local_module_config_encode, local_module_config_decode, "3A 00 40 03 4A 00 8A 01 00"),
    golden<ModuleConfig::ExternalNotificationConfig>(
        "external notification keys ascending",
        [] {
            // Sets all fifteen fields numbered 1 to 15, so the expected keys climb from 08 to 78
            // in steps of 8 without a gap. The members are assigned in another order, which must
            // not affect the output.
            ModuleConfig::ExternalNotificationConfig e;
            e.enabled = e.active = e.alert_message = e.alert_bell = e.use_pwm = true;
            e.alert_message_vibra = e.alert_message_buzzer = e.alert_bell_vibra = e.alert_bell_buzzer = true;
            e.use_i2s_as_buzzer = true;
            e.output_ms = e.output = e.output_vibra = e.output_buzzer = e.nag_timeout = 1;
            return e;
        },
        external_notification_config_encode, external_notification_config_decode,
        "08 01 10 01 18 01 20 01 28 01 30 01 38 01 40 01 48 01 50 01 58 01 60 01 68 01 70 01 78 01"),
    golden<ChannelSet>("one empty channel and a lora config",
                       [] { return ChannelSet{.settings = {ChannelSettings{}}, .lora_config = Config::LoRaConfig{}}; },
                       channel_set_encode, channel_set_decode, "0A 00 12 00"),
    golden<DeviceProfile>("present empty and false fields",
                          [] { return DeviceProfile{.long_name = "", .config = LocalConfig{}, .is_unmessagable = false}; },
                          device_profile_encode, device_profile_decode, "0A 00 22 00 48 00"),
};

// Empty on purpose: it just gives the suite its name and its parameter type.
class MessageGolden : public testing::TestWithParam<Golden> {};

// Checks the two directions apart. Both start from the row, so a failing encoder doesn't keep the
// decoder from being tested.
TEST_P(MessageGolden, EncodesToTheBytesAndBack) {
    const Golden& g = GetParam();
    const Bytes bytes = g.encode();
    // The table text goes through hex and back to text, so spacing and letter case in a row don't
    // matter.
    EXPECT_EQ(to_hex(bytes), to_hex(hex(g.bytes)));
    // AssertionResult carries the reason, so the failure tells a decode error from an unequal
    // record or different bytes.
    EXPECT_TRUE(g.decode_equal(hex(g.bytes)));
}

// GoogleTest accepts just letters, digits and underscores in parameter names and refuses
// duplicates. "hw_model -1" becomes hw_model__1, so two rows that differ only in punctuation would
// clash.
std::string golden_name(const testing::TestParamInfo<Golden>& info) {
    std::string out;
    // The cast is needed because std::isalnum has undefined behaviour for negative values, which a
    // plain char can hold.
    for (const char* c = info.param.name; *c; ++c) out += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
    return out;
}

// The prefix Bytes is shared by the three tables of this file; that works because each belongs to
// a differently named suite.
INSTANTIATE_TEST_SUITE_P(Bytes, MessageGolden, testing::ValuesIn(kGolden), golden_name);

// Bytes that decode, and what the record then holds.
struct Reading {
    // Turned into the test name by reading_name, so the same uniqueness rule applies as for the
    // golden rows.
    const char* name;
    const char* bytes;
    // Decodes the bytes and makes its own assertions. An ASSERT that fails leaves just this
    // function, which is enough, as the test body does nothing after it.
    std::function<void(const Bytes&)> check;
};

// Unwraps a decode result for the readings. A failure is recorded in the running test and a
// default record is returned, so the caller still has an object to look at.
template <class T>
T must(DecodeResult<T> r) {
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
    // The record is moved out of the local result, so large messages aren't copied; T must be
    // default-constructible for the failing branch.
    return r ? std::move(*r) : T{};
}

FromRadio from_radio(const Bytes& b) { return must(from_radio_decode(b)); }
// Returns by value, so pointers read from its one-ofs must not outlive the record. Rows that use
// such a pointer over several statements keep the record in a named variable first.
AdminMessage admin_of(const Bytes& b) { return must(admin_message_decode(b)); }
DeviceProfile profile_of(const Bytes& b) { return must(device_profile_decode(b)); }

// The rows cover how repeated, replaced, skipped and unnamed input is read. A message field met
// twice is merged, a scalar or byte string takes the last value, a repeated field appends, and a
// different one-of member drops the earlier one. Unknown numbers are passed over by their wire
// type.
const Reading kReadings[] = {
    {"empty frame", "", [](auto& b) {
         // No bytes at all is a valid message: each field keeps its default and no payload is
         // chosen.
         auto f = from_radio(b);
         EXPECT_EQ(f.id, 0u);
         EXPECT_FALSE(f.payload_variant.has_value());
     }},
    {"field 20 skipped", "08 05 A2 01 01 00 38 07", [](auto& b) {
         // A2 01 is 162 = 20 << 3 | 2, so the skip has to read the length 1 and step over one byte
         // before 38 07 is found.
         auto f = from_radio(b);
         EXPECT_EQ(f.id, 5u);
         ASSERT_NE(f.payload_variant.config_complete_id(), nullptr);
         EXPECT_EQ(*f.payload_variant.config_complete_id(), 7u);
         // Skipped fields are not kept, so encoding gives back just the two known ones.
         EXPECT_EQ(to_hex(from_radio_encode(f)), "08 05 38 07");
     }},
    {"node_info twice merges", "22 07 08 01 12 03 12 01 41 22 05 12 03 1A 01 42", [](auto& b) {
         // The first node_info brings num and the long name, the second just a short name. The
         // second must be merged into the first at both levels, node and user; replacing either
         // would lose num or "A".
         auto f = from_radio(b);
         const NodeInfo* n = f.payload_variant.node_info();
         ASSERT_NE(n, nullptr);
         EXPECT_EQ(n->num, 1u);
         ASSERT_TRUE(n->user.has_value());
         EXPECT_EQ(n->user->long_name, "A");
         EXPECT_EQ(n->user->short_name, "B");
         // Merging doesn't turn an optional that neither part mentions into a present false.
         EXPECT_FALSE(n->user->is_unmessagable.has_value());
     }},
    {"node_info then my_info", "22 02 08 01 1A 02 08 09", [](auto& b) {
         // A different member ends the earlier one: the last member on the wire is the one that
         // counts.
         auto f = from_radio(b);
         EXPECT_EQ(f.payload_variant.node_info(), nullptr);
         ASSERT_NE(f.payload_variant.my_info(), nullptr);
         EXPECT_EQ(f.payload_variant.my_info()->my_node_num, 9u);
     }},
    {"config_complete_id 0 is a payload", "38 00", [](auto& b) {
         // Presence comes from the key, not from the value, so a zero id still selects the member.
         // The pointer has to be tested before the value is read.
         auto f = from_radio(b);
         ASSERT_NE(f.payload_variant.config_complete_id(), nullptr);
         EXPECT_EQ(*f.payload_variant.config_complete_id(), 0u);
     }},
    {"duplicated_public_key as 72 00", "82 01 02 72 00", [](auto& b) {
         // The outer key 82 01 is 130 = 16 << 3 | 2; in its two bytes, 72 00 is field 14 with an
         // empty message, which selects the member by itself.
         auto f = from_radio(b);
         ASSERT_NE(f.payload_variant.clientNotification(), nullptr);
         EXPECT_NE(f.payload_variant.clientNotification()->payload_variant.duplicated_public_key(), nullptr);
     }},
    {"presets packed then single, in order", "9A 01 0A 0A 08 0A 02 03 04 08 05 08 06", [](auto& b) {
         // The group's eight bytes hold a packed run 0A 02 03 04 and then two single elements 08
         // 05 and 08 06. They must end up in one list in wire order.
         auto f = from_radio(b);
         ASSERT_NE(f.payload_variant.region_presets(), nullptr);
         ASSERT_EQ(f.payload_variant.region_presets()->groups.size(), 1u);
         EXPECT_EQ(f.payload_variant.region_presets()->groups[0].presets, (std::vector<std::int32_t>{3, 4, 5, 6}));
     }},
    {"unnamed firmware_edition and lockdown state kept", "1A 02 70 63 92 01 02 08 09", [](auto& b) {
         // Both parts are members of the same one-of, so the lockdown status replaces my_info
         // here. That is why the firmware edition is decoded again below from its own bytes.
         auto f = from_radio(b);
         ASSERT_NE(f.payload_variant.lockdown_status(), nullptr);
         // The state is held as an integer, so a number without a name is kept as it came.
         EXPECT_EQ(f.payload_variant.lockdown_status()->state, 9);
         auto mine = from_radio(hex("1A 02 70 63"));
         ASSERT_NE(mine.payload_variant.my_info(), nullptr);
         // Hex 63 is 99, another number kept without needing a name.
         EXPECT_EQ(mine.payload_variant.my_info()->firmware_edition, 99);
     }},
    {"unnamed hw_model in node info", "22 05 12 03 28 C8 01", [](auto& b) {
         // C8 01 is 72 + 128 = 200, a model number without a name. It must survive the way back to
         // bytes too, not just the reading.
         auto f = from_radio(b);
         EXPECT_EQ(f.payload_variant.node_info()->user->hw_model, 200);
         EXPECT_EQ(to_hex(from_radio_encode(f)), to_hex(b));
     }},
    {"get_channel_response twice merges", "12 02 08 03 12 02 18 01", [](auto& b) {
         // The first part sets the index and the second the role. Had the second replaced the
         // first, index would be back at 0.
         auto a = admin_of(b);
         ASSERT_NE(a.payload_variant.get_channel_response(), nullptr);
         EXPECT_EQ(a.payload_variant.get_channel_response()->index, 3);
         EXPECT_EQ(a.payload_variant.get_channel_response()->role, Channel::Role::PRIMARY);
     }},
    {"set_owner then set_channel", "82 02 00 8A 02 00", [](auto& b) {
         // Keys 82 02 and 8A 02 are numbers 32 and 33. Both messages are empty, so the choice
         // rests on the keys alone.
         auto a = admin_of(b);
         EXPECT_EQ(a.payload_variant.set_owner(), nullptr);
         EXPECT_NE(a.payload_variant.set_channel(), nullptr);
     }},
    {"admin numbers 9, 30, 60, 80, 105 skipped", "48 01 F0 01 00 E0 03 00 80 05 00 C8 06 00 18 01", [](auto& b) {
         // The skipped numbers carry varints, some with two-byte keys such as F0 01 = 240 = 30 <<
         // 3. Losing count in any of them would hide the 18 01 at the end.
         auto a = admin_of(b);
         ASSERT_NE(a.payload_variant.get_owner_request(), nullptr);
         EXPECT_TRUE(*a.payload_variant.get_owner_request());
     }},
    {"second passkey wins", "AA 06 01 01 AA 06 01 02", [](auto& b) {
         // A byte string met twice is replaced, not joined: the result is 02, not 01 02.
         EXPECT_EQ(admin_of(b).session_passkey, (Bytes{2}));
     }},
    {"metadata fields 13 and 15 skipped", "6A 04 68 01 78 01", [](auto& b) {
         // 68 and 78 are 13 << 3 and 15 << 3. With both skipped, the record is present but equal
         // to a default one.
         auto a = admin_of(b);
         ASSERT_NE(a.payload_variant.get_device_metadata_response(), nullptr);
         EXPECT_EQ(*a.payload_variant.get_device_metadata_response(), DeviceMetadata{});
     }},
    {"node_filter twice and home from the second map_data", "F2 02 0E 62 02 08 01 62 02 10 01 7A 00 7A 02 0A 00",
     [](auto& b) {
         // Merging applies to nested messages outside a one-of as well: each node_filter part sets
         // one switch and both stay on. The first map_data is empty and the second supplies home.
         auto a = admin_of(b);
         const DeviceUIConfig* ui = a.payload_variant.store_ui_config();
         ASSERT_NE(ui, nullptr);
         ASSERT_TRUE(ui->node_filter.has_value());
         EXPECT_TRUE(ui->node_filter->unknown_switch);
         EXPECT_TRUE(ui->node_filter->offline_switch);
         ASSERT_TRUE(ui->map_data.has_value());
         EXPECT_TRUE(ui->map_data->home.has_value());
     }},
    {"calibration_data keeps the second", "F2 02 06 72 01 01 72 01 02", [](auto& b) {
         // The same last-value rule for bytes, here two messages deep.
         EXPECT_EQ(admin_of(b).payload_variant.store_ui_config()->calibration_data, (Bytes{2}));
     }},
    {"sessionkey with an inner field", "92 02 04 4A 02 08 01", [](auto& b) {
         // The inner field 08 01 is skipped, and the member is still selected by its own key.
         EXPECT_NE(admin_of(b).payload_variant.set_config()->payload_variant.sessionkey(), nullptr);
     }},
    {"ignore_incoming packed", "92 02 08 32 06 BA 06 03 01 AC 02", [](auto& b) {
         // Key BA 06 is 826 = 103 << 3 | 2, the packed form of the field that the encoder writes
         // under B8 06. Its three bytes hold 01 and AC 02.
         auto a = admin_of(b);
         EXPECT_EQ(a.payload_variant.set_config()->payload_variant.lora()->ignore_incoming,
                   (std::vector<std::uint32_t>{1, 300}));
     }},
    {"ignore_incoming packed, single and empty run mixed", "92 02 0E 32 0C BA 06 03 01 02 03 B8 06 04 BA 06 00",
     [](auto& b) {
         // The run, the single element and the run of length 0 are read one after the other; the
         // empty run adds nothing and must not clear the list.
         EXPECT_EQ(admin_of(b).payload_variant.set_config()->payload_variant.lora()->ignore_incoming,
                   (std::vector<std::uint32_t>{1, 2, 3, 4}));
     }},
    {"lora twice merges", "92 02 0C 32 05 10 03 B8 06 01 32 03 B8 06 02", [](auto& b) {
         // The record is named because lora points into it for the rest of the checks.
         const auto a = admin_of(b);
         auto* lora = a.payload_variant.set_config()->payload_variant.lora();
         ASSERT_NE(lora, nullptr);
         // The scalar from the first part stays, as the second doesn't mention it, while the
         // repeated field collects an element from each part.
         EXPECT_EQ(lora->modem_preset, 3);
         EXPECT_EQ(lora->ignore_incoming, (std::vector<std::uint32_t>{1, 2}));
     }},
    {"lora then device leaves device", "92 02 06 32 02 10 03 0A 00", [](auto& b) {
         // The replacement rule holds inside a nested one-of: the empty device section ends the
         // lora section although lora had a value set.
         const auto a = admin_of(b);
         auto* c = a.payload_variant.set_config();
         EXPECT_EQ(c->payload_variant.lora(), nullptr);
         EXPECT_NE(c->payload_variant.device(), nullptr);
     }},
    {"config number 11 skipped", "92 02 04 58 01 0A 00", [](auto& b) {
         // 58 is 11 << 3, a number without a member, so the choice is made by the device section
         // after it.
         EXPECT_NE(admin_of(b).payload_variant.set_config()->payload_variant.device(), nullptr);
     }},
    {"mqtt then serial leaves serial; mqtt twice merges", "9A 02 08 0A 02 08 01 0A 02 28 01", [](auto& b) {
         // Two mqtt parts set one flag each, and both flags must survive the merge.
         const auto a = admin_of(b);
         auto* mqtt = a.payload_variant.set_module_config()->payload_variant.mqtt();
         ASSERT_NE(mqtt, nullptr);
         EXPECT_TRUE(mqtt->enabled);
         EXPECT_TRUE(mqtt->encryption_enabled);
         // A separate input for the other half of the row's name: serial after mqtt leaves no
         // mqtt.
         auto other = admin_of(hex("9A 02 04 0A 00 12 00"));
         EXPECT_EQ(other.payload_variant.set_module_config()->payload_variant.mqtt(), nullptr);
         EXPECT_NE(other.payload_variant.set_module_config()->payload_variant.serial(), nullptr);
     }},
    {"module numbers 18 and above skipped", "9A 02 05 90 01 00 12 00", [](auto& b) {
         // 90 01 is 144 = 18 << 3, one past mesh_beacon at 17, and has to be skipped as a two-byte
         // key.
         EXPECT_NE(admin_of(b).payload_variant.set_module_config()->payload_variant.serial(), nullptr);
     }},
    {"empty profile", "", [](auto& b) { EXPECT_EQ(profile_of(b), DeviceProfile{}); }},
    {"profile containers present and empty", "22 00 2A 00", [](auto& b) {
         // The containers are optional, so comparing with a default record also proves that they
         // are present; an absent one would not be equal.
         auto p = profile_of(b);
         EXPECT_EQ(p.config, LocalConfig{});
         EXPECT_EQ(p.module_config, LocalModuleConfig{});
     }},
    {"is_unmessagable 48 00 false, 48 05 true", "48 00", [](auto& b) {
         // A bool is read from a varint, and any value other than 0 counts as true, so 05 is
         // accepted.
         EXPECT_EQ(profile_of(b).is_unmessagable, false);
         EXPECT_EQ(profile_of(hex("48 05")).is_unmessagable, true);
     }},
    {"security and version inside config", "22 04 4A 00 40 07", [](auto& b) {
         // security (4A) comes before version (40) here, against the encoder's order; the decoder
         // must take fields in any order.
         auto p = profile_of(b);
         EXPECT_EQ(p.config->security, Config::SecurityConfig{});
         EXPECT_EQ(p.config->version, 7u);
     }},
    {"4A inside module_config is audio", "2A 04 4A 02 10 05", [](auto& b) {
         // In ModuleConfig the key 4A belongs to remote hardware; inside LocalModuleConfig number
         // 9 is audio. This guards against one container using the other's numbers.
         EXPECT_EQ(profile_of(b).module_config->audio->ptt_pin, 5u);
     }},
    {"two config fields merge", "22 04 32 02 10 03 22 04 32 02 40 02", [](auto& b) {
         // The merge has to reach through config into lora, since each part carries one field: 10
         // 03 for the preset and 40 02 for the hop limit.
         auto p = profile_of(b);
         EXPECT_EQ(p.config->lora->modem_preset, 3);
         EXPECT_EQ(p.config->lora->hop_limit, 2u);
     }},
    {"profile number 11 skipped", "58 01 0A 01 41", [](auto& b) { EXPECT_EQ(profile_of(b).long_name, "A"); }},
    {"telemetry variant replaced by another", "12 02 08 32 1A 05 0D 00 00 C0 3F", [](auto& b) {
         // The battery level 50 read first is lost with its member when the environment metrics
         // arrive.
         auto t = must(telemetry_decode(b));
         EXPECT_EQ(t.variant.device_metrics(), nullptr);
         EXPECT_EQ(t.variant.environment_metrics()->temperature, 1.5f);
     }},
    {"telemetry same variant merges", "12 02 08 32 12 05 15 00 00 C0 3F", [](auto& b) {
         // The same member twice keeps the battery level (hex 32 is 50) and adds the voltage,
         // whose bytes 00 00 C0 3F are 1.5.
         auto t = must(telemetry_decode(b));
         EXPECT_EQ(t.variant.device_metrics()->battery_level, 50u);
         EXPECT_EQ(t.variant.device_metrics()->voltage, 1.5f);
     }},
    {"telemetry field 10 skipped", "52 00", [](auto& b) { EXPECT_EQ(must(telemetry_decode(b)), Telemetry{}); }},
    {"one_wire_temperature packed", "1A 0B BA 01 08 00 00 C0 3F 00 00 00 40", [](auto& b) {
         // The encoder writes this field one element per key BD 01; here a packed run of 8 bytes
         // under BA 01 must give the same two floats.
         EXPECT_EQ(must(telemetry_decode(b)).variant.environment_metrics()->one_wire_temperature,
                   (std::vector<float>{1.5f, 2.0f}));
     }},
    {"uint32 keeps the low 32 bits", "32 06 20 85 80 80 80 10", [](auto& b) {
         // The varint 85 80 80 80 10 is 5 + (16 << 28) = 4294967301, which is 2^32 + 5. It is cut
         // down to 32 bits and not refused.
         EXPECT_EQ(must(telemetry_decode(b)).variant.local_stats()->num_packets_tx, 5u);
     }},
    {"position field 24 dropped", "C0 01 05 18 01", [](auto& b) {
         // C0 01 is 192 = 24 << 3. Its value is passed over and the altitude 18 01 is all that is
         // written back.
         EXPECT_EQ(to_hex(position_encode(must(position_decode(b)))), "18 01");
     }},
    {"store and forward history", "08 41 1A 02 10 0F", [](auto& b) {
         // 1A selects the history member, and in it 10 0F is the window of 15.
         auto s = must(store_and_forward_decode(b));
         EXPECT_EQ(s.rr, StoreAndForward::RequestResponse::CLIENT_HISTORY);
         EXPECT_EQ(s.variant.history()->window, 15u);
     }},
    {"routing error_reason replaces a route; route packed or not", "0A 00 18 21", [](auto& b) {
         // 0A 00 first selects route_request; the enum member after it must end that choice just
         // as a message member would.
         auto r = must(routing_decode(b));
         EXPECT_EQ(r.variant.route_request(), nullptr);
         ASSERT_NE(r.variant.error_reason(), nullptr);
         // route comes once as a single fixed32 (0D) and once as a packed run of four bytes (0A
         // 04). In the other list hex 19 and 7F are plain varints, 25 and 127; read as zig-zag, 19
         // would be -13.
         auto route = must(route_discovery_decode(hex("0D 01 00 00 00 0A 04 02 00 00 00 12 02 19 7F")));
         EXPECT_EQ(route.route, (std::vector<std::uint32_t>{1, 2}));
         EXPECT_EQ(route.snr_towards, (std::vector<std::int32_t>{25, 127}));
         // Decoded without the route in front, to show that the value itself is read: hex 21 is
         // 33.
         EXPECT_EQ(*must(routing_decode(hex("18 21"))).variant.error_reason(), Routing::Error::NOT_AUTHORIZED);
     }},
};

// Carries the parameter type for the readings; there is no shared set-up.
class MessageReading : public testing::TestWithParam<Reading> {};

// The row makes the assertions, so this just parses the hex and calls it.
TEST_P(MessageReading, DecodesAsExpected) { GetParam().check(hex(GetParam().bytes)); }

// Same mapping as golden_name: letters and digits stay, all else becomes an underscore.
std::string reading_name(const testing::TestParamInfo<Reading>& info) {
    std::string out;
    // Again cast to unsigned char before std::isalnum, which must not be given a negative value.
    for (const char* c = info.param.name; *c; ++c) out += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
    return out;
}

INSTANTIATE_TEST_SUITE_P(Bytes, MessageReading, testing::ValuesIn(kReadings), reading_name);

// Bytes that fail, with the full error sentence.
struct Failure {
    // Name of the row, made into a test name by failure_name and so unique in the same way.
    const char* name;
    // The decoder wrapped by failing(), which gives text whatever the record type is.
    std::function<std::string(const Bytes&)> decode;
    const char* bytes;
    // The sentence after kPrefix: the field path, innermost first, and then the cause.
    const char* error;
};

// Wraps a decoder of any record type so that rows for different messages fit one table.
template <class T>
std::function<std::string(const Bytes&)> failing(DecodeResult<T> (*dec)(std::span<const std::uint8_t>)) {
    // dec is captured by value, since the parameter is gone when the test calls the lambda.
    return [dec](const Bytes& b) {
        auto r = dec(b);
        // Input that decodes after all gives the text "decoded", so the row fails on the string
        // comparison and shows what happened.
        return r ? std::string("decoded") : r.error().text();
    };
}

// Common start of the error texts, added in the test so that the rows hold just what differs.
const std::string kPrefix = "failed to decode Protobuf message: ";

// The wire type is judged before the value is read: "display width" ends right after key 0D, yet
// its error is the wire type, not an underflow. In "packed run past its length" the run claims 6
// bytes; the first float takes 4 and the second needs 2 more than remain. The input does go on
// with 28 01, so the error is the exceeded length. Key 0 has no field to name, so just the
// enclosing path appears, if there is one. Spellings such as sp_o2 and TakConfig are part of the
// expected text.
const Failure kFailures[] = {
    {"LogRecord time as a varint", failing(from_radio_decode), "32 02 10 05",
     "LogRecord.time: FromRadio.payload_variant: invalid wire type: Varint (expected ThirtyTwoBit)"},
    {"device role length-delimited", failing(from_radio_decode), "2A 04 0A 02 0A 00",
     "DeviceConfig.role: Config.payload_variant: FromRadio.payload_variant: invalid wire type: LengthDelimited "
     "(expected Varint)"},
    {"display width inside metadata", failing(from_radio_decode), "6A 04 82 01 01 0D",
     "DisplayInfo.width: DeviceMetadata.display: FromRadio.payload_variant: invalid wire type: ThirtyTwoBit "
     "(expected Varint)"},
    {"frame id as fixed32", failing(from_radio_decode), "0D 00 00 00 00",
     "FromRadio.id: invalid wire type: ThirtyTwoBit (expected Varint)"},
    {"get_channel_request length-delimited", failing(admin_message_decode), "0A 00",
     "AdminMessage.payload_variant: invalid wire type: LengthDelimited (expected Varint)"},
    {"passkey as a varint", failing(admin_message_decode), "A8 06 01",
     "AdminMessage.session_passkey: invalid wire type: Varint (expected LengthDelimited)"},
    {"channel past the input", failing(admin_message_decode), "12 05 08 01",
     "AdminMessage.payload_variant: buffer underflow"},
    {"config past the input", failing(admin_message_decode), "92 02 05 32 00",
     "AdminMessage.payload_variant: buffer underflow"},
    {"lora past the input", failing(admin_message_decode), "92 02 02 32 05",
     "Config.payload_variant: AdminMessage.payload_variant: buffer underflow"},
    {"ignore_incoming as fixed32", failing(admin_message_decode), "92 02 08 32 06 BD 06 01 00 00 00",
     "LoRaConfig.ignore_incoming: Config.payload_variant: AdminMessage.payload_variant: invalid wire type: "
     "ThirtyTwoBit (expected Varint)"},
    {"mqtt address not UTF-8", failing(module_config_decode), "0A 04 12 02 C3 28",
     "MqttConfig.address: ModuleConfig.payload_variant: invalid string value: data is not UTF-8 encoded"},
    {"pin type length-delimited", failing(module_config_decode), "4A 04 1A 02 1A 00",
     "RemoteHardwarePin.r#type: RemoteHardwareConfig.available_pins: ModuleConfig.payload_variant: invalid wire "
     "type: LengthDelimited (expected Varint)"},
    {"tak role length-delimited", failing(module_config_decode), "82 01 02 12 00",
     "TakConfig.role: ModuleConfig.payload_variant: invalid wire type: LengthDelimited (expected Varint)"},
    {"scd4x set_asc as fixed32", failing(admin_message_decode), "BA 06 07 0A 05 0D 00 00 00 00",
     "Scd4xConfig.set_asc: SensorConfig.scd4x_config: AdminMessage.payload_variant: invalid wire type: "
     "ThirtyTwoBit (expected Varint)"},
    {"version length-delimited in LocalModuleConfig", failing(device_profile_decode), "2A 02 42 00",
     "LocalModuleConfig.version: DeviceProfile.module_config: invalid wire type: LengthDelimited (expected Varint)"},
    {"tzdef not UTF-8", failing(device_profile_decode), "22 06 0A 04 5A 02 C3 28",
     "DeviceConfig.tzdef: LocalConfig.device: DeviceProfile.config: invalid string value: data is not UTF-8 "
     "encoded"},
    {"profile key 0", failing(device_profile_decode), "00", "invalid tag value: 0"},
    {"telemetry time short", failing(telemetry_decode), "0D 01 02 03", "Telemetry.time: buffer underflow"},
    {"voltage as a varint", failing(telemetry_decode), "12 02 10 01",
     "DeviceMetrics.voltage: Telemetry.variant: invalid wire type: Varint (expected ThirtyTwoBit)"},
    {"key 0 in metrics", failing(telemetry_decode), "12 01 00", "Telemetry.variant: invalid tag value: 0"},
    {"packed run past its length", failing(telemetry_decode), "1A 0B BA 01 06 00 00 00 00 00 00 28 01",
     "EnvironmentMetrics.one_wire_temperature: Telemetry.variant: delimited length exceeded"},
    {"spO2 as fixed32", failing(telemetry_decode), "3A 05 15 00 00 00 00",
     "HealthMetrics.sp_o2: Telemetry.variant: invalid wire type: ThirtyTwoBit (expected Varint)"},
    {"user_string not UTF-8", failing(telemetry_decode), "42 04 4A 02 FF FE",
     "HostMetrics.user_string: Telemetry.variant: invalid string value: data is not UTF-8 encoded"},
    {"position time as a varint", failing(position_decode), "20 01",
     "Position.time: invalid wire type: Varint (expected ThirtyTwoBit)"},
    {"PDOP length-delimited", failing(position_decode), "5A 00",
     "Position.pdop: invalid wire type: LengthDelimited (expected Varint)"},
    {"history window length-delimited", failing(store_and_forward_decode), "1A 02 12 00",
     "History.window: StoreAndForward.variant: invalid wire type: LengthDelimited (expected Varint)"},
};

// A suite of its own, as the parameter type differs from the other two tables.
class MessageFailure : public testing::TestWithParam<Failure> {};

// Compares the whole sentence, so a change to a path, a type name or the order of nesting shows up
// here.
TEST_P(MessageFailure, FailsWithTheSentence) {
    const Failure& f = GetParam();
    EXPECT_EQ(f.decode(hex(f.bytes)), kPrefix + f.error);
}

// Third copy of the name mapping, since each table has its own parameter type.
std::string failure_name(const testing::TestParamInfo<Failure>& info) {
    std::string out;
    // The loop stops at the terminating zero of the name.
    for (const char* c = info.param.name; *c; ++c) out += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
    return out;
}

INSTANTIATE_TEST_SUITE_P(Bytes, MessageFailure, testing::ValuesIn(kFailures), failure_name);

// Checks both lookups at the edges of the gaps in the numbering, where a table shifted by one
// entry would show first.
TEST(HardwareModel, ValidityAndNames) {
    // The number is streamed into the message because the loop would otherwise not tell which
    // value failed.
    for (std::int32_t named : {0, 1, 146, 152, 255}) EXPECT_TRUE(hardware_model_from_i32(named)) << named;
    // 147 to 151 and 153 to 254 are numbers no source names.
    for (std::int32_t unnamed : {147, 151, 153, 254, 256, -1, std::numeric_limits<std::int32_t>::min()})
        EXPECT_FALSE(hardware_model_from_i32(unnamed)) << unnamed;
    // Names are looked up by number. The ones checked lie at both ends and past the first gap.
    EXPECT_EQ(hardware_model_name(0), "UNSET");
    EXPECT_EQ(hardware_model_name(1), "TLORA_V2");
    EXPECT_EQ(hardware_model_name(152), "HELTEC_MESH_POCKET_V2");
    EXPECT_EQ(hardware_model_name(255), "PRIVATE_HW");
    // A number without a name gives an empty string, so callers can test for it.
    EXPECT_EQ(hardware_model_name(200), "");
    int named = 0;
    // has_value() adds 0 or 1, which makes the sum a count of the accepted numbers.
    for (int v = 0; v < 256; ++v) named += hardware_model_from_i32(v).has_value();
    // Of 256 numbers, 5 (147 to 151) and 102 (153 to 254) have no name: 256 - 5 - 102 = 149.
    // Adding a model means changing this count.
    EXPECT_EQ(named, 149);
}

}  // namespace
}  // namespace zorvi::meshtastic

namespace zorvi::meshtastic {
namespace {

// Every section present with a few values set, so that each container's layout is exercised.
LocalConfig full_local_config() {
    // All eight sections must be created here, because configuration_burst dereferences each of
    // them without a test.
    LocalConfig c;
    c.device.emplace().role = Config::DeviceConfig::Role::ROUTER;
    c.device->tzdef = "CET-1CEST";
    c.position.emplace().position_flags = 3;
    // Bit 40 lies beyond 32 bits, so a field cut to 32 bits would come back as 0.
    c.power.emplace().powermon_enables = 1ull << 40;
    // The arrow is valid because the line before has created the section; the same holds for
    // device above.
    c.power->adc_multiplier_override = 2.5f;
    auto& net = c.network.emplace();
    net.wifi_ssid = "mesh";
    net.ipv4_config.emplace().gateway = 0x0101A8C0;
    c.display.emplace().use_12h_clock = true;
    auto& lora = c.lora.emplace();
    lora.region = Config::LoRaConfig::RegionCode::EU_868;
    // Negative, so the encoded length has to count a ten-byte varint.
    lora.tx_power = -3;
    // One value of one varint byte and one of three: 70000 is above 16383, the most that two bytes
    // hold.
    lora.ignore_incoming = {7, 70000};
    lora.serial_hal_only = true;
    c.bluetooth.emplace().fixed_pin = 123456;
    // Keep this below 128. SectionKeysFollowTheContainer steps over the version as a single byte
    // and would lose its place with a longer varint.
    c.version = 30;
    auto& sec = c.security.emplace();
    sec.public_key = Bytes(32, 0xAA);
    // The second key is empty and must still be there after decoding.
    sec.admin_key = {Bytes(32, 1), Bytes{}};
    sec.packet_signature_policy = 2;
    return c;
}

// The counterpart for the modules. It fills all seventeen sections, and configuration_burst relies
// on that in the same way.
LocalModuleConfig full_local_module_config() {
    LocalModuleConfig m;
    m.mqtt.emplace().address = "mqtt.example";
    m.mqtt->map_report_settings.emplace().position_precision = 14;
    m.serial.emplace().baud = ModuleConfig::SerialConfig::Serial_Baud::BAUD_921600;
    m.external_notification.emplace().nag_timeout = 60;
    m.store_forward.emplace().records = 100;
    m.range_test.emplace().clear_on_reboot = true;
    m.telemetry.emplace().air_quality_screen_enabled = true;
    m.canned_message.emplace().allow_input_source = "rotEnc1";
    m.version = 22;
    m.audio.emplace().bitrate = 10;
    auto& rh = m.remote_hardware.emplace();
    // The second pin is left at its defaults, so an empty element is tested among the filled ones.
    rh.available_pins = {{.gpio_pin = 4, .name = "led", .type = 2}, {}};
    m.neighbor_info.emplace().update_interval = 900;
    m.ambient_lighting.emplace().blue = 255;
    m.detection_sensor.emplace().name = "door";
    // A negative threshold, again ten bytes as a varint.
    m.paxcounter.emplace().ble_threshold = -80;
    m.statusmessage.emplace().node_status = "ok";
    m.traffic_management.emplace().unknown_packet_threshold = 5;
    m.tak.emplace().role = 8;
    auto& beacon = m.mesh_beacon.emplace();
    beacon.broadcast_offer_channel.emplace().psk = {1};
    // Present with value 0, which must not come back as absent.
    beacon.broadcast_offer_preset = 0;
    // region 37 and preset 16 sit beside a channel index that is present as 0, so one target mixes
    // zero and non-zero optionals.
    beacon.broadcast_targets.push_back({.preset = 16, .region = 37, .channel_index = 0u});
    return m;
}

// Round trips of the filled containers, first each alone and then both inside a DeviceProfile. If
// just the last check fails, the fault lies in the profile and not in the sections.
TEST(LocalContainers, BuiltInFullDecodeBackEqual) {
    const LocalConfig config = full_local_config();
    const Bytes c = local_config_encode(config);
    // The computed length must be the number of bytes written. A nested message carries its length
    // in front, so a wrong count would spoil what follows it.
    EXPECT_EQ(c.size(), local_config_encoded_len(config));
    EXPECT_EQ(must(local_config_decode(c)), config);

    const LocalModuleConfig modules = full_local_module_config();
    const Bytes m = local_module_config_encode(modules);
    EXPECT_EQ(m.size(), local_module_config_encoded_len(modules));
    EXPECT_EQ(must(local_module_config_decode(m)), modules);

    // Copies both containers into the profile and adds a position and a false is_licensed, which
    // must stay present.
    DeviceProfile profile{.long_name = "Base", .short_name = "B", .config = config, .module_config = modules,
                          .fixed_position = Position{.latitude_i = 515000000}, .is_licensed = false};
    EXPECT_EQ(must(device_profile_decode(device_profile_encode(profile))), profile);
}

// The same section record gets a different key depending on the container that holds it.
TEST(LocalContainers, SectionKeysFollowTheContainer) {
    // security is 42 in Config and 4A in LocalConfig; tak 82 01 and 8A 01; mesh_beacon 8A 01 and 92 01.
    Config in_config;
    // An empty section is enough: two bytes, key and length 0, show the number directly.
    in_config.payload_variant.set_security({});
    EXPECT_EQ(to_hex(config_encode(in_config)), "42 00");
    EXPECT_EQ(to_hex(local_config_encode({.security = Config::SecurityConfig{}})), "4A 00");
    ModuleConfig in_module;
    // mesh_beacon is 17 in ModuleConfig, 138 = 17 << 3 | 2, and 18 in LocalModuleConfig, 146 = 18
    // << 3 | 2.
    in_module.payload_variant.set_mesh_beacon({});
    EXPECT_EQ(to_hex(module_config_encode(in_module)), "8A 01 00");
    EXPECT_EQ(to_hex(local_module_config_encode({.mesh_beacon = ModuleConfig::MeshBeaconConfig{}})), "92 01 00");
    // Every LocalConfig section sits at its own number: 1 to 7 keyed 0A to 3A, security 4A.
    const Bytes all = local_config_encode(full_local_config());
    // Collects the top-level keys in wire order by walking the encoded bytes by hand, without help
    // from the decoder.
    std::vector<std::uint8_t> keys;
    // The loop has no step of its own: each pass moves r past one whole field, so r lands either
    // on the next key or on the end.
    for (auto r = all.begin(); r != all.end();) {
        // Reading one byte as a key works because the numbers here are at most 9; from 16 on a key
        // takes two.
        keys.push_back(*r++);
        if (keys.back() == 0x40) { ++r; continue; }  // version 30, a one-byte varint
        // Reads the section's length, a varint with the low seven bits first: AC 02 would give 44
        // + (2 << 7) = 300. The loop takes the bytes that have the continuation bit.
        std::size_t len = 0;
        int shift = 0;
        while (*r & 0x80) len |= std::size_t(*r++ & 0x7F) << shift, shift += 7;
        // The last length byte has no continuation bit, so it ends the loop and is added here at
        // the shift reached.
        len |= std::size_t(*r++) << shift;
        // Jumps over the section's body, which keeps the keys nested in it out of the list. The
        // cast gives the signed type that iterators step by.
        r += static_cast<std::ptrdiff_t>(len);
    }
    // The order matters as much as the values: version (40) stands between bluetooth (3A) and
    // security (4A).
    EXPECT_EQ(to_hex(keys), "0A 12 1A 22 2A 32 3A 40 4A");
}

// A radio's whole configuration handshake: its own node, hundreds of nodes, channels, every config
// and module section and the end marker, each frame decoded on its own.
std::vector<Bytes> configuration_burst(int nodes) {
    // Each entry is one complete encoded FromRadio, not a piece of a longer stream.
    std::vector<Bytes> frames;
    // Ids start at 1 because a plain field with value 0 would be left out of the frame.
    std::uint32_t id = 1;
    // Takes the frame by value and puts the next id on that copy, so the caller's f can be used
    // again for the next payload.
    auto push = [&](FromRadio f) {
        f.id = id++;
        frames.push_back(from_radio_encode(f));
    };
    // One record serves for all frames: each setter selects a new payload member and drops the one
    // before.
    FromRadio f;
    f.payload_variant.set_my_info({.my_node_num = 0x1234, .pio_env = "rak4631", .nodedb_count = 300});
    push(f);
    f.payload_variant.set_metadata({.firmware_version = "2.7.20", .hw_model = HardwareModel::PRIVATE_HW});
    push(f);
    for (int i = 0; i < nodes; ++i) {
        // Numbers, times and positions depend on i, so the node frames differ from one another.
        NodeInfo n{.num = 0x1000u + i, .snr = 6.25f, .last_heard = 1700000000u + i};
        // i % 160 runs through models without a name too, such as 147 to 151, so with 400 nodes
        // the burst also shows that those numbers survive.
        n.user = User{.id = "!0000" + std::to_string(1000 + i), .long_name = "Node " + std::to_string(i),
                      .short_name = "N" + std::to_string(i % 100), .hw_model = i % 160,
                      .public_key = Bytes(32, static_cast<std::uint8_t>(i))};
        n.position = Position{.latitude_i = 515000000 + i, .longitude_i = -1000000 - i, .altitude = 30, .time = 5};
        // Optional scalars, so they are written because they are set and not because they differ
        // from zero.
        n.device_metrics = DeviceMetrics{.battery_level = 90u, .voltage = 4.1f, .uptime_seconds = 3600u};
        // Set for one node in three, so frames with and without the optional field both occur.
        if (i % 3 == 0) n.hops_away = 2u;
        // n can be moved from here, as the next pass builds a new one.
        f.payload_variant.set_node_info(std::move(n));
        push(f);
    }
    // Eight channels, the first with role 1, the number the reading rows know as PRIMARY. Its
    // index 0 is a default and isn't written.
    for (int i = 0; i < 8; ++i) {
        Channel ch{.index = i, .settings = ChannelSettings{.psk = {1}, .name = "ch" + std::to_string(i)},
                   .role = i == 0 ? 1 : 2};
        f.payload_variant.set_channel(std::move(ch));
        push(f);
    }
    // Source of sections 1 to 8. The case numbers follow Config, where security is 8, and not
    // LocalConfig, where it is 9.
    const LocalConfig lc = full_local_config();
    for (int section = 1; section <= 10; ++section) {
        Config c;
        // One section per frame: the one-of in Config can hold a single member, so ten frames are
        // needed.
        switch (section) {
        case 1: c.payload_variant.set_device(*lc.device); break;
        case 2: c.payload_variant.set_position(*lc.position); break;
        case 3: c.payload_variant.set_power(*lc.power); break;
        case 4: c.payload_variant.set_network(*lc.network); break;
        case 5: c.payload_variant.set_display(*lc.display); break;
        case 6: c.payload_variant.set_lora(*lc.lora); break;
        case 7: c.payload_variant.set_bluetooth(*lc.bluetooth); break;
        case 8: c.payload_variant.set_security(*lc.security); break;
        // LocalConfig has no sessionkey and no device_ui, so these two are made on the spot.
        case 9: c.payload_variant.set_sessionkey({}); break;
        default: c.payload_variant.set_device_ui({.version = 1, .language = 31}); break;
        }
        f.payload_variant.set_config(std::move(c));
        push(f);
    }
    // The same for the modules, in ModuleConfig's numbering: audio is 8 here because there is no
    // version between the sections.
    const LocalModuleConfig lm = full_local_module_config();
    for (int section = 1; section <= 17; ++section) {
        ModuleConfig m;
        // Refers to the one-of of this pass's m, so it must be used before m is moved into the
        // frame.
        auto& v = m.payload_variant;
        switch (section) {
        case 1: v.set_mqtt(*lm.mqtt); break;
        case 2: v.set_serial(*lm.serial); break;
        case 3: v.set_external_notification(*lm.external_notification); break;
        case 4: v.set_store_forward(*lm.store_forward); break;
        case 5: v.set_range_test(*lm.range_test); break;
        case 6: v.set_telemetry(*lm.telemetry); break;
        case 7: v.set_canned_message(*lm.canned_message); break;
        case 8: v.set_audio(*lm.audio); break;
        case 9: v.set_remote_hardware(*lm.remote_hardware); break;
        case 10: v.set_neighbor_info(*lm.neighbor_info); break;
        case 11: v.set_ambient_lighting(*lm.ambient_lighting); break;
        case 12: v.set_detection_sensor(*lm.detection_sensor); break;
        case 13: v.set_paxcounter(*lm.paxcounter); break;
        case 14: v.set_statusmessage(*lm.statusmessage); break;
        case 15: v.set_traffic_management(*lm.traffic_management); break;
        case 16: v.set_tak(*lm.tak); break;
        // Takes section 17. If the loop bound is raised, add a case, or the beacon would be sent
        // twice.
        default: v.set_mesh_beacon(*lm.mesh_beacon); break;
        }
        f.payload_variant.set_moduleConfig(std::move(m));
        push(f);
    }
    // The end marker goes last; the test below reads it from the final frame.
    f.payload_variant.set_config_complete_id(69420);
    push(f);
    return frames;
}

// Decodes and encodes each frame by itself and counts the kinds, so a payload read as the wrong
// member is noticed.
TEST(ConfigurationBurst, EveryFrameDecodes) {
    const auto frames = configuration_burst(400);
    // One my_info, one metadata, the nodes, 8 channels, 10 configs, 17 modules and the end marker:
    // 438 frames. Change the terms together with configuration_burst.
    ASSERT_EQ(frames.size(), 1u + 1u + 400u + 8u + 10u + 17u + 1u);
    int nodes = 0, configs = 0, modules = 0;
    for (const Bytes& frame : frames) {
        auto f = from_radio_decode(frame);
        // Stops at the first bad frame, since the checks after it read the decoded record.
        ASSERT_TRUE(f.has_value()) << f.error().text();
        // The comparison gives 0 or 1, so each line counts the frames that hold its member.
        nodes += f->payload_variant.node_info() != nullptr;
        configs += f->payload_variant.config() != nullptr;
        modules += f->payload_variant.moduleConfig() != nullptr;
        // Byte equality works here because the frames come from the same encoder and hold no
        // unknown fields.
        EXPECT_EQ(from_radio_encode(*f), frame);
    }
    EXPECT_EQ(nodes, 400);
    EXPECT_EQ(configs, 10);
    EXPECT_EQ(modules, 17);
    // The last frame must be the end marker, with the id that was put in.
    auto last = from_radio_decode(frames.back());
    EXPECT_EQ(*last->payload_variant.config_complete_id(), 69420u);
}

// Follows the path a settings reader would take: find a message by name, a field in it, and then
// the message or enum that the field's type_name refers to.
TEST(EmbeddedSchema, ResolvesTheSettingMessagesByName) {
    const EmbeddedSchema& schema = embedded_schema();
    // Both calls must return the same object, so pointers taken from one call can be used along
    // with those from another.
    EXPECT_EQ(&schema, &embedded_schema());
    // Pins which file comes first in the descriptor set.
    ASSERT_EQ(schema.descriptor_set().file.front().name, "meshtastic/portnums.proto");

    const MessageType* local = schema.find_message(".meshtastic.LocalConfig");
    ASSERT_NE(local, nullptr);
    // Joins the names in the order the fields are stored, so one comparison covers both the set of
    // sections and their order.
    std::string sections;
    for (const auto& f : *local->fields) sections += f.name + " ";
    EXPECT_EQ(sections, "device position power network display lora bluetooth version security ");
    const FieldDescriptorProto* lora = EmbeddedSchema::find_field(*local, "lora");
    ASSERT_NE(lora, nullptr);
    // Type names are full and start with a dot, the form that find_message expects.
    EXPECT_EQ(lora->type_name, ".meshtastic.Config.LoRaConfig");
    EXPECT_EQ(lora->type, 11);  // TYPE_MESSAGE
    // A scalar field has no type to look up, so its type_name is empty.
    EXPECT_EQ(EmbeddedSchema::find_field(*local, "version")->type_name, "");

    // The name from the field is passed on unchanged; this is the step from a section to its
    // contents.
    const MessageType* lora_msg = schema.find_message(lora->type_name);
    ASSERT_NE(lora_msg, nullptr);
    const FieldDescriptorProto* ignore = EmbeddedSchema::find_field(*lora_msg, "ignore_incoming");
    ASSERT_NE(ignore, nullptr);
    EXPECT_EQ(ignore->label, 3);  // LABEL_REPEATED
    // The same number as in the byte rows, where the key B8 06 is 824 = 103 << 3.
    EXPECT_EQ(ignore->number, 103);
    const FieldDescriptorProto* preset = EmbeddedSchema::find_field(*lora_msg, "modem_preset");
    // An enum field names its type in type_name as well, but it is looked up with find_enum.
    const EnumDescriptorProto* presets = schema.find_enum(preset->type_name);
    ASSERT_NE(presets, nullptr);
    // Gives pairs of name and number in declaration order, which is what front() and back() rely
    // on below.
    const auto values = EmbeddedSchema::enum_values(*presets);
    // Numbers 0 to 16 make seventeen values; a preset added to the schema changes this count and
    // the last entry.
    ASSERT_EQ(values.size(), 17u);
    EXPECT_EQ(values.front(), (std::pair<std::string, std::int32_t>{"LONG_FAST", 0}));
    EXPECT_EQ(values.back(), (std::pair<std::string, std::int32_t>{"MEDIUM_TURBO", 16}));
    EXPECT_EQ(EmbeddedSchema::enum_values(*schema.find_enum(".meshtastic.Config.LoRaConfig.RegionCode")).size(), 38u);
    const auto flags = EmbeddedSchema::enum_values(*schema.find_enum(".meshtastic.Config.PositionConfig.PositionFlags"));
    // These values are bit flags: the last, 512, is 1 << 9.
    EXPECT_EQ(flags.back(), (std::pair<std::string, std::int32_t>{"SPEED", 512}));

    const MessageType* modules = schema.find_message(".meshtastic.LocalModuleConfig");
    ASSERT_NE(modules, nullptr);
    // Seventeen sections and the version.
    EXPECT_EQ(modules->fields->size(), 18u);
    // 18 here against 17 in ModuleConfig, the same shift that the key tests check in bytes.
    EXPECT_EQ(EmbeddedSchema::find_field(*modules, "mesh_beacon")->number, 18);
    EXPECT_EQ(EmbeddedSchema::find_field(*modules, "tak")->type_name, ".meshtastic.ModuleConfig.TAKConfig");

    const MessageType* channel = schema.find_message(".meshtastic.ChannelSettings");
    ASSERT_NE(channel, nullptr);
    EXPECT_EQ(EmbeddedSchema::find_field(*channel, "psk")->type, 12);  // TYPE_BYTES
    EXPECT_EQ(EmbeddedSchema::find_field(*channel, "module_settings")->type_name, ".meshtastic.ModuleSettings");
    // An unknown field name gives a null pointer, so callers must test before reading the result.
    EXPECT_EQ(EmbeddedSchema::find_field(*channel, "nothing"), nullptr);

    // proto3 optional members keep their presence marks; the codec's own descriptor messages are
    // not part of the embedded schema.
    const auto* beacon = schema.find_message(".meshtastic.ModuleConfig.MeshBeaconConfig");
    ASSERT_NE(beacon, nullptr);
    // The mark tells an optional scalar, which can be present as 0, from a plain one.
    EXPECT_TRUE(EmbeddedSchema::find_field(*beacon, "broadcast_offer_preset")->proto3_optional);
    EXPECT_EQ(schema.find_message(".zorvi.schema.FileDescriptorSet"), nullptr);
    // The leading dot is required: the name without it is not found, even though the message
    // exists.
    EXPECT_EQ(schema.find_message("meshtastic.LocalConfig"), nullptr);
}

}  // namespace
}  // namespace zorvi::meshtastic
