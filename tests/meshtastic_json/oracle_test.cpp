// Random records: our reader takes back what our writer wrote, and our JSON agrees with
// libprotobuf's own JSON of the same schema as unordered JSON.
//
// Compared only where the two sets of rules coincide, so the records hold named enum values,
// finite floats and no -0.0 (libprotobuf writes a number for an unnamed enum, "NaN" and
// "Infinity" as strings, and -0.0 as a member, where we fail, write null, or leave it out).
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
