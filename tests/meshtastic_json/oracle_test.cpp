// Random records: our reader takes back what our writer wrote, and our JSON agrees with
// libprotobuf's own JSON of the same schema as unordered JSON.
//
// Compared only where the two sets of rules coincide, so the records hold finite floats and no
// -0.0 (libprotobuf writes "NaN" and "Infinity" as strings, and -0.0 as a member, where we write
// null or leave it out), and unnamed enum numbers only in what the radio hears and reports (both
// write the number there; in the settings and admin messages we fail).
// Floats are compared as 32-bit values: libprotobuf prints up to 9 digits where we print the
// shortest form, and both read back as the same float.
#include "meshtastic/admin.pb.h"
#include "meshtastic/channel.pb.h"
#include "meshtastic/config.pb.h"
#include "meshtastic/device_ui.pb.h"
#include "meshtastic/from_radio.pb.h"
#include "meshtastic/json.hpp"
#include "meshtastic/localonly.pb.h"
#include "meshtastic/mesh.pb.h"
#include "meshtastic/mesh_payloads.pb.h"
#include "meshtastic/module_config.pb.h"
#include "meshtastic/node.pb.h"
#include "meshtastic/telemetry.pb.h"

#include "json_oracle.hpp"

namespace zorvi::meshtastic {
namespace {

using json_test::check;
using json_test::check_each_alternative;
namespace pb = google::protobuf;

#define JSON_ORACLE(Name, Prefix, Seed, Rounds)                                                          \
    TEST(MeshtasticJsonOracle, Name) {                                                                   \
        check<::meshtastic::Name>(                                                                       \
            Seed, Rounds, [](const Bytes& b) { return Prefix##_decode(b); },                             \
            [](const Name& m) { return Prefix##_to_json(m); },                                           \
            [](const Name& m) { return Prefix##_to_json_text(m); },                                      \
            [](json::Value v) { return Prefix##_from_json(std::move(v)); });                             \
    }

JSON_ORACLE(ToRadio, to_radio, 11, 1500)
JSON_ORACLE(MeshPacket, mesh_packet, 12, 1500)
JSON_ORACLE(FromRadio, from_radio, 13, 2500)
JSON_ORACLE(NodeInfo, node_info, 14, 1000)
JSON_ORACLE(Telemetry, telemetry, 15, 1000)
JSON_ORACLE(Waypoint, waypoint, 16, 500)
JSON_ORACLE(AdminMessage, admin_message, 17, 1500)
JSON_ORACLE(LocalConfig, local_config, 18, 300)
JSON_ORACLE(LocalModuleConfig, local_module_config, 19, 300)
JSON_ORACLE(Config, config, 20, 500)
JSON_ORACLE(ModuleConfig, module_config, 21, 500)
JSON_ORACLE(Channel, channel, 22, 300)
JSON_ORACLE(DeviceUIConfig, device_ui_config, 23, 300)

// What the radio hears and reports, with enum numbers newer than the schema mixed in.
const std::set<std::string> kHeard = {
    "meshtastic.FromRadio", "meshtastic.ToRadio", "meshtastic.MeshPacket", "meshtastic.Data",
    "meshtastic.NodeInfo", "meshtastic.User", "meshtastic.Position", "meshtastic.MyNodeInfo",
    "meshtastic.DeviceMetadata", "meshtastic.DisplayInfo", "meshtastic.LogRecord", "meshtastic.XModem",
    "meshtastic.ClientNotification", "meshtastic.LockdownStatus", "meshtastic.LoRaRegionPresetMap",
    "meshtastic.LoRaPresetGroup", "meshtastic.LoRaRegionPresets", "meshtastic.DisplayFrame",
};

#define JSON_ORACLE_HEARD(Name, Prefix, Seed, Rounds)                                                    \
    TEST(MeshtasticJsonOracle, Name##WithUnnamedNumbers) {                                               \
        check<::meshtastic::Name>(                                                                       \
            Seed, Rounds, [](const Bytes& b) { return Prefix##_decode(b); },                             \
            [](const Name& m) { return Prefix##_to_json(m); },                                           \
            [](const Name& m) { return Prefix##_to_json_text(m); },                                      \
            [](json::Value v) { return Prefix##_from_json(std::move(v)); }, kHeard);                     \
    }

JSON_ORACLE_HEARD(FromRadio, from_radio, 31, 2500)
JSON_ORACLE_HEARD(ToRadio, to_radio, 32, 1000)
JSON_ORACLE_HEARD(NodeInfo, node_info, 33, 1000)
JSON_ORACLE_HEARD(DeviceMetadata, device_metadata, 34, 300)

// The records of the table of unnamed numbers, made by libprotobuf itself.
TEST(MeshtasticJsonOracle, UnnamedNumbersAsLibprotobufWritesThem) {
    const auto node = [](int hw, int role) {
        ::meshtastic::NodeInfo n;
        n.set_num(0x0a1b2c3d);
        n.mutable_user()->set_long_name("Neighbour");
        n.mutable_user()->set_hw_model(static_cast<::meshtastic::HardwareModel>(hw));
        n.mutable_user()->set_role(static_cast<::meshtastic::Config_DeviceConfig_Role>(role));
        return n;
    };
    const auto node_check = [](const ::meshtastic::NodeInfo& n) {
        json_test::check_one(
            n, [](const Bytes& b) { return node_info_decode(b); }, [](const NodeInfo& m) { return node_info_to_json(m); },
            [](const NodeInfo& m) { return node_info_to_json_text(m); },
            [](json::Value v) { return node_info_from_json(std::move(v)); });
    };
    for (int hw : {151, 153, 300}) node_check(node(hw, 0));
    node_check(node(43, 14));

    ::meshtastic::FromRadio from;
    from.mutable_packet()->set_priority(static_cast<::meshtastic::MeshPacket_Priority>(15));
    from.mutable_packet()->mutable_decoded()->set_portnum(::meshtastic::TELEMETRY_APP);
    ::meshtastic::Position pos;
    pos.set_latitude_i(515000000);
    pos.set_location_source(static_cast<::meshtastic::Position_LocSource>(7));
    *from.mutable_packet()->mutable_decoded()->mutable_payload() = pos.SerializeAsString();
    json_test::check_one(
        from, [](const Bytes& b) { return from_radio_decode(b); }, [](const FromRadio& m) { return from_radio_to_json(m); },
        [](const FromRadio& m) { return from_radio_to_json_text(m); },
        [](json::Value v) { return from_radio_from_json(std::move(v)); });
    json_test::check_one(
        pos, [](const Bytes& b) { return position_decode(b); }, [](const Position& m) { return position_to_json(m); },
        [](const Position& m) { return position_to_json_text(m); },
        [](json::Value v) { return position_from_json(std::move(v)); });

    // The number in the same place, written alike by both.
    std::string theirs;
    ASSERT_TRUE(pb::util::MessageToJsonString(node(151, 14), &theirs).ok());
    EXPECT_EQ(json::Value::parse(theirs).at("user").at("hwModel"), 151);
    EXPECT_EQ(json::Value::parse(theirs).at("user").at("role"), 14);
}

#define JSON_ORACLE_EACH(Name, Prefix, Seed, Rounds)                                                     \
    TEST(MeshtasticJsonOracle, Name##EverySection) {                                                     \
        check_each_alternative<::meshtastic::Name>(                                                      \
            Seed, Rounds, [](const Bytes& b) { return Prefix##_decode(b); },                             \
            [](const Name& m) { return Prefix##_to_json(m); },                                           \
            [](const Name& m) { return Prefix##_to_json_text(m); },                                      \
            [](json::Value v) { return Prefix##_from_json(std::move(v)); });                             \
    }

JSON_ORACLE_EACH(Config, config, 24, 40)
JSON_ORACLE_EACH(ModuleConfig, module_config, 25, 40)

}  // namespace
}  // namespace zorvi::meshtastic
